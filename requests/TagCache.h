// The resolved tag of each read and write DCB the work cycle collects, found again by the DCB's
// address when it comes round again (queued again by a host that keeps its tags polled, or left
// queued for a later pass), so that the unit's map of resolved tags is not searched for it every
// pass. An entry holds while the DCB still names the same tag (unit, unit type, address, count)
// and the unit's tables are those it was resolved in (ADSUNIT::tablesGeneration): resolved tags
// keep their addresses until the tables are released, and a generation is never given twice in a
// process, so an entry of a closed channel never matches. A table per channel slot, under the
// channel lock.
#pragma once

#include "ads/Channel.h"

struct DCB;

// FindOrCreateOIDvsSymbol (symbols/TagResolve.h) through the cache; under the channel lock.
COIDvsSymbol* ResolveQueuedTag(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb);

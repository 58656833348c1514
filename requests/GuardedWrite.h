// A write with VerifySymbolVersion on, made so that it lands in its variable whatever the PLC's
// program did since the tables loaded: through a variable handle, which the PLC ties to the
// variable; where the PLC refuses handles (or the write covers part of its variable only), as one
// sum read-write that reads the guard's items before and after the write; where the PLC refuses
// that too, as the plain write. Each way the PLC refuses is traced once per table load. On the
// channel's connection thread; the channel lock is taken only to read the symbol index.
#pragma once

#include "ads/Channel.h"

#include <cstdint>

class COIDvsSymbol;

struct WriteOutcome {
    uint32_t dwResult = 0;        // ADS result the DCB is answered with
    bool bLayoutInDoubt = false;  // the layout must be checked before the next value is answered
    bool bNotMade = false;        // the tag's handle failed: not answered; after the check (which may
                                  // load the tables, and so convert the value for a changed type) the
                                  // write is made again with a new handle by name
};

WriteOutcome WriteGuarded(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwTagOffset,
                          uint32_t dwTagSize, const uint8_t* pData);

// The tag's variable handle: the one kept, or a new one by the PLC's name of the tag, kept until
// the tables reload. ADS result.
uint32_t TagHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t& dwHandle);
// A kept handle that failed goes back to the PLC and is forgotten: the next write after a check
// asks for a new one by name.
void DropTagHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwHandle);

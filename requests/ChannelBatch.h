// The work cycle's DCBs between their collection and their answer, one record per channel, changed
// under the channel lock. The batch: the DCBs collected for this call's requests and their tags.
// The reads collected ahead: in the pause, for each unit's next batch.
// The answer in hand: the items of the last sum read whose answer came in but whose DCBs are
// answered while the next request is on its way (TCP), so that converting and handing 500
// values to the host does not stand between two requests. An entry a cancel empties is null.
#pragma once

#include "ads/Channel.h"

#include <cstdint>
#include <vector>

struct DCB;

// DCBs and their resolved tags, entry by entry.
struct CollectedItems {
    std::vector<DCB*> dcbs;
    std::vector<COIDvsSymbol*> symbols;
    void Clear()
    {
        dcbs.clear();
        symbols.clear();
    }
};

struct AnswerInHand : CollectedItems {
    ADSUNIT* pUnit = nullptr; // null: nothing in hand
    std::vector<uint8_t> results; // a result word per item
    std::vector<uint8_t> data;    // the items' data, each in turn
};

// The reads a unit's next batch begins with, taken from its queue in the pause in queue order:
// the collect of the next pass starts from them and walks on after the last.
struct CollectedAhead : CollectedItems {
    ADSUNIT* pUnit = nullptr;
    const CUnit* pConfigured = nullptr; // the tables their tags were resolved in
};

struct ChannelBatch : CollectedItems {
    AnswerInHand held;
    std::vector<CollectedAhead> ahead; // one for each unit that had any
};

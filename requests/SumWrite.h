// Writes of one unit in ADS sum writes (0xF081), for SumWrites=1: the items in queue order, cut
// into sum writes that a PLC takes (at most MaxWritesPerRequest sub-commands, at most 500, and the
// frame's byte limits), each item with its own result. With VerifySymbolVersion a write of a
// whole variable goes by its variable handle, which the PLC ties to the variable; a handle that
// fails is dropped and its write left queued for after a check (as the guarded single write does);
// any other write (a part of its variable, a PLC that refuses handles) is made on its own by the
// guarded write (requests/GuardedWrite.h), after the sum writes. On the channel's connection
// thread; no channel lock is held while a request is made.
#pragma once

#include "ads/Channel.h"

#include <cstdint>
#include <vector>

class COIDvsSymbol;

constexpr uint32_t kSumItemNotSent = 0xFFFFFFFF; // not made (a sum write before it failed, a handle failed): left queued

struct SumWriteItem {
    const COIDvsSymbol* pSymbol = nullptr;
    uint32_t dwTagOffset = 0, dwTagSize = 0; // the part of the symbol written
    const uint8_t* pData = nullptr;          // dwTagSize bytes
    uint32_t dwResult = kSumItemNotSent;     // the item's ADS result
};

struct SumWriteOutcome {
    uint32_t dwResult = 0;        // the first failed request's ADS result, else 0
    bool bLayoutInDoubt = false;  // a guarded write could not confirm the layout
};

SumWriteOutcome WriteInSums(ADSCHANNEL* pChannel, ADSUNIT* pUnit, std::vector<SumWriteItem>& items);

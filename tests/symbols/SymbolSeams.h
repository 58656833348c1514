// The parts of other folders the symbol tables call on, replaced by small recorders so that the
// symbols library is tested alone: trace and failed-symbol lines are kept, ADS reads answer from
// a scripted PLC, the reload counter is counted.
#pragma once

#include "ads/Channel.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace symtest {

struct TraceLine {
    uint32_t dwLevel;
    std::string strText;
};

struct Seams {
    std::vector<TraceLine> traces;
    std::vector<std::string> failedSymbols;
    bool bRecordTraces = true;      // off: trace lines cost nothing, as with their levels off
    bool bAdsLibraryLoaded = false;
    int nReloads = 0;
    // The PLC's answers by index group: bytes, or an ADS error.
    std::map<uint32_t, std::vector<uint8_t>> plcData;
    std::map<uint32_t, uint32_t> plcErrors;
    std::vector<uint32_t> readGroups;

    void Clear() { *this = Seams{}; }
    bool Traced(const std::string& strText) const
    {
        for (const TraceLine& line : traces)
            if (line.strText == strText) return true;
        return false;
    }
};

extern Seams g_seams;

} // namespace symtest

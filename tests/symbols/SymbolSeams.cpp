/*
 * Defines the driver settings and the trace, statistics and ADS functions that the symbols library
 * calls, and routes their effects into g_seams. A test scripts the answers there first, runs the
 * code, then reads back what was recorded.
 */
#include "tests/symbols/SymbolSeams.h"

#include "ads/AdsLibrary.h"
#include "ads/AdsOperations.h"
#include "hostif/Settings.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace symtest {
Seams g_seams;
}

using symtest::g_seams;

DriverSettings g_settings;

namespace {
std::string Format(const char* pszFormat, va_list args)
{
    // A line of 1024 characters or more is cut to 1023, so an expected text must stay shorter.
    char sz[1024];
    std::vsnprintf(sz, sizeof sz, pszFormat, args);
    return sz;
}
} // namespace

void Trace(ChannelTrace*, uint32_t dwLevel, const uint8_t*, uint16_t, const char* pszFormat, ...)
{
    if (!g_seams.bRecordTraces)
        return;
    va_list args;
    va_start(args, pszFormat);
    g_seams.traces.push_back({dwLevel, Format(pszFormat, args)});
    va_end(args);
}

void LogFailedSymbol(ChannelTrace*, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    g_seams.failedSymbols.push_back(Format(pszFormat, args));
    va_end(args);
}

bool IsAdsLibraryLoaded()
{
    return g_seams.bAdsLibraryLoaded;
}

void AddStatistic(ChannelStatistics*, StatCounter eCounter, int32_t nDelta)
{
    if (eCounter == kStatSymbolReloads)
        g_seams.nReloads += nDelta;
}

uint32_t AdsRead(ADSCHANNEL*, ADSUNIT*, uint32_t dwGroup, uint32_t, uint32_t dwLength, void* pBuffer)
{
    // Recorded before the answer is chosen, so failed reads count too.
    g_seams.readGroups.push_back(dwGroup);
    // A scripted error wins over scripted data for the same group.
    if (auto it = g_seams.plcErrors.find(dwGroup); it != g_seams.plcErrors.end())
        return it->second;
    auto it = g_seams.plcData.find(dwGroup);
    // The caller must ask for exactly the scripted length; unknown groups fail alike.
    if (it == g_seams.plcData.end() || it->second.size() != dwLength)
        return kAdsSizeError;
    if (dwLength)
        std::memcpy(pBuffer, it->second.data(), dwLength);
    return kAdsOk;
}

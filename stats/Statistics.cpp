// Statistics: counters raised from every thread of a channel, the rate window and the dump.
#include "stats/Statistics.h"

#include "hostif/HostServices.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "trace/Trace.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

namespace {

// Holds the counting side of a channel's statistics: counters raised by index, two tallies turned
// into rates, a copy for the host and a traced dump on request. Counters are reached through
// atomic references, so they can be raised without the channel lock, while the tallies are plain
// integers and need it. The lock is recursive, so a caller that already holds it may enter these
// functions. The dump check keeps its own clock and countdown and takes the lock just for the dump
// itself.
constexpr int kNamedCounters = 20;
constexpr uint32_t kRateWindowMs = 10000;
constexpr uint32_t kDumpCheckMs = 2000;
// With checks at least 2 s apart, the request stays set for about 10 s after this channel's dump.
constexpr int32_t kDumpCountdownChecks = 5;
constexpr const char* kUnused = "n/a";
constexpr const char* kDumpKernelKey = "DumpKernel";

// The names both transports share, then those only the TCP transport keeps.
constexpr const char* kCommonNames[] = {
    "DCB requests", "Symbol reloads", "Phys read time (ms)", "Values per sec (R/W)", "Requests per sec",
};
constexpr const char* kTcpNames[] = {
    "Tx bytes", "Rx bytes", "Tx packets", "Rx packets", "Ok conn attempts", "Failed conn attempts",
    "Request timeouts",
};

// A counter name marks the end of the used counters when it is "n/a" in any letter case.
bool IsUnusedName(const char* pszName)
{
    // A null name ends the list too, so a block without names dumps nothing.
    if (!pszName)
        return true;
    // Only the given name is lowered, so kUnused must itself stay lower case. A shorter name such
    // as "n" ends the loop at its zero, before anything past it is read.
    for (const char* p = kUnused; *p; ++p, ++pszName)
        if (std::tolower(static_cast<unsigned char>(*pszName)) != *p)
            return false;
    return *pszName == 0;
}

// While other threads may use an atomic reference to a counter, a plain read or write of it would
// be a data race; go through here instead.
std::atomic_ref<int32_t> Counter(ChannelStatistics* pChannel, int nIndex)
{
    return std::atomic_ref<int32_t>(pChannel->stats.anCounter[nIndex]);
}

std::atomic_ref<uint32_t> General(ChannelStatistics* pChannel, int nIndex)
{
    return std::atomic_ref<uint32_t>(pChannel->stats.adwGeneral[nIndex]);
}

void DumpCounters(ChannelStatistics* pChannel)
{
    // Keeps a clearing CopyStatistics from zeroing the counters halfway through; AddStatistic may
    // still raise them meanwhile.
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    for (int n = 0; n < kNamedCounters; ++n) {
        const char* pszName = pChannel->stats.apszName[n];
        if (IsUnusedName(pszName))
            break;
        Trace(pChannel, kTrcGeneral, nullptr, 0, "Statistic dump: %s = %d", pszName,
              Counter(pChannel, n).load());
    }
}

// One dump per request through DumpKernel: the channel that dumped writes it back to 0 about
// five checks later, so that every open channel has had its turn.
void RunDumpCheck(ChannelStatistics* pChannel)
{
    ReadTraceSettings(pChannel);
    SendToTraceServer(pChannel, 0, "");
    // The setting is not read during the countdown, or the same request would be dumped again at
    // the next check.
    if (pChannel->dumpCountdown >= 1) {
        if (--pChannel->dumpCountdown == 0)
            VkWriteProfileZero(kDriverName, kDumpKernelKey, 0);
        return;
    }
    if (VkGetProfileInt(kDriverName, kDumpKernelKey, 0) != 0) {
        DumpCounters(pChannel);
        pChannel->dumpCountdown = kDumpCountdownChecks;
    }
}

} // namespace

void AddStatistic(ChannelStatistics* pChannel, StatCounter eCounter, int32_t nDelta)
{
    // Relaxed order is enough, because no other data is published through a counter.
    Counter(pChannel, eCounter).fetch_add(nDelta, std::memory_order_relaxed);
    if (eCounter == kStatRequestTimeouts)
        General(pChannel, 0).fetch_add(uint32_t(nDelta), std::memory_order_relaxed);
}

void SetStatistic(ChannelStatistics* pChannel, StatCounter eCounter, int32_t nValue)
{
    Counter(pChannel, eCounter).store(nValue, std::memory_order_relaxed);
}

int32_t GetStatistic(ChannelStatistics* pChannel, StatCounter eCounter)
{
    return Counter(pChannel, eCounter).load(std::memory_order_relaxed);
}

void SetStatisticNames(ChannelStatistics* pChannel, bool bTcp)
{
    // The position of a name is the StatCounter value it labels, so both tables must keep the
    // enum's order: 5 common names fill 0 to 4, 7 TCP names fill 5 to 11, and 8 places stay
    // unused.
    int n = 0;
    for (const char* pszName : kCommonNames)
        pChannel->stats.apszName[n++] = pszName;
    if (bTcp)
        for (const char* pszName : kTcpNames)
            pChannel->stats.apszName[n++] = pszName;
    while (n < kNamedCounters)
        pChannel->stats.apszName[n++] = kUnused;
}

void CopyStatistics(ChannelStatistics* pChannel, void* pDest, bool bClear)
{
    StatisticsBlock copy;
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    // The exchange reads and clears in one step, so an increment made by another thread lands in
    // this copy or in the next one and is not lost.
    for (int n = 0; n < 4; ++n)
        copy.adwGeneral[n] = bClear ? General(pChannel, n).exchange(0) : General(pChannel, n).load();
    for (int n = 0; n < kNamedCounters; ++n) {
        copy.anCounter[n] = bClear ? Counter(pChannel, n).exchange(0) : Counter(pChannel, n).load();
        copy.apszName[n] = pChannel->stats.apszName[n];
    }
    std::memcpy(pDest, &copy, sizeof copy);
}

void AddValueTally(ChannelStatistics* pChannel, uint32_t dwValues)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    pChannel->dwValueTally += dwValues;
}

void AddRequestTally(ChannelStatistics* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    ++pChannel->dwRequestTally;
}

void CloseRateWindowIfDue(ChannelStatistics* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (HostElapsed(pChannel->dwRateWindowAt) < kRateWindowMs)
        return;
    // Whole values per second, the fraction dropped: a tally of 1234 gives 123, and one of 9 gives
    // 0.
    SetStatistic(pChannel, kStatValuesPerSec, int32_t(pChannel->dwValueTally / 10));
    SetStatistic(pChannel, kStatRequestsPerSec, int32_t(pChannel->dwRequestTally / 10));
    pChannel->dwValueTally = 0;
    pChannel->dwRequestTally = 0;
    pChannel->dwRateWindowAt = HostClock();
}

void RunDumpCheckIfDue(ChannelStatistics* pChannel)
{
    if (HostElapsed(pChannel->dwLastDumpCheckAt) < kDumpCheckMs)
        return;
    RunDumpCheck(pChannel);
    // Stamped after the check, so the next 2 s count from its end.
    pChannel->dwLastDumpCheckAt = HostClock();
}

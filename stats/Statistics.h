// The channel's statistics block: 20 named counters that the connection, receive and timer
// threads raise (atomically: some do it outside the channel lock) and the host reads, the rate
// window of the work cycle's tallies, and the DumpKernel dump.
#pragma once

#include "stats/ChannelStatistics.h"

#include <cstdint>

enum StatCounter : int {
    kStatDcbRequests = 0, kStatSymbolReloads = 1, kStatPhysReadTime = 2, kStatValuesPerSec = 3,
    kStatRequestsPerSec = 4, kStatTxBytes = 5, kStatRxBytes = 6, kStatTxPackets = 7,
    kStatRxPackets = 8, kStatOkConnects = 9, kStatFailedConnects = 10, kStatRequestTimeouts = 11,
};

// A request time-out also counts in general counter 0.
void AddStatistic(ChannelStatistics* pChannel, StatCounter eCounter, int32_t nDelta);
void SetStatistic(ChannelStatistics* pChannel, StatCounter eCounter, int32_t nValue);
int32_t GetStatistic(ChannelStatistics* pChannel, StatCounter eCounter);

// Copies the counter names of the channel's transport (bTcp: the TCP transport's) into its block
// (at open).
void SetStatisticNames(ChannelStatistics* pChannel, bool bTcp);

// The host's copy of the block (sizeof(StatisticsBlock) bytes at pDest), taken under the channel
// lock; with bClear the counters are zero afterwards (the names stay).
void CopyStatistics(ChannelStatistics* pChannel, void* pDest, bool bClear);

// The work cycle's tallies, under the channel lock.
void AddValueTally(ChannelStatistics* pChannel, uint32_t dwValues);
void AddRequestTally(ChannelStatistics* pChannel);

// RequestTimer's clocks: the 10-second rate window (under the channel lock) and, every 2 s, the
// trace settings reload, the trace server keep-alive and the DumpKernel dump (without it).
void CloseRateWindowIfDue(ChannelStatistics* pChannel);
void RunDumpCheckIfDue(ChannelStatistics* pChannel);

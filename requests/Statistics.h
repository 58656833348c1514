// The channel's statistics block: 20 named counters that the connection, receive and timer
// threads raise (atomically: some do it outside the channel lock) and the host reads.
#pragma once

#include "ads/Channel.h"

#include <cstdint>

enum StatCounter : int {
    kStatDcbRequests = 0, kStatSymbolReloads = 1, kStatPhysReadTime = 2, kStatValuesPerSec = 3,
    kStatRequestsPerSec = 4, kStatTxBytes = 5, kStatRxBytes = 6, kStatTxPackets = 7,
    kStatRxPackets = 8, kStatOkConnects = 9, kStatFailedConnects = 10, kStatRequestTimeouts = 11,
};

void AddStatistic(ADSCHANNEL* pChannel, StatCounter eCounter, int32_t nDelta);
void SetStatistic(ADSCHANNEL* pChannel, StatCounter eCounter, int32_t nValue);
int32_t GetStatistic(ADSCHANNEL* pChannel, StatCounter eCounter);

// Copies the counter names of the channel's transport into its block (at open).
void SetStatisticNames(ADSCHANNEL* pChannel);

// The part of the channel record that the statistics keep.
#pragma once

#include "hostif/HostAbi.h"
#include "trace/Trace.h"

#include <cstdint>
#include <mutex>

// What the statistics keep in a channel (the channel record begins with it). The channel lock
// guards the statistics window, and (see the channel record) most of the channel.
struct ChannelStatistics : ChannelTrace {
    alignas(4) StatisticsBlock stats;
    std::recursive_mutex lock;
    int32_t dumpCountdown;
    uint32_t dwRateWindowAt;
    uint32_t dwLastDumpCheckAt;
    uint32_t dwRequestTally;
    uint32_t dwValueTally;
};

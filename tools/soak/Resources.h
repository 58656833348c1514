// What the process holds: resident memory, open file descriptors, threads (Linux: /proc/self).
#pragma once

#include <cstdint>
#include <vector>

namespace soak {

struct Resources {
    uint64_t nRssKb = 0;
    int nFds = 0, nThreads = 0;
};

Resources SampleResources();
// The median of each figure over the samples: a reconnect in progress holds a socket and a thread
// for a moment, a connection that is down lacks them for a moment; growth is what stays.
Resources MedianOf(const std::vector<Resources>& samples);

} // namespace soak

// What the process holds: resident memory, open file descriptors, threads (Linux: /proc/self), and
// the judgement of their growth over a run. The driver, the host engine, the library stand-in and
// the simulators share the process, so each figure is theirs together.
#pragma once

#include <cstdint>
#include <vector>

namespace soak {

struct Resources {
    uint64_t nRssKb = 0;
    int nFds = 0, nThreads = 0;
};

Resources SampleResources();

// A figure's course over the judged part of a run. A reconnect in progress holds a socket and a
// thread for a moment, a connection that is down lacks them for a moment, allocators keep pages:
// what counts is the least-squares slope over the whole span, against a fixed slack, not the ratio
// of two moments.
struct Trend {
    double dFirst = 0, dLast = 0;   // the fitted line at the span's ends
    double dPerSecond = 0;          // its slope
    double dGrowth = 0;             // dLast - dFirst
    double dSeconds = 0;            // the span
};

struct ResourceSample {
    uint32_t dwAtMs = 0;
    Resources resources;
};

// The trend of one figure (field of Resources) over the samples; zero with fewer than two.
Trend TrendOf(const std::vector<ResourceSample>& samples, double (*figure)(const Resources&));

} // namespace soak

// The polling workloads' two halves: the host side that keeps every tag's read queued (each
// answered DCB is handed to the driver again at once), and the design bound of a set-up from
// round trips that the benchmark's own client measures against plcsim.
#pragma once

#include "bench/ads/Rig.h"
#include "bench/ads/SimChild.h"

#include <cstdint>
#include <vector>

namespace adsbench {

struct PollFigures {
    std::vector<double> rates;   // values per second, one per window
    double dRate = 0;            // their median
    double dP50Ms = 0, dP99Ms = 0; // submit to answer, as the host's thread sees it
    double dCpuUsPerValue = 0;   // processor time of the driver's threads (and the host's timer) per value
    uint64_t nValues = 0, nErrors = 0;
    uint64_t nAllValues = 0;     // answered in the whole run, warm-up and the last answers included
    uint32_t dwFirstError = 0;   // the driver error of the first read answered with one
    bool bStalled = false;       // a DCB was not answered within 10 s
};

// Submits every read, lets them circulate for dWarmSeconds, then measures nWindows windows.
PollFigures Poll(CRig& rig, const std::vector<DCB*>& reads, double dWarmSeconds, int nWindows, double dWindowSeconds);

// The order in which a host that keeps every read queued ends up submitting: per port, its
// devices' reads in batches of MaxReadsPerRequest, one batch of each device in turn.
std::vector<size_t> PassOrder(const RigSpec& layout, int nMaxReads);

struct BoundFigures {
    double dValuesPerSecond = 0;
    std::vector<double> roundTripsMs; // per device: the round trips of one pass's sum reads
};

// Σ over ports of (values a pass serves) / (Delay + Σ of its devices' round trips).
BoundFigures DesignBound(CSimChild& sim, const RigSpec& layout, int nDelayMs, int nMaxReads);

} // namespace adsbench

namespace adsbench {

// Where a pass's time goes beside the work: the connection thread's pause of 1 ms, and the
// hand-off of an answer from the receive thread (the channel's event, set on another thread),
// with the platform layer's own pause and event, as the connection thread waits on them. Medians and 99th percentiles in µs.
struct PassAnatomy {
    double dPauseP50Us = 0, dPauseP99Us = 0;
    double dHandOffP50Us = 0, dHandOffP99Us = 0;
};
PassAnatomy MeasurePassAnatomy(int nSamples);

} // namespace adsbench

// adsbench's meters beside the benchmarks' shared timing: the processor time of the process's
// other threads (the driver's), resident memory and heap in use, and percentiles.
#pragma once

#include "bench/BenchTiming.h"

#include <cstdint>
#include <map>
#include <vector>

namespace adsbench {

using bench::Clock;
using bench::Median;
using bench::MsBetween;
using bench::MsSince;

// Processor nanoseconds of every thread of this process but the calling one, by thread id.
std::map<int, int64_t> OtherThreadsCpuNs();
// What the threads of `after` used since `before` (threads new since then count in full).
int64_t CpuNsSince(const std::map<int, int64_t>& before, const std::map<int, int64_t>& after);

int64_t ResidentKb();     // VmRSS
int64_t PeakResidentKb(); // VmHWM
void ResetPeakResident(); // VmHWM starts again from VmRSS
int64_t ThreadCount();
int64_t HeapInUseBytes(); // malloc's bytes handed out, mapped blocks included

double Percentile(std::vector<double> v, double dFraction); // 0 for an empty set

} // namespace adsbench

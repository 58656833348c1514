/*
 * Samples the process's own memory, descriptors and threads from /proc, and fits a least-squares
 * line through a series of such samples. TrendOf takes the figure as a function, so one fit serves
 * them all.
 */
#include "tools/soak/Resources.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace soak {
namespace {

int CountEntries(const char* pszFolder)
{
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(pszFolder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

} // namespace

Resources SampleResources()
{
    Resources r;
    std::ifstream statm("/proc/self/statm");
    uint64_t nPages = 0, nResident = 0;
    if (statm >> nPages >> nResident) r.nRssKb = nResident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    r.nFds = CountEntries("/proc/self/fd") - 1; // the iterator's own
    r.nThreads = CountEntries("/proc/self/task");
    return r;
}

Trend TrendOf(const std::vector<ResourceSample>& samples, double (*figure)(const Resources&))
{
    Trend trend;
    if (samples.size() < 2) return trend;
    const double n = static_cast<double>(samples.size());
    const double dT0 = samples.front().dwAtMs / 1000.0;
    double dSumT = 0, dSumY = 0, dSumTT = 0, dSumTY = 0;
    for (const ResourceSample& s : samples) {
        double t = s.dwAtMs / 1000.0 - dT0, y = figure(s.resources);
        dSumT += t;
        dSumY += y;
        dSumTT += t * t;
        dSumTY += t * y;
    }
    // Samples of 100, 104 and 108 at 10, 11 and 12 s give 3*5 - 3*3 = 6 here, a slope of (3*320 -
    // 3*312)/6 = 4 and a growth of 8. It is 0 when all samples carry one time; the line is then
    // flat.
    const double dDenominator = n * dSumTT - dSumT * dSumT;
    trend.dPerSecond = dDenominator > 0 ? (n * dSumTY - dSumT * dSumY) / dDenominator : 0;
    trend.dSeconds = samples.back().dwAtMs / 1000.0 - dT0;
    const double dIntercept = (dSumY - trend.dPerSecond * dSumT) / n;
    trend.dFirst = dIntercept;
    trend.dLast = dIntercept + trend.dPerSecond * trend.dSeconds;
    trend.dGrowth = trend.dLast - trend.dFirst;
    return trend;
}

} // namespace soak

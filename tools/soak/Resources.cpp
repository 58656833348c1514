/*
 * Samples the process's memory, descriptors and threads from /proc/self and reduces a series of
 * samples to medians. The soak compares two such medians to judge growth.
 */
#include "tools/soak/Resources.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <type_traits>
#include <unistd.h>

namespace soak {
namespace {

int CountEntries(const char* pszFolder)
{
    std::error_code ec;
    int n = 0;
    // An error ends the count early; a folder that cannot be opened counts as 0.
    for (std::filesystem::directory_iterator it(pszFolder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

} // namespace

Resources SampleResources()
{
    Resources r;
    std::ifstream statm("/proc/self/statm");
    uint64_t nPages = 0, nResident = 0;
    // Both fields are in pages: 2560 resident pages of 4096 bytes give 10240 kB.
    if (statm >> nPages >> nResident) r.nRssKb = nResident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    r.nFds = CountEntries("/proc/self/fd") - 1; // the iterator's own
    r.nThreads = CountEntries("/proc/self/task");
    return r;
}

Resources MedianOf(const std::vector<Resources>& samples)
{
    if (samples.empty()) return {};
    auto median = [&](auto field) {
        std::vector<std::remove_cvref_t<decltype(samples[0].*field)>> values;
        for (const Resources& r : samples) values.push_back(r.*field);
        // Takes the upper middle of an even count: 3, 5, 7, 9 gives 7.
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    return {median(&Resources::nRssKb), median(&Resources::nFds), median(&Resources::nThreads)};
}

} // namespace soak

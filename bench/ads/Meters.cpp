/*
 * Takes snapshots of the process's own figures from the kernel and malloc, to be compared before
 * and after a workload. CPU time is a map from thread id to nanoseconds, and CpuNsSince subtracts
 * one such map from another. The memory and thread figures share one search of /proc/self/status,
 * which gives -1 when the key is not found.
 */
#include "bench/ads/Meters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <sys/syscall.h>

namespace adsbench {

namespace {

// The processor clock of another thread of this process (Linux: the clock id of a thread).
int64_t ThreadCpuNs(int nTid)
{
    // Linux packs the inverted thread id above three low bits, where 4 means per thread and 2 the
    // scheduler's run time: thread 1 gives 0xFFFFFFF6.
    clockid_t clock = clockid_t((~unsigned(nTid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t StatusKb(const char* pszKey)
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    size_t nKey = std::strlen(pszKey);
    while (std::getline(in, strLine))
        if (strLine.compare(0, nKey, pszKey) == 0)
            return std::atoll(strLine.c_str() + nKey + 1);
    return -1;
}

} // namespace

std::map<int, int64_t> OtherThreadsCpuNs()
{
    std::map<int, int64_t> cpu;
    int nSelf = int(syscall(SYS_gettid));
    DIR* pDir = opendir("/proc/self/task");
    if (!pDir)
        return cpu;
    while (dirent* p = readdir(pDir)) {
        int nTid = std::atoi(p->d_name);
        if (nTid <= 0 || nTid == nSelf)
            continue;
        // A thread may end between the directory read and this call; its clock then yields -1 and
        // it is left out.
        int64_t ns = ThreadCpuNs(nTid);
        if (ns >= 0)
            cpu[nTid] = ns;
    }
    closedir(pDir);
    return cpu;
}

int64_t CpuNsSince(const std::map<int, int64_t>& before, const std::map<int, int64_t>& after)
{
    int64_t ns = 0;
    for (const auto& [nTid, nsNow] : after) {
        auto it = before.find(nTid);
        ns += nsNow - (it == before.end() ? 0 : it->second);
    }
    return ns;
}

int64_t ResidentKb()
{
    return StatusKb("VmRSS:");
}

int64_t PeakResidentKb()
{
    return StatusKb("VmHWM:");
}

void ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

int64_t ThreadCount()
{
    return StatusKb("Threads:");
}

int64_t HeapInUseBytes()
{
    struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}

double Percentile(std::vector<double> v, double dFraction)
{
    if (v.empty())
        return 0;
    // Four values at 0.5 pick index 2; at 1.0 the product 4 is capped to index 3.
    size_t n = std::min(v.size() - 1, size_t(dFraction * double(v.size())));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(n), v.end());
    return v[n];
}

} // namespace adsbench

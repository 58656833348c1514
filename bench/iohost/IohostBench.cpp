// iohost's read and watch paths, through the host engine and the driver, against plcsim: 1k, 10k
// and 50k tags of four types. For each size it prints the wall time of the first read (driver
// load, project scan, port open, symbol upload), the wall and CPU time per value of the reads
// after it, with the CPU of iohost's thread (iohost, the engine and the Driver calls it makes)
// apart from that of the driver's threads (connection, receive and timer threads), and the
// resident memory: after 10 and after 1000 watch rounds, and the peak; and how often iohost's
// thread went to sleep waiting for the answers of one read of every tag.
//
// plcsim runs in a process of its own, so that its threads count in neither figure. Each size
// runs in a fresh process, so that its peak is its own.
// Usage: iohost_bench [TAGS...]   (default 1000 10000 50000)
#include "bench/BenchTiming.h"
#include "tools/iohost/Output.h"
#include "tools/iohost/Session.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWatchRounds = 1000;
constexpr int kWatchTags = 1000; // the watch rounds read this many of the tags

using bench::Clock;

double SecondsSince(Clock::time_point t0)
{
    return bench::MsSince(t0) / 1000.0;
}

double CpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A number of /proc/self/status (VmRSS, VmHWM in kB) or of the calling thread's status.
long StatusField(const char* pszField, const char* pszFile = "/proc/self/status")
{
    std::ifstream in(pszFile);
    std::string strLine;
    while (std::getline(in, strLine))
        if (strLine.rfind(pszField, 0) == 0) return std::atol(strLine.c_str() + strlen(pszField) + 1);
    return -1;
}

long StatusKb(const char* pszField)
{
    return StatusField(pszField);
}

// How often iohost's thread went to sleep: its waits for answers.
long ThreadSleeps()
{
    return StatusField("voluntary_ctxt_switches:", "/proc/thread-self/status");
}

struct Kind { const char* pszPlc; const char* pszTag; };
constexpr Kind kKinds[] = {{"DINT", "LONG"}, {"INT", "INT"}, {"REAL", "REAL"}, {"BOOL", "DIGITAL"}};

std::string Program(int nTags)
{
    std::string s = "PROGRAM MAIN\nVAR\n";
    for (int i = 0; i < nTags; ++i) s += "  V" + std::to_string(i) + " : " + kKinds[i % 4].pszPlc + ";\n";
    return s + "END_VAR\nEND_PROGRAM\n";
}

std::string Description(int nTags, uint16_t wRouterPort)
{
    std::string s = "server BENCH\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n";
    for (int i = 0; i < nTags; ++i)
        s += "tag T" + std::to_string(i) + " device=Dev addr=MAIN.V" + std::to_string(i) + " type=" + kKinds[i % 4].pszTag + "\n";
    return s + "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\nini ADS Delay=1\nini ADS MaxReadsPerRequest=500\n"
               "ini ADS TimeOut=10000\nini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(wRouterPort) + "\n";
}

// plcsim in a child process: the TCP port it listens on, or 0. It stops when the pipe closes.
uint16_t StartPlc(int nTags, pid_t& pid, int& fdStop)
{
    int fdPort[2], fdQuit[2];
    if (pipe(fdPort) != 0 || pipe(fdQuit) != 0) return 0;
    pid = fork();
    if (pid == 0) {
        close(fdPort[0]);
        close(fdQuit[1]);
        plcsim::SimConfig config;
        config.runtimes.push_back({851, Program(nTags), "bench.st"});
        std::string strError;
        std::unique_ptr<plcsim::PlcSim> plc = plcsim::PlcSim::Start(config, strError);
        uint16_t wPort = plc ? plc->Port() : 0;
        if (!plc) std::fprintf(stderr, "plcsim: %s\n", strError.c_str());
        if (write(fdPort[1], &wPort, sizeof wPort) != sizeof wPort) _exit(1);
        char c;
        while (read(fdQuit[0], &c, 1) > 0) {}
        if (plc) plc->Stop();
        _exit(0);
    }
    close(fdPort[1]);
    close(fdQuit[0]);
    fdStop = fdQuit[1];
    uint16_t wPort = 0;
    if (read(fdPort[0], &wPort, sizeof wPort) != sizeof wPort) wPort = 0;
    close(fdPort[0]);
    return wPort;
}

struct Cpu {
    Clock::time_point wall = Clock::now();
    double dOwn = CpuSeconds(CLOCK_THREAD_CPUTIME_ID), dAll = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
};

// Reads every tag once, as `iohost --json read` does (the JSON lines are made, not printed);
// the first failed line, or an empty text.
std::string ReadAll(iohost::CSession& session, const std::vector<std::string>& tags, size_t& nBytes)
{
    std::string strFailed;
    for (const iohost::TagOutcome& o : session.Read(tags)) {
        std::string strLine = iohost::OutcomeJson(o, false);
        nBytes += strLine.size();
        if (!o.Ok() && strFailed.empty()) strFailed = strLine;
    }
    return strFailed;
}

int RunSize(int nTags)
{
    pid_t pidPlc = 0;
    int fdStop = -1;
    uint16_t wPort = StartPlc(nTags, pidPlc, fdStop);
    if (!wPort) return 1;
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("iohost-bench-" + std::to_string(getpid()));
    mkproject::ProjectDescription desc;
    std::string strError;
    if (!mkproject::ParseDescription(Description(nTags, wPort), desc, strError) ||
        !mkproject::WriteProject(desc, folder.string(), strError)) {
        std::fprintf(stderr, "iohost_bench: %s\n", strError.c_str());
        return 1;
    }
    std::vector<std::string> tags;
    for (int i = 0; i < nTags; ++i) tags.push_back("T" + std::to_string(i));
    int nStatus = 0;
    {
        iohost::SessionOptions options;
        options.strIni = (folder / "Varnek.INI").string();
        iohost::CSession session(options);
        size_t nBytes = 0;
        Clock::time_point t0 = Clock::now();
        bool bOpen = session.Open(strError);
        double dOpen = SecondsSince(t0);
        std::string strFailed = bOpen ? ReadAll(session, tags, nBytes) : strError;
        if (!strFailed.empty()) {
            std::fprintf(stderr, "iohost_bench: %d tags: the first read failed: %s\n", nTags, strFailed.c_str());
            nStatus = 1;
        }
        double dFirst = SecondsSince(t0);

        const int nRounds = nTags >= 50000 ? 3 : nTags >= 10000 ? 10 : 50;
        Cpu c0;
        long nSleeps = ThreadSleeps();
        for (int r = 0; r < nRounds; ++r) ReadAll(session, tags, nBytes);
        nSleeps = ThreadSleeps() - nSleeps;
        double dWall = SecondsSince(c0.wall), dOwn = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0.dOwn;
        double dDriver = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0.dAll - dOwn;
        double dValues = double(nRounds) * nTags;
        std::printf("%6d tags: first read %.3f s (%.3f s of it loading the driver and both projects); read again %.3f s wall; per value %.2f us wall, CPU %.2f us iohost thread, "
                    "%.2f us driver threads (ratio %.2f); iohost's thread slept %.1f times per read of all tags\n",
                    nTags, dFirst, dOpen, dWall / nRounds, 1e6 * dWall / dValues, 1e6 * dOwn / dValues, 1e6 * dDriver / dValues,
                    dDriver > 0 ? dOwn / dDriver : 0.0, double(nSleeps) / nRounds);

        std::vector<std::string> watched(tags.begin(), tags.begin() + std::min(nTags, kWatchTags));
        long nRss10 = 0;
        Clock::time_point tw = Clock::now();
        for (int r = 1; r <= kWatchRounds; ++r) {
            ReadAll(session, watched, nBytes);
            if (r == 10) nRss10 = StatusKb("VmRSS:");
        }
        long nRss1000 = StatusKb("VmRSS:");
        std::printf("%6d tags: watch of %zu tags: %d rounds in %.2f s; resident %ld kB after 10 rounds, %ld kB after %d (%+.1f%%); "
                    "peak %ld kB\n",
                    nTags, watched.size(), kWatchRounds, SecondsSince(tw), nRss10, nRss1000, kWatchRounds,
                    100.0 * double(nRss1000 - nRss10) / double(nRss10), StatusKb("VmHWM:"));
    }
    close(fdStop);
    waitpid(pidPlc, nullptr, 0);
    std::filesystem::remove_all(folder);
    return nStatus;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 50000};
    std::printf("iohost read and watch through the engine and the driver against plcsim (Delay 1), %u cores\n",
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    int nStatus = 0;
    for (int nTags : sizes) {
        pid_t pid = fork();
        if (pid == 0) {
            int nExit = RunSize(nTags);
            std::fflush(stdout);
            _exit(nExit);
        }
        int nWait = 0;
        waitpid(pid, &nWait, 0);
        nStatus |= WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 1;
    }
    return nStatus;
}

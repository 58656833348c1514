/*
 * Forks the simulator into a child and exchanges single lines with it. Start waits for the child's
 * first line, which gives the port; after that Command writes one line and blocks for one answer,
 * so the two sides stay in step only while each line gets exactly one reply. In the child,
 * RunChild reads the lines and Answer handles them, while detached threads note watch times in the
 * shared Watches under its mutex. The child leaves its loop when the parent closes the pipe.
 */
#include "bench/ads/SimChild.h"

#include "tools/plcsim/PlcSim.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace adsbench {

int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

struct Watches {
    std::mutex mutex;
    std::map<std::string, int64_t> times; // -1 until reached
};

std::string Answer(plcsim::PlcSim& sim, Watches& watches, const std::string& strLine)
{
    std::istringstream in(strLine);
    std::string strCommand;
    in >> strCommand;
    if (strCommand == "locate") {
        unsigned nPort = 0;
        std::string strPath;
        in >> nPort >> strPath;
        uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
        if (!sim.Locate(uint16_t(nPort), strPath, dwGroup, dwOffset, dwSize))
            return "none";
        return std::to_string(dwGroup) + " " + std::to_string(dwOffset) + " " + std::to_string(dwSize);
    }
    if (strCommand == "watch") {
        std::string strId;
        unsigned nPort = 0, nCommand = 0;
        uint32_t dwGroup = 0;
        uint64_t nCount = 0;
        in >> strId >> nPort >> nCommand >> dwGroup >> nCount;
        {
            // Entered before the thread starts, so that a count already reached cannot have its
            // time overwritten by -1.
            std::lock_guard lock(watches.mutex);
            watches.times[strId] = -1;
        }
        // sim and watches are captured by reference; they outlive the thread because RunChild ends
        // with _exit, without destroying them.
        std::thread([&sim, &watches, strId, nPort, nCommand, dwGroup, nCount] {
            plcsim::RequestMatch match{uint16_t(nPort), uint16_t(nCommand), dwGroup};
            while (!sim.WaitForRequests(match, nCount, 1000)) {}
            // The request's arrival, not the wake-up: the simulator makes its answer first.
            int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             sim.LastRequestTime(match).value_or(std::chrono::steady_clock::now()).time_since_epoch())
                             .count();
            // On Linux steady_clock counts on CLOCK_MONOTONIC, so the parent can compare ns with
            // MonotonicNs. The lock is taken after the wait, which leaves the command loop free
            // meanwhile.
            std::lock_guard lock(watches.mutex);
            watches.times[strId] = ns;
        }).detach();
        return "ok";
    }
    if (strCommand == "count") { // requests received: count PORT COMMAND [GROUP]
        unsigned nPort = 0, nCommand = 0;
        uint32_t dwGroup = 0;
        in >> nPort >> nCommand;
        plcsim::RequestMatch match{uint16_t(nPort), uint16_t(nCommand), std::nullopt};
        // Without a GROUP the extraction fails and the match keeps no index group.
        if (in >> dwGroup)
            match.dwIndexGroup = dwGroup;
        return std::to_string(sim.RequestCount(match));
    }
    if (strCommand == "watched") {
        std::string strId;
        in >> strId;
        std::lock_guard lock(watches.mutex);
        // An ID that was never watched gives -1 too, like one still waiting.
        auto it = watches.times.find(strId);
        return std::to_string(it == watches.times.end() ? -1 : it->second);
    }
    std::string strOut;
    sim.RunCommand(strLine, strOut);
    // A newline left inside the answer would make the parent take the rest as the reply to its
    // next command.
    for (char& c : strOut)
        if (c == '\n') c = ' ';
    return strOut;
}

[[noreturn]] void RunChild(const std::string& strNetId, const std::vector<SimRuntime>& runtimes, int fdIn, int fdOut)
{
    FILE* pIn = fdopen(fdIn, "r");
    FILE* pOut = fdopen(fdOut, "w");
    plcsim::SimConfig config;
    config.strNetId = strNetId;
    for (const SimRuntime& r : runtimes)
        config.runtimes.push_back({r.wAmsPort, r.strDeclarations});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> sim = plcsim::PlcSim::Start(config, strError);
    if (!sim) {
        std::fprintf(pOut, "error %s\n", strError.c_str());
        std::fflush(pOut);
        _exit(1);
    }
    std::fprintf(pOut, "port %u\n", unsigned(sim->Port()));
    // A stream on a pipe is fully buffered, so without the flush the parent would stay blocked in
    // fgets.
    std::fflush(pOut);
    Watches watches;
    char szLine[4096];
    while (std::fgets(szLine, sizeof szLine, pIn)) {
        std::string strLine(szLine);
        while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r'))
            strLine.pop_back();
        std::fprintf(pOut, "%s\n", Answer(*sim, watches, strLine).c_str());
        std::fflush(pOut);
    }
    _exit(0); // the watch threads may still wait; the process ends with them
}

} // namespace

bool CSimChild::Start(const std::string& strNetId, const std::vector<SimRuntime>& runtimes, std::string& strError)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        strError = "no pipe";
        return false;
    }
    m_pid = fork();
    if (m_pid < 0) {
        strError = "no fork";
        return false;
    }
    if (m_pid == 0) {
        // The child must drop its own copy of the write end, or its fgets would not see end of
        // file when the parent closes.
        close(toChild[1]);
        close(fromChild[0]);
        RunChild(strNetId, runtimes, toChild[0], fromChild[1]);
    }
    // With the parent's copies closed, a child that dies early shows up as end of file in the
    // fgets below.
    close(toChild[0]);
    close(fromChild[1]);
    m_fdToChild = toChild[1];
    m_pFromChild = fdopen(fromChild[0], "r");
    char szLine[1024] = {};
    if (!std::fgets(szLine, sizeof szLine, m_pFromChild) || std::sscanf(szLine, "port %hu", &m_wPort) != 1) {
        strError = std::string("plcsim did not start: ") + szLine;
        return false;
    }
    return true;
}

// strLine must hold no newline, since the child would answer each part separately. A failed write
// or a closed pipe gives an empty text.
std::string CSimChild::Command(const std::string& strLine)
{
    std::string strOut = strLine + "\n";
    if (write(m_fdToChild, strOut.data(), strOut.size()) != ssize_t(strOut.size()))
        return "";
    char szLine[4096] = {};
    if (!std::fgets(szLine, sizeof szLine, m_pFromChild))
        return "";
    strOut = szLine;
    while (!strOut.empty() && strOut.back() == '\n')
        strOut.pop_back();
    return strOut;
}

CSimChild::~CSimChild()
{
    if (m_fdToChild >= 0)
        close(m_fdToChild);
    if (m_pFromChild)
        std::fclose(m_pFromChild);
    // The test matters, because kill with -1 would signal every process this one may signal.
    // waitpid then reaps the child so that no zombie remains.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

} // namespace adsbench

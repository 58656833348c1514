// plcsim in a child process, so that every thread of the benchmark's own process belongs to the
// host stand-in or the driver and their processor time can be told apart. The parent talks to it
// over two pipes, one line each way:
//   locate PORT PATH          -> "GROUP OFFSET SIZE" or "none"
//   watch ID PORT CMD GROUP N -> "ok": notes the monotonic time at which the runtime has served
//                                N requests of that command and index group
//   watched ID                -> that time in ns (CLOCK_MONOTONIC, which both processes share),
//                                or -1 while it has not come
//   any other line            -> plcsim's own command language, the answer on one line
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace adsbench {

struct SimRuntime {
    uint16_t wAmsPort;
    std::string strDeclarations;
};

class CSimChild {
public:
    CSimChild() = default;
    CSimChild(const CSimChild&) = delete;
    CSimChild& operator=(const CSimChild&) = delete;
    ~CSimChild(); // ends the child

    // Forks the child and waits until it listens; false with strError when it does not.
    bool Start(const std::string& strNetId, const std::vector<SimRuntime>& runtimes, std::string& strError);
    uint16_t Port() const { return m_wPort; }
    std::string Command(const std::string& strLine);

private:
    pid_t m_pid = -1;
    int m_fdToChild = -1;
    FILE* m_pFromChild = nullptr;
    uint16_t m_wPort = 0;
};

// Nanoseconds of CLOCK_MONOTONIC, the clock of "watched".
int64_t MonotonicNs();

} // namespace adsbench

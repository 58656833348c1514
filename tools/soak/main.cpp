// adssoak: the driver under traffic, faults and program changes for a set time; prints its figures
// and fails when a request is lost or answered twice, when a value read is wrong, a write answered 0
// did not land or a tag holds a value no write of it put there (with VerifySymbolVersion 1 always,
// with 0 on a simulator whose layout never changed), or when memory, descriptors or threads grow
// beyond their slack over the run.
#include "tools/soak/Soak.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
    soak::SoakOptions options;
    std::string strTransports = "both";
    CLI::App app{"adssoak: the driver under traffic and faults, against PLC simulators on loopback"};
    app.add_option("--seconds", options.nSeconds, "how long the traffic runs")->check(CLI::Range(1, 86400));
    app.add_option("--ports", options.shape.nPorts, "host ports (channels)")->check(CLI::Range(1, 64));
    app.add_option("--devices", options.shape.nDevices, "I/O devices per port")->check(CLI::Range(1, 16));
    app.add_option("--tags", options.shape.nTags, "tags per device")->check(CLI::Range(1, 4000));
    app.add_option("--transports", strTransports, "tcp, or both (odd ports through the vendor library)")
        ->check(CLI::IsMember({"tcp", "both"}));
    app.add_option("--fault-every", options.nFaultEveryMs, "ms between faults; 0: none")->check(CLI::Range(0, 600000));
    app.add_option("--cancel-every", options.nCancelEveryMs, "ms between host cancels; 0: none")->check(CLI::Range(0, 600000));
    app.add_option("--reopen-every", options.nReopenEveryMs, "ms between port close and reopen; 0: none")
        ->check(CLI::Range(0, 3600000));
    app.add_option("--inflight", options.nInflightPerDevice, "requests in flight per device")->check(CLI::Range(1, 1000));
    app.add_option("--timeout", options.shape.nTimeOutMs, "the driver's TimeOut (ms)")->check(CLI::Range(100, 60000));
    app.add_option("--verify-symbol-version", options.shape.nVerifySymbolVersion,
                   "VerifySymbolVersion of the INI; with 1 a wrong value fails the soak")->check(CLI::Range(0, 1));
    app.add_option("--sum-writes", options.shape.nSumWrites, "SumWrites of the INI: queued writes in sum writes")
        ->check(CLI::Range(0, 1));
    bool bNoSwitches = false;
    app.add_flag("--no-program-switches", bNoSwitches,
                 "no program changes that move variables (online change, download, restart) among the faults");
    app.add_flag("--progress", options.bProgress, "a line of figures every 10 s");
    app.add_option("--seed", options.dwSeed, "seed of the random choices");
    app.add_option("--driver", options.strDriver, "the driver library (path or base name)");
    app.add_option("--folder", options.strFolder, "the project folder (default: a new temporary one)");
    // Hidden: the test that shows a leak fails the soak.
    app.add_option("--leak", options.strLeak, "a deliberate leak")
        ->check(CLI::IsMember({"memory", "fds", "threads"}))
        ->group("");
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;
#if defined(__GLIBC__)
    // glibc gives threads made later (every reconnect makes some) arenas of their own, up to eight
    // per core; their pages would read as growth. One arena leaves the growth that leaks make.
    mallopt(M_ARENA_MAX, 1);
#endif
    options.shape.bBothTransports = strTransports == "both";
    options.bProgramSwitches = !bNoSwitches;
    return soak::RunSoak(options);
}

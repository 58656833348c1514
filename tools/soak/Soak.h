// The soak: the driver, loaded through the host engine, serves reads and writes of every tag of
// the plant while a fault or a program change is injected every few seconds, the host cancels
// requests and closes and reopens ports. It counts what the ledger and the simulators show:
// requests lost (never answered), answered twice, wrong values (a value read with error 0 that the
// simulator did not hold for that tag during the request), writes not landed (a write answered
// with error 0 whose value the simulator does not hold for that tag) and stray values (a tag whose
// value in the simulator changed without a write of the soak to it: another tag's write landed
// there), per transport, and the growth of memory, descriptors and threads. Threads: Run() on one
// thread; the driver answers on its own.
#pragma once

#include "tools/soak/Plant.h"

#include <cstdint>
#include <string>

namespace soak {

struct SoakOptions {
    PlantShape shape;
    int nSeconds = 120;
    int nFaultEveryMs = 2000;
    int nInflightPerDevice = 24;
    int nCancelEveryMs = 500;
    int nReopenEveryMs = 20000;
    bool bProgramSwitches = true;
    bool bProgress = false;     // a line of figures every 10 s
    // A deliberate leak, to show that the resource judgement catches one: "memory" (bytes kept
    // per request submitted), "fds" or "threads" (one more every 500 ms); empty: none.
    std::string strLeak;
    uint32_t dwSeed = 1;
    std::string strDriver = "ADS";
    std::string strFolder; // the project's folder; empty: a temporary one
};

// Prints the figures as it goes and at the end; 0 when every promise held, 1 when one broke,
// 2 when the soak could not run.
int RunSoak(const SoakOptions& options);

} // namespace soak

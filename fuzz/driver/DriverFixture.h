// What the fuzz targets of the driver's host side share: a project folder per process (written by
// mkproject's writer: port PORT1 with device D1 at AMS port 851 and a few tags, its router at
// 127.0.0.1:1, where nothing listens, unless a target names its own PLC's), the driver's start-up
// and shut-down run in this process over the statically linked driver, and host DCBs whose
// answers are counted. Every connection stays on loopback.
#pragma once

#include "hostif/HostAbi.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace fuzzdriver {

// A DCB with its data block; DoneCallback counts its answers.
struct FuzzDcb {
    DCB dcb{};
    uint8_t abData[kDcbDataBlockSize]{};
    std::atomic<int> nAnswers{0};

    void Prepare(int8_t nCmd, int16_t nChannel); // zeroes the DCB and its data, keeps the counter at 0
};

// The project folder's settings file; the first lines force what a fuzz input must not change
// (the project folders, no trace server, no log file, the router at strRouter), strIniTail
// follows them.
void WriteSettings(const std::string& strIniTail, const std::string& strRouter = "127.0.0.1:1");
// InitInstance, and the first time Startup and InitBoards of PORT1; false when the boards were refused.
bool StartDriver();
void StopDriver(); // ExitInstance, the host's timers and recorded boxes forgotten

// Opens PORT1 (or another name) and returns its channel, or -1 when the driver refused it.
int16_t OpenPort(const std::string& strName = "PORT1");
void ClosePort(int16_t nChannel);

// Hands the DCB to Driver; false when it did not settle within dwTimeoutMs (it was answered or
// ends inside Driver by its command). Aborts when it was answered twice.
bool Submit(FuzzDcb& d, uint32_t dwTimeoutMs);
bool WaitSettled(FuzzDcb& d, uint32_t dwTimeoutMs);
void Require(bool bHolds, const char* pszWhat); // aborts with the text when it does not hold

} // namespace fuzzdriver

/*
 * Runs the driver inside a fuzzing process by playing the host's part towards it. The shown caller
 * writes the settings first, then starts the driver, opens a port, and stops the driver at exit.
 * Each request is a FuzzDcb: Prepare resets it and hooks up OnDone, Submit dispatches it and polls
 * Busy, and OnDone counts the answers so that a second one aborts the run. The project folder, the
 * board records and the port blocks are process-wide statics shared by all inputs.
 */
#include "fuzz/driver/DriverFixture.h"

#include "ads/Channel.h"
#include "driver/Boards.h"
#include "driver/Driver.h"
#include "driver/Startup.h"
#include "host/HostCallback.h"
#include "host/TestHooks.h"
#include "platform/Time.h"
#include "tools/mkproject/ProjectWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace fuzzdriver {
namespace {

namespace fs = std::filesystem;

// The AMS id in the port's options is also the key WriteSettings puts in the INI, so the two must
// change together. Speeds:[4] and the other tags match the variables that the DCB fuzzer's PLC
// program declares.
constexpr const char* kProject = "server FUZZ\n"
                                 "port PORT1 options=AMS5.1.2.3.1.1 comment=\"IP127.0.0.1\"\n"
                                 "device D1 port=PORT1 number=1 addr=851\n"
                                 "tag Counter device=D1 addr=MAIN.Counter type=LONG oid=0x10\n"
                                 "tag Speeds device=D1 addr=MAIN.Speeds:[4] type=INT oid=0x20\n"
                                 "tag Name device=D1 addr=MAIN.Name type=STRING oid=0x30\n";

// One project folder per process (parallel fuzzing runs several), removed at exit.
struct ProjectFolder {
    fs::path root = fs::temp_directory_path() / ("fuzz_driver_" + std::to_string(std::random_device{}()));
    ProjectFolder()
    {
        mkproject::ProjectDescription desc;
        std::string strError;
        Require(mkproject::ParseDescription(kProject, desc, strError) && mkproject::WriteProject(desc, root.string(), strError),
                "the fixture's project is written");
    }
    ~ProjectFolder()
    {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(root, error);
    }
};

const ProjectFolder& Folder()
{
    static const ProjectFolder s_folder;
    return s_folder;
}

void OnDone(DCB* pDcb)
{
    // The cast from DCB to FuzzDcb holds only while dcb sits at the very start of FuzzDcb.
    reinterpret_cast<FuzzDcb*>(pDcb)->nAnswers.fetch_add(1);
}

// The commands that end inside Driver with Busy still 1.
bool EndsInsideDriver(int8_t nCmd)
{
    return nCmd == kCmdInitBoards || nCmd == 19 || nCmd == 22 || nCmd == 35 || nCmd == 36;
}

// A channel block and two unit records, as the host allocates them for a port. Never freed: a
// port's threads may outlive every input, up to the process's exit.
struct PortBlocks {
    uint8_t* pChannel = new uint8_t[kChannelBlockSize];
    uint8_t* pUnits = new uint8_t[kUnitBlockSize * 2];
};

} // namespace

// Clears the answer count as well, so a FuzzDcb may be prepared again only after its previous
// command has settled.
void FuzzDcb::Prepare(int8_t nCmd, int16_t nChannel)
{
    dcb = DCB{};
    std::memset(abData, 0, sizeof abData);
    dcb.Cmd = nCmd;
    dcb.Channel = nChannel;
    dcb.Data = abData;
    dcb.DoneCallback = &OnDone;
    nAnswers = 0;
}

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    std::fprintf(stderr, "fuzz: the driver broke a promise: %s\n", pszWhat);
    std::abort();
}

void WriteSettings(const std::string& strIniTail, const std::string& strRouter)
{
    const fs::path& root = Folder().root;
    std::ofstream ini(root / "Varnek.INI", std::ios::trunc);
    // The tail comes last and therefore lands in the [ADS] section: "Delay=1\nTimeOut=300\n" adds
    // two keys there.
    ini << "[VKEDIT]\nRUN=" << (root / "run").string() << "\nUSER=" << (root / "run").string()
        << "\nDATA=" << (root / "data").string() << "\n[ADS]\nTraceServerAddress=\nTraceToLogFile=0\n"
        << "DriverType=TCP\nAMS5.1.2.3.1.1=" << strRouter << "\nLocalAmsAddress=127.0.0.1.1.1:32905\nWatchTime=100\n"
        << strIniTail;
    // Closing flushes the text to disk before the driver is pointed at the file.
    ini.close();
    VkTestSetIniPath((root / "Varnek.INI").string().c_str());
}

// Returns false on timeout with the DCB still in the driver's hands, so the caller must keep it
// alive. With a timeout of 0, Busy is looked at just once.
bool WaitSettled(FuzzDcb& d, uint32_t dwTimeoutMs)
{
    if (EndsInsideDriver(d.dcb.Cmd)) return true;
    const uint32_t dwStart = plat::MonotonicMs();
    while (d.dcb.BusyRef().load(std::memory_order_acquire) != 0) {
        if (plat::MonotonicMs() - dwStart >= dwTimeoutMs) return false;
        plat::SleepMs(1);
    }
    return true;
}

bool Submit(FuzzDcb& d, uint32_t dwTimeoutMs)
{
    DispatchDcb(&d.dcb);
    bool bSettled = WaitSettled(d, dwTimeoutMs);
    Require(d.nAnswers.load() <= 1, "a DCB is answered once");
    return bSettled;
}

bool StartDriver()
{
    // Startup and InitBoards come once in a driver's life: the host loads the library again for
    // another, this process keeps the one it took first.
    static bool s_bBoardsTaken = [] {
        theApp.InitInstance();
        FuzzDcb d;
        d.Prepare(kCmdStartup, 0);
        auto pfnHost = &host::HostCallback;
        std::memcpy(d.abData, &pfnHost, sizeof pfnHost);
        Submit(d, 1000);
        // These records are static, so the pointers handed over in the DCB stay valid after the
        // lambda returns.
        static BoardRecord s_board{"FUZZ", "BOARD", "ADS", {}, 0};
        static PortRecord s_port{"FUZZ", "PORT1", "BOARD", {}};
        static BoardsAndPorts s_record{1, 1, &s_board, &s_port, "FUZZ"};
        d.Prepare(kCmdInitBoards, 0);
        d.dcb.Data = reinterpret_cast<uint8_t*>(&s_record);
        Submit(d, 0);
        return d.dcb.GenericError == 0;
    }();
    static bool s_bFirst = true;
    // The first call already ran InitInstance inside the lambda; later calls, after a StopDriver,
    // need only this.
    if (!s_bFirst) theApp.InitInstance();
    s_bFirst = false;
    return s_bBoardsTaken;
}

void StopDriver()
{
    theApp.ExitInstance();
    host::ResetTimers();
    VkTestReset();
}

int16_t OpenPort(const std::string& strName)
{
    static PortBlocks* const s_apBlocks = new PortBlocks[kMaxPorts];
    static int s_nNext = 0;
    // Blocks are handed out in rotation, whether or not the open succeeds. After kMaxPorts opens
    // the first block comes round again, so its port must be closed by then.
    PortBlocks& blocks = s_apBlocks[s_nNext++ % kMaxPorts];
    OpenPortRecord record{};
    record.nUnits = 2;
    record.pChannelBlock = blocks.pChannel;
    record.pUnits = blocks.pUnits;
    std::snprintf(record.szPortName, sizeof record.szPortName, "%s", strName.c_str());
    FuzzDcb d;
    d.Prepare(kCmdOpenChannel, 0);
    d.dcb.Data = reinterpret_cast<uint8_t*>(&record);
    // The record lives on this stack frame; a timeout aborts here, so the function never returns
    // while the DCB is pending.
    Require(Submit(d, 5000), "an open-port DCB is answered");
    Require(d.nAnswers == 1, "an open-port DCB is answered through DoneCallback");
    return d.dcb.DriverError == 0 ? d.dcb.Channel : int16_t(-1);
}

void ClosePort(int16_t nChannel)
{
    FuzzDcb d;
    d.Prepare(kCmdCloseChannel, nChannel);
    // Only a missing answer aborts; an error reported in the answer is ignored.
    Require(Submit(d, 10000), "a close-port DCB is answered");
}

} // namespace fuzzdriver

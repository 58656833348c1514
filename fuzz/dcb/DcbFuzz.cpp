// DCBs from the host with arbitrary fields: every command code, any channel, unit, types, counts
// and data lengths, and the data block's bytes, against a driver started once with port PORT1
// open and its device D1 bound, served by a PLC (plcsim in this process) whose answers the input
// bends: a value it holds and one fault on its answers (an error, a failing sum item, frames
// before the answer, lying lengths, pieces, a closed connection). Records the host passes by
// pointer get real records with texts from the input: the I/O device of command 3, the port of
// command 1; command 0 keeps the host callback and SetTrace gets a trace callback. Input: 8 bytes
// for the PLC, then records of 24 bytes (the fields) and up to 64 bytes of data each. Besides
// running clean under the sanitizers: no DCB is answered twice, every DCB is answered or taken
// back by a cancel, and the port still serves afterwards.
#include "fuzz/driver/DriverFixture.h"

#include "driver/Driver.h"
#include "platform/Time.h"
#include "tools/plcsim/PlcSim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kPlcSize = 8;
constexpr size_t kRecordSize = 24;
constexpr size_t kMaxDcbs = 8;
constexpr uint32_t kServeMs = 200; // a queued DCB's time to be served before it is cancelled
constexpr uint32_t kSettleMs = 3000;
constexpr uint16_t kAmsPort = 851;
constexpr const char* kProgram =
    "PROGRAM MAIN VAR Counter : DINT := 7; Speeds : ARRAY [0..3] OF INT := [1, 2, 3, 4]; "
    "Name : STRING(20) := 'plc'; END_VAR END_PROGRAM";

int16_t g_nChannel = -1;
std::unique_ptr<plcsim::PlcSim> g_pSim;

void IgnoreTrace(const char*, const uint8_t*, uint16_t) {}

uint32_t Load(const uint8_t* p, int nBytes)
{
    uint32_t dw = 0;
    for (int i = nBytes - 1; i >= 0; --i) dw = dw << 8 | p[i];
    return dw;
}

// The texts and records one DCB's command points at.
struct Records {
    std::string strName, strAddress;
    IoDeviceRecord device{};
    OpenPortRecord port{};
};

void Fill(fuzzdriver::FuzzDcb& d, Records& records, const uint8_t* p, const uint8_t* pData, size_t nData)
{
    const int8_t nCmd = static_cast<int8_t>(p[0] % 40);
    // Mostly the open port, sometimes any slot or none.
    const int16_t nChannel = p[1] < 200 ? g_nChannel : static_cast<int16_t>(Load(p + 2, 2));
    d.Prepare(nCmd, nChannel);
    d.dcb.Unit = static_cast<int16_t>(p[4] < 200 ? p[4] % 3 : Load(p + 4, 2));
    d.dcb.RawType = static_cast<int8_t>(p[6]);
    d.dcb.BitWidth = static_cast<int16_t>(Load(p + 7, 2));
    d.dcb.UnitType = Load(p + 9, 4);
    d.dcb.UnitAddress = Load(p + 13, 4);
    d.dcb.UnitCount = static_cast<int16_t>(Load(p + 17, 2));
    d.dcb.DataLength = static_cast<int16_t>(Load(p + 19, 2));
    std::memcpy(d.abData, pData, std::min<size_t>(nData, kDcbDataBlockSize));
    const std::string strText(reinterpret_cast<const char*>(pData), strnlen(reinterpret_cast<const char*>(pData), nData));
    switch (nCmd) {
    case kCmdStartup: d.dcb.Cmd = kCmdAcknowledge; break; // the host hands its callback over once
    case kCmdInitBoards: d.dcb.Cmd = 19; break;           // the host sends its boards once
    case kCmdInitUnit:
        records.strName = p[21] & 1 ? strText : "D1";
        records.strAddress = p[21] & 2 ? strText : "851";
        records.device = {"FUZZ", records.strName.c_str(), static_cast<int16_t>(p[22] % 3), {}, records.strAddress.c_str()};
        d.dcb.Data = reinterpret_cast<uint8_t*>(&records.device);
        break;
    case kCmdOpenChannel:
        d.dcb.Cmd = kCmdAcknowledge; // opens go through the fixture, which owns the blocks
        break;
    case kCmdSetTrace:
    {
        // The host passes its trace callback in the DoneCallback field.
        auto pfnTrace = &IgnoreTrace;
        std::memcpy(&d.dcb.DoneCallback, &pfnTrace, sizeof pfnTrace);
        break;
    }
    default: break;
    }
}

// The PLC's part of the input: the counter's value and one fault on the next answers.
void BendPlc(const uint8_t* p)
{
    g_pSim->WriteBytes(kAmsPort, "MAIN.Counter", std::vector<uint8_t>(p + 1, p + 5));
    using plcsim::FaultKind;
    static const FaultKind s_aKinds[] = {FaultKind::Error,         FaultKind::FailSumItem, FaultKind::Junk,
                                         FaultKind::LyingLength,   FaultKind::OtherInvokeId, FaultKind::OtherSource,
                                         FaultKind::OtherFlags,    FaultKind::OtherLengths, FaultKind::Trickle,
                                         FaultKind::CloseAfterAnswer, FaultKind::Close,     FaultKind::ShortHeader};
    constexpr size_t kKinds = sizeof s_aKinds / sizeof s_aKinds[0];
    if (p[0] >= kKinds) return; // no fault
    const uint32_t dwParameter = Load(p + 1, 4);
    plcsim::Fault fault;
    fault.eKind = s_aKinds[p[0]];
    fault.nCount = 1 + p[5] % 3;
    fault.dwError = dwParameter;
    fault.nItem = p[6] % 8;
    fault.nJunkBytes = dwParameter % 200;
    fault.dwDataLength = dwParameter;
    fault.nChunkBytes = 1 + p[6] % 16;
    fault.dwChunkPauseMs = 0;
    fault.dwHeaderLength = p[6] % 32;
    if (p[7] & 1) fault.match.wCommand = static_cast<uint16_t>(1 + p[7] / 2 % 9);
    g_pSim->AddFault(fault);
}

// Binds D1 on the port, as the host does after an open; its answer waits for the connection.
void BindDevice()
{
    static IoDeviceRecord s_device{"FUZZ", "D1", 1, {}, "851"};
    fuzzdriver::FuzzDcb d;
    d.Prepare(kCmdInitUnit, g_nChannel);
    d.dcb.Data = reinterpret_cast<uint8_t*>(&s_device);
    fuzzdriver::Require(fuzzdriver::Submit(d, kSettleMs), "the fixture's device is bound");
    // Busy goes to 0 just before the completion runs: the DCB stays until the completion counted.
    for (int i = 0; i < 1000 && d.nAnswers.load() == 0; ++i) plat::SleepMs(1);
    fuzzdriver::Require(d.nAnswers.load() == 1, "the fixture's device is bound once");
}

void OpenAndBind()
{
    g_nChannel = fuzzdriver::OpenPort();
    fuzzdriver::Require(g_nChannel >= 0, "the fixture's port opens");
    BindDevice();
}

// A DCB still queued is served or taken back as the host does; one being answered just then is
// waited for.
void Settle(fuzzdriver::FuzzDcb& d)
{
    if (fuzzdriver::WaitSettled(d, kServeMs)) return;
    int8_t nCmd = d.dcb.Cmd;
    d.dcb.Cmd = kCmdCancelRequest; // the host hands the DCB itself back with command 7
    DispatchDcb(&d.dcb);
    d.dcb.Cmd = nCmd;
    fuzzdriver::Require(fuzzdriver::WaitSettled(d, kSettleMs), "a queued DCB is answered or taken back by a cancel");
}

// The PLC and the driver once per process, with PORT1 open and D1 bound; the driver unloaded at
// exit, as the host unloads it, before the PLC goes.
void StartOnce()
{
    static bool s_bStarted = false;
    if (s_bStarted) return;
    s_bStarted = true;
    plcsim::SimConfig config;
    config.strNetId = "5.1.2.3.1.1";
    config.runtimes.push_back({kAmsPort, kProgram});
    std::string strError;
    g_pSim = plcsim::PlcSim::Start(config, strError);
    fuzzdriver::Require(g_pSim != nullptr, "the PLC starts");
    std::atexit([] { g_pSim.reset(); });
    std::atexit(fuzzdriver::StopDriver);
    fuzzdriver::WriteSettings("Delay=1\nTimeOut=300\n", "127.0.0.1:" + std::to_string(g_pSim->Port()));
    fuzzdriver::Require(fuzzdriver::StartDriver(), "the fixture's boards are taken");
    OpenAndBind();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    StartOnce();
    static fuzzdriver::FuzzDcb s_dcbs[kMaxDcbs];
    static Records s_records[kMaxDcbs];
    if (nSize < kPlcSize) return 0;
    BendPlc(pData);
    size_t nDcbs = 0;
    for (size_t nAt = kPlcSize; nDcbs < kMaxDcbs && nAt + kRecordSize <= nSize; ++nDcbs) {
        const uint8_t* p = pData + nAt;
        const size_t nData = std::min<size_t>(p[23] % 65, nSize - nAt - kRecordSize);
        Fill(s_dcbs[nDcbs], s_records[nDcbs], p, p + kRecordSize, nData);
        DispatchDcb(&s_dcbs[nDcbs].dcb);
        nAt += kRecordSize + nData;
    }
    bool bClosed = false;
    for (size_t i = 0; i < nDcbs; ++i) {
        fuzzdriver::FuzzDcb& d = s_dcbs[i];
        Settle(d);
        fuzzdriver::Require(d.nAnswers.load() <= 1, "a DCB is answered once");
        bClosed |= d.dcb.Cmd == kCmdCloseChannel && d.dcb.Channel == g_nChannel && d.nAnswers == 1 && d.dcb.DriverError == 0;
    }
    g_pSim->ClearFaults();
    if (bClosed) OpenAndBind();
    fuzzdriver::FuzzDcb check;
    check.Prepare(kCmdAcknowledge, g_nChannel);
    fuzzdriver::Require(fuzzdriver::Submit(check, kSettleMs) && check.nAnswers == 1 && check.dcb.DriverError == 0,
                        "the port still takes DCBs");
    return 0;
}

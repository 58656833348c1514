// DCBs from the host with arbitrary fields: every command code, any channel, unit, types, counts
// and data lengths, and the data block's bytes, against a driver started once with port PORT1
// open (its PLC refuses the connection). Records the host passes by pointer get real records with
// texts from the input: the I/O device of command 3, the port of command 1; command 0 keeps the
// host callback and SetTrace gets a trace callback. Input: records of 24 bytes (the fields) and
// up to 64 bytes of data each. Besides running clean under the sanitizers: no DCB is answered
// twice, every DCB is answered or taken back by a cancel, and the port still serves afterwards.
#include "fuzz/driver/DriverFixture.h"

#include "driver/Driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecordSize = 24;
constexpr size_t kMaxDcbs = 8;
constexpr uint32_t kSettleMs = 3000;

int16_t g_nChannel = -1;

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

// A DCB still queued is taken back as the host does; one being answered just then is waited for.
void Settle(fuzzdriver::FuzzDcb& d)
{
    if (fuzzdriver::WaitSettled(d, 0)) return;
    int8_t nCmd = d.dcb.Cmd;
    d.dcb.Cmd = kCmdCancelRequest; // the host hands the DCB itself back with command 7
    DispatchDcb(&d.dcb);
    d.dcb.Cmd = nCmd;
    fuzzdriver::Require(fuzzdriver::WaitSettled(d, kSettleMs), "a queued DCB is answered or taken back by a cancel");
}

// The driver once per process, with PORT1 open; unloaded at exit, as the host unloads it.
void StartOnce()
{
    static bool s_bStarted = false;
    if (s_bStarted) return;
    s_bStarted = true;
    std::atexit(fuzzdriver::StopDriver);
    fuzzdriver::WriteSettings("");
    fuzzdriver::Require(fuzzdriver::StartDriver(), "the fixture's boards are taken");
    g_nChannel = fuzzdriver::OpenPort();
    fuzzdriver::Require(g_nChannel >= 0, "the fixture's port opens");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    StartOnce();
    static fuzzdriver::FuzzDcb s_dcbs[kMaxDcbs];
    static Records s_records[kMaxDcbs];
    size_t nDcbs = 0;
    for (size_t nAt = 0; nDcbs < kMaxDcbs && nAt + kRecordSize <= nSize; ++nDcbs) {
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
    if (bClosed) g_nChannel = fuzzdriver::OpenPort();
    fuzzdriver::FuzzDcb check;
    check.Prepare(kCmdAcknowledge, g_nChannel);
    fuzzdriver::Require(fuzzdriver::Submit(check, kSettleMs) && check.nAnswers == 1 && check.dcb.DriverError == 0,
                        "the port still takes DCBs");
    return 0;
}

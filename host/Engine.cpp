// The engine. Its DoneCallback is a plain function: a DCB of the engine is the first member of
// its HostDcb record, which holds the DCB's round and the ledger, so an answer finds its round
// without a lookup or a process-wide lock.
#include "host/Engine.h"

#include "host/HostCallback.h"
#include "host/Ledger.h"
#include "host/TestHooks.h"
#include "platform/Library.h"
#include "platform/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

namespace host {
namespace {

using DriverFn = void (*)(DCB*);

// A DCB with its data block, its round and the records and texts its commands point at. The texts
// and records are held by pointer for stable addresses; most DCBs (reads, writes) have none, and
// an empty vector costs nothing, where a deque allocates at once. The round follows the DCB, ahead
// of the data block, so that an answer writes its record in the lines where the DCB ends and its
// value begins, which the driver touches anyway.
struct HostDcb {
    // It must stay the first member: HostOf turns a DCB pointer into its HostDcb by a plain cast,
    // which holds only while both start at the same address.
    DCB dcb{};
    CLedger* pLedger = nullptr;
    CLedger::Round round;
    uint8_t abData[kDcbDataBlockSize]{};
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<uint8_t[]>> records; // the records are packed

    // The returned pointer lasts as long as this HostDcb. A short text may sit inside the
    // std::string object itself, so strings held by value would move when the vector grows and
    // leave earlier pointers dangling.
    const char* Keep(const std::string& strText)
    {
        return texts.emplace_back(std::make_unique<std::string>(strText))->c_str();
    }
    // The bytes come zeroed, so a field that the caller leaves alone reads as 0 or null. A count
    // of 0 still gets room for one record, so an empty list also yields a valid pointer.
    template <class T> T* MakeRecords(size_t nCount)
    {
        return reinterpret_cast<T*>(records.emplace_back(std::make_unique<uint8_t[]>(sizeof(T) * (nCount ? nCount : 1))).get());
    }
};
// The cast in HostOf is defined for standard-layout types only. Giving HostDcb a virtual function,
// for example, stops the build here instead of breaking the cast.
static_assert(std::is_standard_layout_v<HostDcb>, "a DCB of the engine leads to its record");

// Every DCB the engine is given comes from NewDcb (Engine.h: the engine allocates every DCB).
HostDcb& HostOf(const DCB* pDcb)
{
    return *reinterpret_cast<HostDcb*>(const_cast<DCB*>(pDcb));
}

// Runs on whichever thread the driver answers from. It reaches the ledger through the record alone
// and never touches the dcbs container, which the test thread may be extending at that moment.
void OnDone(DCB* pDcb)
{
    HostDcb& host = HostOf(pDcb);
    host.pLedger->Answer(host.round, pDcb);
}

// The trace callback has no parameter that could name an engine, so the lines are kept once for
// the process and guarded by this mutex.
std::mutex s_traceMutex;
std::vector<HostTraceLine> s_vTraceLines;

void RecordTraceLine(const char* pszText, const uint8_t* pBytes, uint16_t wCount)
{
    // Text and bytes are copied before the lock is taken, which keeps the locked part short. A
    // null text becomes an empty string, and null bytes give an empty list whatever wCount says.
    HostTraceLine line{pszText ? pszText : "", {}};
    if (pBytes)
        line.abBytes.assign(pBytes, pBytes + wCount);
    std::lock_guard lock(s_traceMutex);
    s_vTraceLines.push_back(std::move(line));
}

// Tells Call which commands it may cancel after a time-out. With other commands the round stays
// owed, and CheckSettled reports it if no answer comes by then.
bool IsQueuedCommand(int8_t nCmd)
{
    switch (nCmd) {
    case kCmdInitUnit: case kCmdRead: case kCmdWrite: case kCmdCheckUnit: case 20: case 21:
        return true;
    default:
        return false;
    }
}

// Both slashes count on every platform: "./libADS.so" is loaded as a path, "ADS" as a base name.
bool HasFolder(const std::string& strPath)
{
    return strPath.find_first_of("/\\") != std::string::npos;
}

} // namespace

struct CEngine::Impl {
    CLedger ledger;
    plat::UniqueLibrary library;
    DriverFn pfnDriver = nullptr;
    std::string strLoadError;
    const DriverInfo* pDriverInfo = nullptr;
    // A deque leaves its elements in place when it grows at the end, so DCB pointers held by the
    // driver and the tests stay valid. Nothing is erased during the engine's life, so each new DCB
    // adds to its memory.
    std::deque<HostDcb> dcbs;
    std::deque<std::unique_ptr<uint8_t[]>> blocks; // channel blocks and unit arrays

    HostDcb& NewHostDcb(int8_t nCmd, int16_t nChannel);

    uint8_t* NewBlock(size_t nSize)
    {
        // One byte is allocated for size 0, so the pointer is never null. The fill makes bytes the
        // driver has not written stand out, where zeroes could pass for initialised fields.
        uint8_t* p = blocks.emplace_back(new uint8_t[nSize ? nSize : 1]).get();
        memset(p, kBlockFill, nSize);
        return p;
    }
};

CEngine::CEngine() : m_pImpl(std::make_unique<Impl>()) {}

CEngine::~CEngine()
{
    // Must come before the members are destroyed: they go in reverse order, so the blocks and DCBs
    // would otherwise be freed while the library was still loaded.
    Shutdown();
}

bool CEngine::LoadDriver(const std::string& strPathOrBaseName)
{
    // The old driver goes first, so after a failed load the engine has no driver at all, rather
    // than still the previous one.
    UnloadDriver();
    m_pImpl->strLoadError.clear();
    plat::LibraryHandle h = HasFolder(strPathOrBaseName) ? plat::LoadLibraryByPath(strPathOrBaseName.c_str())
                                                         : plat::LoadLibraryByBaseName(strPathOrBaseName.c_str());
    if (!h) {
        m_pImpl->strLoadError = "cannot load " + strPathOrBaseName;
        return false;
    }
    // Owns the handle before the lookup, so the early return for a library without Driver also
    // lets go of it.
    plat::UniqueLibrary library(h);
    auto pfnDriver = reinterpret_cast<DriverFn>(plat::LookupEntryPoint(h, "Driver"));
    if (!pfnDriver) {
        m_pImpl->strLoadError = strPathOrBaseName + " has no Driver";
        return false;
    }
    m_pImpl->library = std::move(library);
    m_pImpl->pfnDriver = pfnDriver;
    return true;
}

void CEngine::UnloadDriver()
{
    // Both pointers lead into the library and are dropped before it goes. A later Submit then
    // records a breach instead of calling unloaded code.
    m_pImpl->pfnDriver = nullptr;
    m_pImpl->pDriverInfo = nullptr;
    m_pImpl->library.Reset();
}

bool CEngine::IsLoaded() const
{
    return m_pImpl->pfnDriver != nullptr;
}

const std::string& CEngine::LoadError() const
{
    return m_pImpl->strLoadError;
}

HostDcb& CEngine::Impl::NewHostDcb(int8_t nCmd, int16_t nChannel)
{
    HostDcb& host = dcbs.emplace_back();
    host.dcb.Cmd = nCmd;
    host.dcb.Channel = nChannel;
    host.dcb.Data = host.abData;
    host.dcb.DoneCallback = &OnDone;
    host.pLedger = &ledger;
    return host;
}

void CEngine::SetSettingsFile(const std::string& strPath)
{
    VkTestSetIniPath(strPath.c_str());
}

DCB* CEngine::NewDcb(int8_t nCmd, int16_t nChannel)
{
    return &m_pImpl->NewHostDcb(nCmd, nChannel).dcb;
}

DCB* CEngine::NewTagDcb(int8_t nCmd, const TagRequest& request)
{
    DCB* pDcb = NewDcb(nCmd, request.nChannel);
    RefillTagDcb(pDcb, nCmd, request);
    return pDcb;
}

void CEngine::RefillTagDcb(DCB* pDcb, int8_t nCmd, const TagRequest& request)
{
    // Data and DoneCallback are saved because the memset below clears the whole DCB, including
    // Busy and the error fields of the last round. Data must still point at a block of
    // kDcbDataBlockSize bytes, as NewDcb sets it, since that many are zeroed.
    uint8_t* pData = pDcb->Data;
    DoneCallbackFn pfnDone = pDcb->DoneCallback;
    memset(static_cast<void*>(pDcb), 0, sizeof(DCB));
    memset(pData, 0, kDcbDataBlockSize);
    pDcb->Data = pData;
    pDcb->DoneCallback = pfnDone;
    pDcb->Cmd = nCmd;
    pDcb->Channel = request.nChannel;
    pDcb->Unit = request.nUnit;
    pDcb->RawType = request.nRawType;
    pDcb->BitWidth = request.nBitWidth;
    pDcb->UnitType = request.dwUnitType;
    pDcb->UnitAddress = request.dwUnitAddress;
    pDcb->UnitCount = request.nUnitCount;
    pDcb->DataLength = request.nDataLength;
    // Bytes beyond kDcbQueuedAtOffset are dropped, so the value never runs into what follows at
    // that offset. DataLength comes from the request and is not derived from abData.
    if (!request.abData.empty())
        memcpy(pDcb->Data, request.abData.data(), std::min<size_t>(request.abData.size(), kDcbQueuedAtOffset));
}

void CEngine::Submit(DCB* pDcb)
{
    if (!m_pImpl->pfnDriver) {
        m_pImpl->ledger.AddBreach(pDcb, "submitted without a driver loaded");
        return;
    }
    // The round is opened before the call because the driver may answer inside Driver, or on
    // another thread before it returns. Opened later, the round would get its answer before it
    // owed one.
    m_pImpl->ledger.Submit(HostOf(pDcb).round, pDcb);
    m_pImpl->pfnDriver(pDcb);
}

bool CEngine::WaitAnswers(const std::vector<DCB*>& dcbs, uint32_t dwTimeoutMs)
{
    // A single DCB with a replaced DoneCallback sends the whole batch down the slower path below,
    // as the ledger hears nothing of that DCB's answer.
    bool bOwn = std::all_of(dcbs.begin(), dcbs.end(), [](const DCB* p) { return p->DoneCallback == &OnDone; });
    if (bOwn) {
        std::vector<CLedger::Entry> entries;
        entries.reserve(dcbs.size());
        for (DCB* pDcb : dcbs)
            entries.push_back({&HostOf(pDcb).round, pDcb});
        return m_pImpl->ledger.WaitAnswers(entries, dwTimeoutMs);
    }
    uint32_t dwStart = plat::MonotonicMs();
    bool bAll = true;
    for (DCB* pDcb : dcbs) {
        uint32_t dwSpent = plat::MonotonicMs() - dwStart;
        // All DCBs share one deadline: with 5000 ms allowed and 1200 spent, the next gets 3800.
        // Once the time is used up the rest get 0, which still accepts an answer already in; &=
        // does not short-circuit, so each DCB is checked even after a failure.
        bAll &= WaitAnswer(pDcb, dwSpent < dwTimeoutMs ? dwTimeoutMs - dwSpent : 0);
    }
    return bAll;
}

bool CEngine::IsOwed(const DCB* pDcb) const
{
    return CLedger::IsOwed(HostOf(pDcb).round);
}

bool CEngine::WaitAnswer(DCB* pDcb, uint32_t dwTimeoutMs)
{
    if (pDcb->DoneCallback == &OnDone) {
        const CLedger::Entry entry{&HostOf(pDcb).round, pDcb};
        return m_pImpl->ledger.WaitAnswers({&entry, 1}, dwTimeoutMs);
    }
    // Only Busy tells: watch it.
    uint32_t dwStart = plat::MonotonicMs();
    // Busy is tested before the clock, so a time-out of 0 succeeds if the DCB is already done. The
    // acquire load pairs with a release store of Busy, making the result fields written before it
    // visible here.
    while (pDcb->BusyRef().load(std::memory_order_acquire) != 0) {
        if (plat::MonotonicMs() - dwStart >= dwTimeoutMs)
            return false;
        plat::SleepMs(1);
    }
    // No call of OnDone will settle this round, so the ledger is told here.
    m_pImpl->ledger.AnswerByBusy(HostOf(pDcb).round, pDcb);
    return true;
}

bool CEngine::Call(DCB* pDcb, uint32_t dwTimeoutMs)
{
    Submit(pDcb);
    if (WaitAnswer(pDcb, dwTimeoutMs))
        return true;
    if (IsQueuedCommand(pDcb->Cmd))
        Cancel(pDcb);
    // Asked afresh, because the answer may have arrived between the time-out and the end of the
    // cancel; it then still counts.
    return IsAnswered(pDcb);
}

bool CEngine::Cancel(DCB* pDcb)
{
    if (!m_pImpl->pfnDriver)
        return false;
    // Cmd is changed through an atomic reference because driver threads may be looking at the same
    // DCB. A read goes in as 7 and has its 4 back once Driver returns.
    std::atomic_ref<int8_t> cmd = pDcb->CmdRef();
    int8_t nCmd = cmd.load(std::memory_order_relaxed);
    m_pImpl->ledger.BeginCancel(HostOf(pDcb).round);
    cmd.store(kCmdCancelRequest, std::memory_order_relaxed);
    m_pImpl->pfnDriver(pDcb);
    cmd.store(nCmd, std::memory_order_relaxed);
    m_pImpl->ledger.EndCancel(HostOf(pDcb).round);
    // Both tests are needed: Busy is also 0 after an ordinary answer, and only the error code
    // tells a cancelled DCB from that.
    return pDcb->BusyRef().load(std::memory_order_acquire) == 0 && pDcb->GenericError == kGenericCancelled;
}

void CEngine::Release(DCB* pDcb)
{
    m_pImpl->ledger.Release(HostOf(pDcb).round, pDcb);
}

AnswerRecord CEngine::Answer(const DCB* pDcb) const
{
    return CLedger::Record(HostOf(pDcb).round);
}

DCB* CEngine::Startup()
{
    DCB* pDcb = NewDcb(kCmdStartup);
    auto pfnCallback = &HostCallback;
    // What goes into the data block is the address of HostCallback, copied as bytes, so the block
    // needs no particular alignment.
    memcpy(pDcb->Data, &pfnCallback, sizeof pfnCallback);
    Call(pDcb);
    return pDcb;
}

const DriverInfo* CEngine::GetDriverInfo()
{
    DCB* pDcb = NewDcb(kCmdGetDriverInfo);
    if (!Call(pDcb))
        return nullptr;
    // The data block holds a pointer to the driver's record, not the record itself. It is cached
    // here so that OpenPort need not ask again.
    memcpy(&m_pImpl->pDriverInfo, pDcb->Data, sizeof m_pImpl->pDriverInfo);
    return m_pImpl->pDriverInfo;
}

bool CEngine::LoadAndStart(const std::string& strPathOrBaseName, std::string& strError)
{
    if (!LoadDriver(strPathOrBaseName)) {
        strError = LoadError();
        return false;
    }
    Startup();
    // A failure here leaves the driver loaded, until the next LoadDriver or Shutdown.
    if (!GetDriverInfo()) {
        strError = "the driver did not answer GetDriverInfo";
        return false;
    }
    return true;
}

BoardsResult CEngine::InitBoards(const std::string& strServer, const std::vector<BoardSpec>& vBoards,
                                 const std::vector<PortSpec>& vPorts)
{
    BoardsResult result;
    HostDcb& host = m_pImpl->NewHostDcb(kCmdInitBoards, 0);
    result.pDcb = &host.dcb;
    auto* pRecord = host.MakeRecords<BoardsAndPorts>(1);
    auto* pBoards = host.MakeRecords<BoardRecord>(vBoards.size());
    auto* pPorts = host.MakeRecords<PortRecord>(vPorts.size());
    for (size_t i = 0; i < vBoards.size(); ++i) {
        pBoards[i].pszServer = host.Keep(vBoards[i].strServer);
        pBoards[i].pszBoard = host.Keep(vBoards[i].strBoard);
        pBoards[i].pszDriver = host.Keep(vBoards[i].strDriver);
    }
    for (size_t i = 0; i < vPorts.size(); ++i) {
        pPorts[i].pszServer = host.Keep(vPorts[i].strServer);
        pPorts[i].pszPort = host.Keep(vPorts[i].strPort);
        pPorts[i].pszBoard = host.Keep(vPorts[i].strBoard);
    }
    pRecord->nBoards = static_cast<int16_t>(vBoards.size());
    pRecord->nPorts = static_cast<int16_t>(vPorts.size());
    pRecord->pBoards = pBoards;
    pRecord->pPorts = pPorts;
    pRecord->pszServer = host.Keep(strServer);
    // Data now leads to the records instead of the DCB's own block. Records and texts belong to
    // the HostDcb, so they outlive this call.
    result.pDcb->Data = reinterpret_cast<uint8_t*>(pRecord);
    Submit(result.pDcb);
    Release(result.pDcb); // the command ends inside Driver
    result.wGenericError = result.pDcb->GenericError;
    // The flags are read from the engine's own records after Driver has returned, in the order of
    // vBoards. A board the driver did not mark keeps the 0 it was allocated with.
    for (size_t i = 0; i < vBoards.size(); ++i)
        result.abTaken.push_back(pBoards[i].bTaken);
    return result;
}

OpenedPort CEngine::OpenPort(const std::string& strPort, int16_t nUnits, uint32_t dwTimeoutMs)
{
    OpenedPort port;
    port.nUnits = nUnits;
    const DriverInfo* pInfo = m_pImpl->pDriverInfo ? m_pImpl->pDriverInfo : GetDriverInfo();
    HostDcb& host = m_pImpl->NewHostDcb(kCmdOpenChannel, 0);
    port.pDcb = &host.dcb;
    if (!pInfo) {
        m_pImpl->ledger.AddBreach(port.pDcb, "no DriverInfo to size the port's blocks");
        return port;
    }
    port.pChannelBlock = m_pImpl->NewBlock(pInfo->dwChannelSize);
    // Three units of 200 bytes give 600. A negative count is sized as 0 here, yet goes into the
    // record unchanged. The cast widens the product to size_t before multiplying.
    port.pUnits = m_pImpl->NewBlock(size_t(pInfo->dwUnitSize) * (nUnits > 0 ? nUnits : 0));
    auto* pRecord = host.MakeRecords<OpenPortRecord>(1);
    pRecord->nUnits = nUnits;
    pRecord->pChannelBlock = port.pChannelBlock;
    pRecord->pUnits = port.pUnits;
    // strncpy adds no terminator to a name that fills the limit; the last byte, left out of the
    // copy, is already 0 from MakeRecords.
    strncpy(pRecord->szPortName, strPort.c_str(), sizeof pRecord->szPortName - 1);
    port.pDcb->Data = reinterpret_cast<uint8_t*>(pRecord);
    Call(port.pDcb, dwTimeoutMs);
    return port;
}

DCB* CEngine::NewInitUnitDcb(int16_t nChannel, const IoDevice& device)
{
    HostDcb& host = m_pImpl->NewHostDcb(kCmdInitUnit, nChannel);
    auto* pRecord = host.MakeRecords<IoDeviceRecord>(1);
    pRecord->pszServer = host.Keep(device.strServer);
    pRecord->pszName = host.Keep(device.strName);
    pRecord->nNumber = device.nNumber;
    pRecord->pszAddress = host.Keep(device.strAddress);
    host.dcb.Data = reinterpret_cast<uint8_t*>(pRecord);
    return &host.dcb;
}

DCB* CEngine::InitUnit(int16_t nChannel, const IoDevice& device, uint32_t dwTimeoutMs)
{
    DCB* pDcb = NewInitUnitDcb(nChannel, device);
    Call(pDcb, dwTimeoutMs);
    return pDcb;
}

DCB* CEngine::Read(const TagRequest& request, uint32_t dwTimeoutMs)
{
    DCB* pDcb = NewTagDcb(kCmdRead, request);
    Call(pDcb, dwTimeoutMs);
    return pDcb;
}

DCB* CEngine::Write(const TagRequest& request, uint32_t dwTimeoutMs)
{
    DCB* pDcb = NewTagDcb(kCmdWrite, request);
    Call(pDcb, dwTimeoutMs);
    return pDcb;
}

DCB* CEngine::CloseChannel(int16_t nChannel, uint32_t dwTimeoutMs)
{
    DCB* pDcb = NewDcb(kCmdCloseChannel, nChannel);
    Call(pDcb, dwTimeoutMs);
    return pDcb;
}

DCB* CEngine::GetStatistics(int16_t nChannel, bool bReset, uint32_t dwTimeoutMs)
{
    DCB* pDcb = NewDcb(kCmdGetStatistics, nChannel);
    // This command uses Unit as its reset flag, not as a unit number.
    pDcb->Unit = bReset ? 1 : 0;
    Call(pDcb, dwTimeoutMs);
    return pDcb;
}

DCB* CEngine::SetTrace(int16_t nChannel, uint8_t nMode, bool bRecord)
{
    DCB* pDcb = NewDcb(kCmdSetTrace, nChannel);
    pDcb->Unit = nMode;
    // For this command the DoneCallback field carries the trace function, which has another
    // signature. The driver must call it as a HostTraceFn; the step through void (*)() only keeps
    // compilers from warning about the cast.
    pDcb->DoneCallback = bRecord ? reinterpret_cast<DoneCallbackFn>(reinterpret_cast<void (*)()>(&RecordTraceLine)) : nullptr;
    Submit(pDcb);
    Release(pDcb); // the command ends inside Driver
    return pDcb;
}

std::vector<HostTraceLine> CEngine::TraceLines() const
{
    std::lock_guard lock(s_traceMutex);
    // Returns a copy made under the lock, so the caller can walk it while driver threads add
    // lines.
    return s_vTraceLines;
}

void CEngine::ClearTraceLines()
{
    std::lock_guard lock(s_traceMutex);
    s_vTraceLines.clear();
}

void CEngine::CheckSettled()
{
    // A round whose DoneCallback is not the engine's is answered when Busy shows it.
    for (HostDcb& host : m_pImpl->dcbs) {
        // Without this step, a DCB that finished but was never waited for would be reported as
        // never answered.
        if (host.dcb.DoneCallback != &OnDone && CLedger::IsOwed(host.round) &&
            host.dcb.BusyRef().load(std::memory_order_acquire) == 0)
            m_pImpl->ledger.AnswerByBusy(host.round, &host.dcb);
        m_pImpl->ledger.CheckSettled(host.round, &host.dcb);
    }
}

std::string CEngine::Breaches() const
{
    return m_pImpl->ledger.Breaches();
}

void CEngine::Shutdown()
{
    // Rounds are judged before the unload, so answers given while the driver shuts down cannot
    // settle them. The timers go last, which leaves the driver the chance to delete its own; the
    // reset covers the timers of the whole process. A second call, as from the destructor, finds
    // no driver left to unload.
    CheckSettled();
    UnloadDriver();
    ResetTimers();
}

} // namespace host

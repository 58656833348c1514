// DoSomeWork: one work cycle of a bound unit on the channel's connection thread. The symbol
// check, the unit's online state, and one batch of queueB: a single read, a single write, or a
// multiple read cut into ADS sum reads. ADS requests are made without the channel lock; every
// list, batch and DCB change is made under it.
//
// VerifySymbolVersion closes the window between a PLC program change and the next symbol check,
// in which values would be read at the old offsets: every sum read carries the symbol version as
// its last item, and a single read or write is preceded by a symbol check unless this call made
// one. A batch read at another version than the loaded tables' is not answered: the tables are
// loaded again and the batch is collected (its tags resolved again) and read again.
#include "requests/Requests.h"

#include "ads/AdsOperations.h"
#include "hostif/Reply.h"
#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"
#include "requests/QueuedDcbs.h"
#include "stats/Statistics.h"
#include "symbols/Convert.h"
#include "symbols/SymbolUpload.h"
#include "symbols/TagResolve.h"
#include "trace/Trace.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// A symbol larger than this is never part of a batch.
constexpr uint32_t kMaxBatchSymbolSize = 1024;
// A sum-read request frame: AMS/TCP and AMS headers, the read-write head, 12 bytes per item.
constexpr uint32_t kSumReadFrameHead = 6 + 32 + 16;
constexpr uint32_t kSumReadItemBytes = 12;
constexpr uint32_t kSumReadResultBytes = 4;
constexpr uint32_t kSymbolVersionBytes = 1;
constexpr uint32_t kItemFailed = kAdsNoConnection; // a failed request, whatever the PLC said
// A batch is collected at most this often in one call: once more after a symbol check that the
// version guard asks for, once more after tables loaded again; then it waits for the next call.
constexpr int kBatchRounds = 3;

// The batch of one call: which command it serves and, for a write, its converted value and the
// part of the symbol it covers (copied when the DCB is collected: a cancelled DCB's data block is
// the host's again).
struct Batch {
    int8_t nCmd = 0; // 0: not yet decided
    uint32_t dwTagOffset = 0;
    uint32_t dwTagSize = 0;
    uint8_t abWrite[kMaxBatchSymbolSize];
};

// VersionUnchecked: a single request is not made before a symbol check. VersionChanged: a sum
// read found another symbol version than the loaded one, and its items were not answered.
enum class Requests { Succeeded, Failed, NotMade, VersionUnchecked, VersionChanged };

uint32_t ReadWorkWord(const DCB* pDcb, int nOffset)
{
    uint32_t dw;
    std::memcpy(&dw, pDcb->Data + nOffset, 4);
    return dw;
}

void WriteWorkWord(DCB* pDcb, int nOffset, uint32_t dw)
{
    std::memcpy(pDcb->Data + nOffset, &dw, 4);
}

void TraceRefusal(ADSCHANNEL* pChannel, const DCB* pDcb, int8_t nCmd, uint32_t dwError, const char* pszReason)
{
    Trace(pChannel, kTrcQueue | kTrcError, nullptr, 0,
          "DoSomeWork DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d (Reason: %s), UnitType: 0x%08x, UnitAddress: 0x%08x",
          unsigned(uintptr_t(pDcb)), nCmd, int(dwError), pszReason, unsigned(pDcb->UnitType),
          unsigned(pDcb->UnitAddress));
}

// The values an answered DCB counts for in the rate window: a bit is one, else its unit count.
uint32_t ValuesOf(const DCB* pDcb)
{
    if (UnitTypeCode(pDcb->UnitType) == kTagPlcBit)
        return 1;
    return pDcb->UnitCount > 0 ? uint32_t(pDcb->UnitCount) : 0;
}

// Takes the DCB off queueB and answers it; under the channel lock.
void AnswerQueued(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, int8_t nCmd, uint32_t dwError,
                  const char* pszReason)
{
    VkListRemove(&pUnit->queueB, pDcb);
    ForgetQueuedDcb(pChannel, pDcb);
    if (dwError == kErrNone) {
        Trace(pChannel, kTrcQueue, nullptr, 0,
              "DoSomeWork DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
              unsigned(uintptr_t(pDcb)), nCmd, 0, unsigned(pDcb->UnitType), unsigned(pDcb->UnitAddress));
        AddValueTally(pChannel, ValuesOf(pDcb));
    } else {
        TraceRefusal(pChannel, pDcb, nCmd, dwError, pszReason);
    }
    DoReply(pDcb, dwError);
}

// ---- the symbol check and the unit's state

void SetSymbolVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nVersion)
{
    Guard guard(pChannel->lock);
    pUnit->symbolVersion = nVersion;
}

bool LoadSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nVersion)
{
    if (pChannel->UseSymbolTableFileIfExisting == 1 &&
        GetAdsSymbolTableAndDataTypesFromFile(pChannel, pUnit, nVersion))
        return true;
    return GetAdsSymbolTableAndDataTypesFromPLC(pChannel, pUnit) != 0;
}

// Takes the symbol version just read and, when it changed or bForce is set, reads the device
// information and loads the tables. False when the check failed; the version is then -1.
bool ApplySymbolVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nVersion, bool bForce)
{
    int nOldVersion = pUnit->symbolVersion;
    {
        Guard guard(pChannel->lock);
        pUnit->symbolVersion = nVersion;
        pUnit->dwLastSymbolCheck = HostClock();
    }
    if (nVersion == -1)
        return false;
    if (nVersion == nOldVersion && !bForce)
        return true;
    if (!GetAdsDeviceInfo(pChannel, pUnit) || !LoadSymbolTables(pChannel, pUnit, nVersion)) {
        SetSymbolVersion(pChannel, pUnit, -1);
        return false;
    }
    return true;
}

bool CheckSymbolTable(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bForce)
{
    return ApplySymbolVersion(pChannel, pUnit, GetAdsSymbolTableVersion(pChannel, pUnit), bForce);
}

bool VersionGuarded(const ADSCHANNEL* pChannel, const ADSUNIT* pUnit)
{
    return pChannel->VerifySymbolVersion != 0 && pUnit->versionItemRefused == 0;
}

void GoOnline(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    Guard guard(pChannel->lock);
    if (pUnit->failed == 1 || pUnit->online == 0)
        Trace(pChannel, kTrcSocket, nullptr, 0, "Read Symbol Table ok -> Device %s is online",
              pUnit->szIoDeviceName);
    pUnit->failed = 0;
    pUnit->online = 1;
}

// A failed request: the unit is offline until its next call finds the symbol version known.
void MarkFailed(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    Guard guard(pChannel->lock);
    pUnit->failed = 1;
    pUnit->online = 0;
}

// A failed symbol check: offline until a later check succeeds.
void GoOffline(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    Guard guard(pChannel->lock);
    if (pUnit->failed == 0 || pUnit->online == 1)
        Trace(pChannel, kTrcSocket | kTrcError, nullptr, 0,
              "Could not read Symbol Table -> Device %s is offline", pUnit->szIoDeviceName);
    MarkFailed(pChannel, pUnit);
}

// ---- collecting the batch

struct Refusal {
    DCB* pDcb;
    int8_t nCmd;
    std::string strReason;
};

// Resolves one DCB and, when it is usable, adds it to the batch; else the reason it is refused.
// Under the channel lock.
std::string CollectDcb(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, int8_t nCmd, Batch& batch)
{
    pDcb->DriverError = kErrNone;
    COIDvsSymbol* pSymbol = FindOrCreateOIDvsSymbol(pChannel, pUnit, pDcb);
    if (!pSymbol)
        return "SymbolNameDoesNotExistInDBF";
    if (pSymbol->valid != 1)
        return std::string("SymbolNameDoesNotExist: ").append(pSymbol->szSymbolName);
    if (pSymbol->size > kMaxBatchSymbolSize)
        return "TooBigDataBlock";
    WriteWorkWord(pDcb, kDcbTagOffsetOffset, 0);
    WriteWorkWord(pDcb, kDcbTagSizeOffset, pSymbol->size);
    pSymbol->lastResult = 0;
    batch.nCmd = nCmd;
    if (nCmd == kCmdWrite) {
        if (!ConvertTagValue(pChannel, pUnit, pDcb, pSymbol, batch.abWrite, kConvertToPlc))
            return "WriteConversionFailed";
        batch.dwTagOffset = ReadWorkWord(pDcb, kDcbTagOffsetOffset);
        batch.dwTagSize = ReadWorkWord(pDcb, kDcbTagSizeOffset);
        // The write must stay inside the symbol and the converted bytes.
        if (batch.dwTagSize > pSymbol->size || batch.dwTagOffset > pSymbol->size - batch.dwTagSize)
            return "WriteConversionFailed";
    }
    pChannel->batchDcbs->push_back(pDcb);
    pChannel->batchSymbols->push_back(pSymbol);
    return std::string();
}

// Walks queueB under the channel lock: the first usable DCB decides the command; reads gather up
// to MaxReadsPerRequest, a write stands alone. Refused DCBs leave the list during the walk and
// are answered after it, in this same call.
void CollectBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, Batch& batch)
{
    std::vector<Refusal> aRefused;
    const uint32_t dwNow = HostClock();
    for (DCB* pDcb = VkListFirst(&pUnit->queueB); pDcb;) {
        DCB* pNext = VkListNext(pDcb);
        int8_t nCmd = QueuedDcbOf(pChannel, pDcb, dwNow).nCmd;
        if (batch.nCmd != 0 && nCmd != batch.nCmd) {
            pDcb = pNext;
            continue;
        }
        std::string strReason = CollectDcb(pChannel, pUnit, pDcb, nCmd, batch);
        if (!strReason.empty()) {
            VkListRemove(&pUnit->queueB, pDcb);
            ForgetQueuedDcb(pChannel, pDcb);
            aRefused.push_back(Refusal{pDcb, nCmd, std::move(strReason)});
        } else if (nCmd == kCmdWrite ||
                   int64_t(pChannel->batchDcbs->size()) >= int64_t(pChannel->MaxReadsPerRequest)) {
            break;
        }
        pDcb = pNext;
    }
    for (const Refusal& r : aRefused) {
        if (!StillToAnswer(r.pDcb))
            continue;
        TraceRefusal(pChannel, r.pDcb, r.nCmd, kErrPlcData, r.strReason.c_str());
        DoReply(r.pDcb, kErrPlcData);
    }
}

// ---- answering the batch

// Answers batch item nIndex unless the host cancelled it; under the channel lock.
void AnswerBatchItem(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nIndex, const uint8_t* pData,
                     int8_t nCmd, uint32_t dwResult)
{
    DCB* pDcb = (*pChannel->batchDcbs)[nIndex];
    COIDvsSymbol* pSymbol = (*pChannel->batchSymbols)[nIndex];
    (*pChannel->batchDcbs)[nIndex] = nullptr;
    if (!pDcb)
        return;
    pSymbol->lastResult = dwResult;
    const char* pszReason = nullptr;
    if (nCmd == kCmdRead) {
        if (dwResult != kAdsOk)
            pszReason = "SingleReadRequestFailed";
        else if (!pData)
            pszReason = "DataBufferIsMissing";
        else if (!ConvertTagValue(pChannel, pUnit, pDcb, pSymbol, const_cast<uint8_t*>(pData),
                                  kConvertFromPlc))
            pszReason = "ConversionFailed";
    } else if (dwResult != kAdsOk) {
        pszReason = "SingleWriteRequestFailed";
    }
    AnswerQueued(pChannel, pUnit, pDcb, nCmd, pszReason ? kErrPlcData : kErrNone, pszReason);
}

void TraceItemRequest(ADSCHANNEL* pChannel, uint32_t dwLevel, const char* pszKind,
                      const COIDvsSymbol* pSymbol, uint32_t dwOffset, uint32_t dwSize)
{
    Trace(pChannel, dwLevel, nullptr, 0, "DCB %s req '%.*s', Grp:%d, Offs:%d, OID:%08x, Type:%d, Size:%d",
          pszKind, int(pSymbol->szSymbolName.size()), pSymbol->szSymbolName.data(), int(pSymbol->group),
          int(dwOffset), unsigned(pSymbol->oid),
          int(pSymbol->dataType), int(dwSize));
}

Requests SingleRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    const COIDvsSymbol* pSymbol = (*pChannel->batchSymbols)[0];
    TraceItemRequest(pChannel, kTrcRead, "single read", pSymbol, pSymbol->offset, pSymbol->size);
    uint8_t abRead[kMaxBatchSymbolSize];
    bool bOk = AdsRead(pChannel, pUnit, pSymbol->group, pSymbol->offset, pSymbol->size, abRead) == kAdsOk;
    uint32_t dwResult = bOk ? kAdsOk : kItemFailed;
    Guard guard(pChannel->lock);
    AnswerBatchItem(pChannel, pUnit, 0, abRead, kCmdRead, dwResult);
    return bOk ? Requests::Succeeded : Requests::Failed;
}

Requests SingleWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const Batch& batch)
{
    {
        Guard guard(pChannel->lock);
        if (!(*pChannel->batchDcbs)[0])
            return Requests::NotMade; // cancelled since it was collected
    }
    const COIDvsSymbol* pSymbol = (*pChannel->batchSymbols)[0];
    uint32_t dwOffset = pSymbol->offset + batch.dwTagOffset;
    TraceItemRequest(pChannel, kTrcWrite, "single write", pSymbol, dwOffset, batch.dwTagSize);
    bool bOk = AdsWrite(pChannel, pUnit, pSymbol->group, dwOffset, batch.dwTagSize, batch.abWrite) == kAdsOk;
    uint32_t dwResult = bOk ? kAdsOk : kItemFailed;
    Guard guard(pChannel->lock);
    AnswerBatchItem(pChannel, pUnit, 0, nullptr, kCmdWrite, dwResult);
    return bOk ? Requests::Succeeded : Requests::Failed;
}

void PutWord(uint8_t* p, uint32_t dw)
{
    std::memcpy(p, &dw, 4);
}

void PutTableEntry(uint8_t* pEntry, uint32_t dwGroup, uint32_t dwOffset, uint32_t dwSize)
{
    PutWord(pEntry, dwGroup);
    PutWord(pEntry + 4, dwOffset);
    PutWord(pEntry + 8, dwSize);
}

uint32_t SumReadResult(const ADSCHANNEL* pChannel, size_t k)
{
    uint32_t dwResult;
    std::memcpy(&dwResult, pChannel->sumReadResponse + k * kSumReadResultBytes, 4);
    return dwResult;
}

// Items from nStart that fit one sum read: the response and the request table stay below
// kSumReadMax, the request frame within kAmsFrameMax. Fills the request table; with
// bVersionItem the symbol version follows the items, and room for it is kept from the start.
size_t CutSubBatch(ADSCHANNEL* pChannel, size_t nStart, bool bVersionItem, uint32_t& dwReadLength,
                   uint32_t& dwTableLength)
{
    const std::vector<COIDvsSymbol*>& aSymbols = *pChannel->batchSymbols;
    const uint32_t dwVersionTable = bVersionItem ? kSumReadItemBytes : 0;
    dwReadLength = bVersionItem ? kSumReadResultBytes + kSymbolVersionBytes : 0;
    dwTableLength = dwVersionTable;
    size_t n = nStart;
    for (; n < aSymbols.size(); ++n) {
        const COIDvsSymbol* pSymbol = aSymbols[n];
        if (dwReadLength + kSumReadResultBytes + pSymbol->size >= uint32_t(kSumReadMax) ||
            dwTableLength + kSumReadItemBytes >= uint32_t(kSumReadMax) ||
            kSumReadFrameHead + dwTableLength + kSumReadItemBytes > uint32_t(kAmsFrameMax))
            break;
        Trace(pChannel, kTrcRead, nullptr, 0,
              "DCB multiple read req %d '%.*s', Grp:%d, Offs:%d, OID:%08x, Type:%d, Size:%d", int(n),
              int(pSymbol->szSymbolName.size()), pSymbol->szSymbolName.data(), int(pSymbol->group),
              int(pSymbol->offset), unsigned(pSymbol->oid),
              int(pSymbol->dataType), int(pSymbol->size));
        PutTableEntry(pChannel->sumReadRequest + dwTableLength - dwVersionTable, pSymbol->group,
                      pSymbol->offset, pSymbol->size);
        dwReadLength += kSumReadResultBytes + pSymbol->size;
        dwTableLength += kSumReadItemBytes;
    }
    if (bVersionItem)
        PutTableEntry(pChannel->sumReadRequest + dwTableLength - dwVersionTable, kIgSymbolVersion, 0,
                      kSymbolVersionBytes);
    return n - nStart;
}

// The answer of one successful sum read: nResults result words (the version item's last),
// then each item's data in turn.
void AnswerSumRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nStart, size_t nCount, size_t nResults)
{
    Guard guard(pChannel->lock);
    const uint8_t* pData = pChannel->sumReadResponse + nResults * kSumReadResultBytes;
    for (size_t k = 0; k < nCount; ++k) {
        uint32_t dwSize = (*pChannel->batchSymbols)[nStart + k]->size;
        AnswerBatchItem(pChannel, pUnit, nStart + k, pData, kCmdRead, SumReadResult(pChannel, k));
        pData += dwSize;
    }
}

// The symbol version item of a sum read of nCount items (the version last, dwReadLength bytes
// in all): the version read, or -1 when the PLC refused the item; that turns the guard off for
// the unit, traced once.
int TakeVersionItem(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nCount, uint32_t dwReadLength)
{
    uint32_t dwResult = SumReadResult(pChannel, nCount);
    if (dwResult == kAdsOk)
        return pChannel->sumReadResponse[dwReadLength - kSymbolVersionBytes];
    Guard guard(pChannel->lock);
    pUnit->versionItemRefused = 1;
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
          "DoSomeWork: Device %s refused the symbol version in a sum read (0x%x), VerifySymbolVersion is off for it",
          pUnit->szIoDeviceName, unsigned(dwResult));
    return -1;
}

// Sub-batches in order until all are answered or one fails; the items after a failed one stay
// on queueB for a later call. A sub-batch read at another symbol version than the loaded one
// (nVersionSeen) is not answered, nor are the items after it.
Requests MultipleRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int& nVersionSeen)
{
    size_t nItems = pChannel->batchSymbols->size();
    for (size_t nStart = 0; nStart < nItems;) {
        bool bVersionItem = VersionGuarded(pChannel, pUnit);
        uint32_t dwReadLength, dwTableLength;
        size_t nCount = CutSubBatch(pChannel, nStart, bVersionItem, dwReadLength, dwTableLength);
        size_t nResults = nCount + (bVersionItem ? 1 : 0);
        uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgSumRead, uint32_t(nResults), dwReadLength,
                                         pChannel->sumReadResponse, dwTableLength, pChannel->sumReadRequest);
        if (dwResult != kAdsOk) {
            Guard guard(pChannel->lock);
            for (size_t k = 0; k < nCount; ++k)
                AnswerBatchItem(pChannel, pUnit, nStart + k, nullptr, kCmdRead, kItemFailed);
            return Requests::Failed;
        }
        if (bVersionItem) {
            int nVersion = TakeVersionItem(pChannel, pUnit, nCount, dwReadLength);
            if (nVersion >= 0 && nVersion != pUnit->symbolVersion) {
                Trace(pChannel, kTrcSymbols, nullptr, 0,
                      "DoSomeWork: Symbol version %d in a sum read, the tables are of %d: loading them again",
                      nVersion, int(pUnit->symbolVersion));
                nVersionSeen = nVersion;
                return Requests::VersionChanged;
            }
        }
        AnswerSumRead(pChannel, pUnit, nStart, nCount, nResults);
        nStart += nCount;
    }
    return Requests::Succeeded;
}

// One collected batch: its requests, made and answered, or why they were not.
Requests ServeCollected(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const Batch& batch, bool bVersionRead,
                        int& nVersionSeen)
{
    if (pChannel->batchDcbs->size() > 1)
        return MultipleRead(pChannel, pUnit, nVersionSeen);
    if (VersionGuarded(pChannel, pUnit) && !bVersionRead)
        return Requests::VersionUnchecked;
    return batch.nCmd == kCmdWrite ? SingleWrite(pChannel, pUnit, batch) : SingleRead(pChannel, pUnit);
}

// bVersionRead: this call has read the symbol version already.
void ServeBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bVersionRead)
{
    for (int nRound = 0; nRound < kBatchRounds; ++nRound) {
        Batch batch;
        {
            Guard guard(pChannel->lock);
            CollectBatch(pChannel, pUnit, batch);
        }
        if (pChannel->batchDcbs->empty())
            return;
        int nVersionSeen = -1;
        Requests outcome = ServeCollected(pChannel, pUnit, batch, bVersionRead, nVersionSeen);
        if (outcome == Requests::Succeeded)
            AddRequestTally(pChannel);
        else if (outcome == Requests::Failed)
            MarkFailed(pChannel, pUnit);
        {
            Guard guard(pChannel->lock);
            pChannel->batchDcbs->clear();
            pChannel->batchSymbols->clear();
        }
        if (outcome != Requests::VersionUnchecked && outcome != Requests::VersionChanged)
            return;
        // The DCBs stay queued; after the check (tables loaded again when the version changed,
        // which frees the resolved tags) they are collected afresh.
        bool bChecked = outcome == Requests::VersionChanged ? ApplySymbolVersion(pChannel, pUnit, nVersionSeen, false)
                                                            : CheckSymbolTable(pChannel, pUnit, false);
        bVersionRead = true;
        if (!bChecked) {
            GoOffline(pChannel, pUnit);
            return;
        }
    }
}

} // namespace

void DoSomeWork(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int bFirstCycle)
{
    bool bForce;
    int32_t nInterval;
    {
        // A reload the host asks for while this cycle runs is kept for the next one. A unit bound
        // since the connection's first cycle (its state not yet known) has no tables: it checks
        // at once rather than go online without them.
        Guard guard(pChannel->lock);
        bool bNotYetKnown = pUnit->online == 0 && pUnit->failed == 0;
        bForce = bFirstCycle != 0 || pUnit->reloadRequested != 0 || bNotYetKnown;
        pUnit->reloadRequested = 0;
        nInterval = VkListCount(&pUnit->queueB) > 0 ? pChannel->SymbolVersionCheckBusyInterval
                                                    : pChannel->SymbolVersionCheckIdleInterval;
    }
    bool bVersionRead = bForce || int64_t(HostElapsed(pUnit->dwLastSymbolCheck)) > int64_t(nInterval);
    if (bVersionRead && !CheckSymbolTable(pChannel, pUnit, bForce)) {
        GoOffline(pChannel, pUnit);
        return;
    }
    if (pUnit->symbolVersion == -1) {
        GoOffline(pChannel, pUnit);
        return;
    }
    GoOnline(pChannel, pUnit);
    ServeBatch(pChannel, pUnit, bVersionRead);
}

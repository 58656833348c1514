// DoSomeWork: one work cycle of a bound unit on the channel's connection thread. The symbol
// check, the unit's online state, and one batch of queueB: a single read, a single write, a
// multiple read cut into ADS sum reads, or with SumWrites several writes in ADS sum writes
// (requests/SumWrite.h). ADS requests are made without the channel lock; every list, batch and
// DCB change is made under it, held for a short step at a time (a few DCBs collected or
// answered), so that the host's AppendDCB never waits for a whole batch.
//
// The symbol check reads the layout identity (requests/LayoutGuard.h): the symbol version and,
// where the PLC publishes them, the online-change counter and the compile time, in one sum read
// (the version alone is one plain read); a change of any loads the tables again, and every load
// is checked against the identity read right after it. After a request that failed as when the
// connection goes, the next check compares the upload information too.
//
// VerifySymbolVersion closes the window between a PLC program change and the next check, in
// which values would be read at the old offsets: every read is a sum read that carries the
// guard's items after its own, so that no change can fall between the check and the value. A
// sub-batch whose guard items show another layout, or fail, is not answered: after a check (and a
// load when the layout changed) the batch is collected again (its tags resolved again) and read
// again. Writes go through variable handles (requests/GuardedWrite.h).
//
// No sum command carries more than kMaxSumItems sub-commands, the guard's items included; a
// MaxReadsPerRequest above that still sizes the batch, which is cut into several sum reads.
#include "requests/Requests.h"

#include "ads/AdsOperations.h"
#include "hostif/Reply.h"
#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"
#include "requests/ChannelBatch.h"
#include "requests/GuardedWrite.h"
#include "requests/LayoutGuard.h"
#include "project/ConfigModel.h"
#include "requests/SumWrite.h"
#include "stats/Statistics.h"
#include "symbols/Convert.h"
#include "symbols/SymbolUpload.h"
#include "symbols/TagResolve.h"
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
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
constexpr uint32_t kItemFailed = kAdsNoConnection; // a failed request, whatever the PLC said
// A batch is collected at most this often in one call: again after each check the guard asks
// for; then it waits for the next call.
constexpr int kBatchRounds = 3;
// Loads in one check: again from the PLC when the layout read after a load is not the tables'.
constexpr int kLoadTries = 3;
// DCBs looked at under one hold of the channel lock while a batch is collected: the host's
// AppendDCB waits for a step at most, never for a whole batch.
constexpr int kCollectStep = 32;
// Items of a sum read answered under one hold of the channel lock.
constexpr size_t kAnswerStep = 16;

// The batch of one call: which command it serves and, for writes, each one's converted value and
// the part of the symbol it covers (copied when the DCB is collected: a cancelled DCB's data block
// is the host's again). One write, or with SumWrites several, in queue order.
struct Batch {
    int8_t nCmd = 0; // 0: not yet decided
    uint32_t dwTagOffset = 0; // the last write collected
    uint32_t dwTagSize = 0;
    uint8_t abWrite[kMaxBatchSymbolSize];
    std::vector<SumWriteItem> writes; // their bytes: abWriteData from writeDataAt[n]
    std::vector<size_t> writeDataAt;
    std::vector<uint8_t> abWriteData;
};

// LayoutInDoubt: the guard's items failed, or a guarded write could not confirm the layout; a
// check comes before the next value. LayoutMoved: the guard's items show another layout than the
// tables'. The items of such a sum read are not answered.
enum class Requests { Succeeded, Failed, NotMade, LayoutInDoubt, LayoutMoved };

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
    if (dwError == kErrNone) {
        if (TraceMayPass(pChannel, kTrcQueue))
            Trace(pChannel, kTrcQueue, nullptr, 0,
                  "DoSomeWork DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
                  unsigned(uintptr_t(pDcb)), nCmd, 0, unsigned(pDcb->UnitType), unsigned(pDcb->UnitAddress));
        AddValueTally(pChannel, ValuesOf(pDcb));
    } else {
        TraceRefusal(pChannel, pDcb, nCmd, dwError, pszReason);
    }
    DoReply(pDcb, dwError);
}

// Before the unit's queue is walked again or its tables change, its answer in hand is given.
void GiveAnswerInHandOf(ADSCHANNEL* pChannel, const ADSUNIT* pUnit)
{
    if (pChannel->batch->held.pUnit == pUnit)
        GiveAnswerInHand(pChannel);
}

CollectedAhead* FindAhead(ADSCHANNEL* pChannel, const ADSUNIT* pUnit)
{
    for (CollectedAhead& ahead : pChannel->batch->ahead)
        if (ahead.pUnit == pUnit)
            return &ahead;
    return nullptr;
}

// The unit's reads collected ahead are dropped: its tables are about to change, or they were
// collected before a reconnect (the thread has answered them with error 23 since). Takes the lock.
void DiscardCollectedAhead(ADSCHANNEL* pChannel, const ADSUNIT* pUnit)
{
    Guard guard(pChannel->lock);
    if (CollectedAhead* pAhead = FindAhead(pChannel, pUnit)) {
        pAhead->Clear();
    }
}

// ---- the symbol check and the unit's state

void SetSymbolVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nVersion)
{
    Guard guard(pChannel->lock);
    pUnit->symbolVersion = nVersion;
}

// A request that failed as when the connection goes: the PLC behind it may have restarted with
// another program, so the next call compares the whole layout identity before it answers.
uint32_t NoteResult(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwResult)
{
    if (IsConnectionError(dwResult))
        GuardOf(pChannel, pUnit).bInDoubt = true;
    return dwResult;
}

bool Guarded(const ADSCHANNEL* pChannel)
{
    return pChannel->VerifySymbolVersion != 0;
}

bool LoadSymbolTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nVersion, bool bCacheAllowed)
{
    if (bCacheAllowed && pChannel->UseSymbolTableFileIfExisting == 1 &&
        GetAdsSymbolTableAndDataTypesFromFile(pChannel, pUnit, nVersion))
        return true;
    return GetAdsSymbolTableAndDataTypesFromPLC(pChannel, pUnit) != 0;
}

// Loads the tables for the layout id shows and reads the layout again right after: tables of
// another layout than that one (a change while they loaded, a cache file of another program of
// the same version) are loaded again from the PLC. False when that does not succeed; the
// version is then -1.
bool LoadTablesAt(ADSCHANNEL* pChannel, ADSUNIT* pUnit, LayoutIdentity id)
{
    GiveAnswerInHandOf(pChannel, pUnit);
    DiscardCollectedAhead(pChannel, pUnit);
    UnitGuard& unitGuard = GuardOf(pChannel, pUnit);
    if (Guarded(pChannel) && !id.bOnlineChanges && !id.bAppTimestamp)
        ReadAppInfoByName(pChannel, pUnit, id);
    for (int nTry = 0; nTry < kLoadTries; ++nTry) {
        ReleaseTagHandles(pChannel, pUnit);
        SetSymbolVersion(pChannel, pUnit, id.nVersion);
        if (!GetAdsDeviceInfo(pChannel, pUnit) || !LoadSymbolTables(pChannel, pUnit, id.nVersion, nTry == 0))
            break;
        TakeGuardItemsFromTables(pChannel, pUnit);
        LayoutIdentity after;
        if (NoteResult(pChannel, pUnit, ReadLayoutIdentity(pChannel, pUnit, true, after)) != kAdsOk)
            break;
        unitGuard.loaded = after;
        unitGuard.loaded.nVersion = id.nVersion;
        // A change while the tables loaded shows in the identity read after them, when the
        // table sizes stayed the same only there: the tables may be of the layout before it.
        const char* pszDifference = LayoutDifference(pUnit, unitGuard, after);
        if (!*pszDifference)
            pszDifference = IdentityChange(id, after);
        if (!*pszDifference) {
            unitGuard.bInDoubt = false;
            return true;
        }
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "DoSomeWork: Device %s: %s is not that of the tables just loaded: loading them again from the PLC",
              pUnit->szIoDeviceName, pszDifference);
        id = after;
    }
    SetSymbolVersion(pChannel, pUnit, -1);
    return false;
}

// The symbol check: reads the layout identity (with bUpload the upload information too) and
// loads the tables when it is not that of the loaded ones, or bForce. False when the check failed;
// the version is then -1.
bool CheckSymbolTable(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bForce, bool bUpload)
{
    UnitGuard& unitGuard = GuardOf(pChannel, pUnit);
    LayoutIdentity id;
    uint32_t dwResult = NoteResult(pChannel, pUnit, ReadLayoutIdentity(pChannel, pUnit, bUpload, id));
    {
        Guard guard(pChannel->lock);
        pUnit->dwLastSymbolCheck = HostClock();
    }
    if (dwResult != kAdsOk) {
        SetSymbolVersion(pChannel, pUnit, -1);
        return false;
    }
    const char* pszDifference = LayoutDifference(pUnit, unitGuard, id);
    if (!*pszDifference && !bForce) {
        unitGuard.bInDoubt = unitGuard.bInDoubt && !bUpload;
        return true;
    }
    if (*pszDifference && pUnit->symbolVersion != -1)
        Trace(pChannel, kTrcSymbols, nullptr, 0, "DoSomeWork: Device %s: %s changed: loading the tables again",
              pUnit->szIoDeviceName, pszDifference);
    return LoadTablesAt(pChannel, pUnit, id);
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

// True when the write covers bytes of a write already in the batch: it must not overtake it, and a
// sum write does not promise the order of its items.
bool OverlapsBatchWrite(const Batch& batch, const COIDvsSymbol* pSymbol, uint32_t dwTagOffset, uint32_t dwTagSize)
{
    const uint64_t qwStart = uint64_t(pSymbol->offset) + dwTagOffset, qwEnd = qwStart + dwTagSize;
    for (const SumWriteItem& w : batch.writes) {
        uint64_t qwOtherStart = uint64_t(w.pSymbol->offset) + w.dwTagOffset, qwOtherEnd = qwOtherStart + w.dwTagSize;
        if (w.pSymbol == pSymbol ||
            (w.pSymbol->group == pSymbol->group && qwStart < qwOtherEnd && qwOtherStart < qwEnd))
            return true;
    }
    return false;
}

// A write joins the batch's writes with its converted bytes.
void AddBatchWrite(Batch& batch, const COIDvsSymbol* pSymbol)
{
    SumWriteItem item;
    item.pSymbol = pSymbol;
    item.dwTagOffset = batch.dwTagOffset;
    item.dwTagSize = batch.dwTagSize;
    batch.writeDataAt.push_back(batch.abWriteData.size());
    batch.abWriteData.insert(batch.abWriteData.end(), batch.abWrite, batch.abWrite + batch.dwTagSize);
    batch.writes.push_back(item);
}

// Resolves one DCB's tag for a batch, the part reads and writes share: the reason the collect
// refuses it, or empty. Under the channel lock.
std::string ResolveForBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, COIDvsSymbol*& pSymbol)
{
    pDcb->DriverError = kErrNone;
    pSymbol = FindOrCreateOIDvsSymbol(pChannel, pUnit, pDcb);
    if (!pSymbol)
        return "SymbolNameDoesNotExistInDBF";
    if (pSymbol->valid != 1)
        return std::string("SymbolNameDoesNotExist: ").append(pSymbol->szSymbolName);
    if (pSymbol->size > kMaxBatchSymbolSize)
        return "TooBigDataBlock";
    WriteWorkWord(pDcb, kDcbTagOffsetOffset, 0);
    WriteWorkWord(pDcb, kDcbTagSizeOffset, pSymbol->size);
    pSymbol->lastResult = 0;
    return std::string();
}

// Resolves one DCB and, when it is usable, adds it to the batch; else the reason it is refused.
// bOverlaps: a write that must wait for a write already in the batch (it stays queued). Under the
// channel lock.
std::string CollectDcb(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, int8_t nCmd, Batch& batch, bool& bOverlaps)
{
    COIDvsSymbol* pSymbol = nullptr;
    std::string strReason = ResolveForBatch(pChannel, pUnit, pDcb, pSymbol);
    if (!strReason.empty())
        return strReason;
    batch.nCmd = nCmd;
    if (nCmd == kCmdWrite) {
        if (!ConvertTagValue(pChannel, pUnit, pDcb, pSymbol, batch.abWrite, kConvertToPlc))
            return "WriteConversionFailed";
        batch.dwTagOffset = ReadWorkWord(pDcb, kDcbTagOffsetOffset);
        batch.dwTagSize = ReadWorkWord(pDcb, kDcbTagSizeOffset);
        // The write must stay inside the symbol and the converted bytes.
        if (batch.dwTagSize > pSymbol->size || batch.dwTagOffset > pSymbol->size - batch.dwTagSize)
            return "WriteConversionFailed";
        bOverlaps = OverlapsBatchWrite(batch, pSymbol, batch.dwTagOffset, batch.dwTagSize);
        if (bOverlaps)
            return std::string();
        AddBatchWrite(batch, pSymbol);
    }
    pChannel->batch->dcbs.push_back(pDcb);
    pChannel->batch->symbols.push_back(pSymbol);
    return std::string();
}

// The command a queueB DCB was queued with, from the DCB itself: only reads and writes join
// queueB, and the host writes 7 into Cmd before it cancels a DCB, so any other value is a DCB on
// its way out, left to its cancel. Read atomically: the host's thread may be writing it.
int8_t QueuedCommand(DCB* pDcb)
{
    return pDcb->CmdRef().load(std::memory_order_relaxed);
}

bool BatchIsFull(const ADSCHANNEL* pChannel, const Batch& batch)
{
    int64_t nCount = int64_t(pChannel->batch->dcbs.size());
    if (batch.nCmd == kCmdWrite)
        return pChannel->SumWrites == 0 || nCount >= int64_t(pChannel->MaxWritesPerRequest);
    return nCount >= int64_t(pChannel->MaxReadsPerRequest);
}

// Under the lock: the reads collected ahead for the unit become the batch's first items, when
// their tags are of the unit's current tables and the last of them is still queued (a cancel
// empties its entry); else the collect begins afresh. The DCB the walk goes on from, or null when
// the batch is full.
DCB* TakeCollectedAhead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, Batch& batch)
{
    CollectedAhead* pAhead = FindAhead(pChannel, pUnit);
    if (!pAhead || pAhead->dcbs.empty())
        return VkListFirst(&pUnit->queueB);
    ChannelBatch& collected = *pChannel->batch;
    const bool bUsable = pAhead->pConfigured == pUnit->configuredUnit && pAhead->dcbs.back();
    if (bUsable) {
        collected.dcbs.swap(pAhead->dcbs);
        collected.symbols.swap(pAhead->symbols);
        batch.nCmd = kCmdRead;
    }
    pAhead->Clear();
    if (!bUsable)
        return VkListFirst(&pUnit->queueB);
    return BatchIsFull(pChannel, batch) ? nullptr : VkListNext(collected.dcbs.back());
}

// Walks queueB: the first usable DCB decides the command; reads gather up to MaxReadsPerRequest;
// a write stands alone, or with SumWrites the writes gather up to MaxWritesPerRequest, in queue
// order, until one would overtake a write of the same bytes. The channel lock is held for
// kCollectStep DCBs at a time; the walk goes on after the DCB collected last unless a cancel took
// it meanwhile (the batch then ends there). Refused DCBs leave the list during the walk and are
// answered after it, in this same call. The reads collected ahead in the pause begin the batch.
void CollectBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, Batch& batch)
{
    GiveAnswerInHandOf(pChannel, pUnit);
    std::vector<Refusal> aRefused;
    std::unique_lock<std::recursive_mutex> lock(pChannel->lock);
    int nLooked = 0;
    for (DCB* pDcb = TakeCollectedAhead(pChannel, pUnit, batch); pDcb;) {
        DCB* pNext = VkListNext(pDcb);
        int8_t nCmd = QueuedCommand(pDcb);
        if ((nCmd != kCmdRead && nCmd != kCmdWrite) || (batch.nCmd != 0 && nCmd != batch.nCmd)) {
            pDcb = pNext;
            continue;
        }
        bool bOverlaps = false;
        std::string strReason = CollectDcb(pChannel, pUnit, pDcb, nCmd, batch, bOverlaps);
        if (bOverlaps)
            break;
        if (!strReason.empty()) {
            VkListRemove(&pUnit->queueB, pDcb);
            aRefused.push_back(Refusal{pDcb, nCmd, std::move(strReason)});
        } else if (BatchIsFull(pChannel, batch)) {
            break;
        } else if (++nLooked % kCollectStep == 0) {
            lock.unlock();
            lock.lock();
            if (!pChannel->batch->dcbs.back())
                break;
            pNext = VkListNext(pDcb);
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

// Answers the item of rEntry unless the host cancelled it (the entry is then empty) and empties
// the entry; under the channel lock.
void AnswerItem(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB*& rEntry, COIDvsSymbol* pSymbol, const uint8_t* pData,
                int8_t nCmd, uint32_t dwResult)
{
    DCB* pDcb = rEntry;
    rEntry = nullptr;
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

void AnswerBatchItem(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nIndex, const uint8_t* pData, int8_t nCmd,
                     uint32_t dwResult)
{
    ChannelBatch& batch = *pChannel->batch;
    AnswerItem(pChannel, pUnit, batch.dcbs[nIndex], batch.symbols[nIndex], pData, nCmd, dwResult);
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
    const COIDvsSymbol* pSymbol = pChannel->batch->symbols[0];
    TraceItemRequest(pChannel, kTrcRead, "single read", pSymbol, pSymbol->offset, pSymbol->size);
    uint8_t abRead[kMaxBatchSymbolSize];
    bool bOk = NoteResult(pChannel, pUnit, AdsRead(pChannel, pUnit, pSymbol->group, pSymbol->offset, pSymbol->size,
                                                   abRead)) == kAdsOk;
    uint32_t dwResult = bOk ? kAdsOk : kItemFailed;
    Guard guard(pChannel->lock);
    AnswerBatchItem(pChannel, pUnit, 0, abRead, kCmdRead, dwResult);
    return bOk ? Requests::Succeeded : Requests::Failed;
}

Requests SingleWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const Batch& batch)
{
    {
        Guard guard(pChannel->lock);
        if (!pChannel->batch->dcbs[0])
            return Requests::NotMade; // cancelled since it was collected
    }
    const COIDvsSymbol* pSymbol = pChannel->batch->symbols[0];
    uint32_t dwOffset = pSymbol->offset + batch.dwTagOffset;
    TraceItemRequest(pChannel, kTrcWrite, "single write", pSymbol, dwOffset, batch.dwTagSize);
    WriteOutcome outcome;
    if (Guarded(pChannel))
        outcome = WriteGuarded(pChannel, pUnit, pSymbol, batch.dwTagOffset, batch.dwTagSize, batch.abWrite);
    else
        outcome.dwResult = AdsWrite(pChannel, pUnit, pSymbol->group, dwOffset, batch.dwTagSize, batch.abWrite);
    bool bOk = NoteResult(pChannel, pUnit, outcome.dwResult) == kAdsOk;
    if (outcome.bNotMade)
        return Requests::LayoutInDoubt; // the DCB stays queued and is collected again
    {
        Guard guard(pChannel->lock);
        AnswerBatchItem(pChannel, pUnit, 0, nullptr, kCmdWrite, bOk ? kAdsOk : kItemFailed);
    }
    if (outcome.bLayoutInDoubt)
        return Requests::LayoutInDoubt;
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

uint32_t ResultWord(const uint8_t* pResults, size_t k)
{
    uint32_t dwResult;
    std::memcpy(&dwResult, pResults + k * kSumReadResultBytes, 4);
    return dwResult;
}

// One sum read's share of the batch: its items and the guard's after them.
struct SubBatch {
    size_t nCount = 0;          // the batch's items
    uint32_t dwGuardItems = 0;  // the guard's, after them
    uint32_t dwItemData = 0;    // response bytes of the batch's items' data
    uint32_t dwReadLength = 0;
    uint32_t dwTableLength = 0;
};

// Items from nStart that fit one sum read: at most kMaxSumItems sub-commands with the guard's,
// the response and the request table below kSumReadMax, the request frame within kAmsFrameMax.
// Fills the request table, the guard's items last (room for them is kept from the start).
SubBatch CutSubBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nStart, bool bGuarded)
{
    const std::vector<COIDvsSymbol*>& aSymbols = pChannel->batch->symbols;
    SubBatch sub;
    uint8_t abGuard[kGuardItemKinds * kSumReadItemBytes];
    uint32_t dwGuardTable = 0;
    if (bGuarded) {
        const UnitGuard& unitGuard = GuardOf(pChannel, pUnit);
        dwGuardTable = PutGuardItems(unitGuard, abGuard, sub.dwGuardItems);
        sub.dwReadLength = GuardResponseBytes(unitGuard);
    }
    sub.dwTableLength = dwGuardTable;
    const size_t nMaxItems = kMaxSumItems - sub.dwGuardItems;
    for (size_t n = nStart; n < aSymbols.size() && sub.nCount < nMaxItems; ++n) {
        const COIDvsSymbol* pSymbol = aSymbols[n];
        if (sub.dwReadLength + kSumReadResultBytes + pSymbol->size >= uint32_t(kSumReadMax) ||
            sub.dwTableLength + kSumReadItemBytes >= uint32_t(kSumReadMax) ||
            kSumReadFrameHead + sub.dwTableLength + kSumReadItemBytes > uint32_t(kAmsFrameMax))
            break;
        if (TraceMayPass(pChannel, kTrcRead))
            Trace(pChannel, kTrcRead, nullptr, 0,
                  "DCB multiple read req %d '%.*s', Grp:%d, Offs:%d, OID:%08x, Type:%d, Size:%d", int(n),
                  int(pSymbol->szSymbolName.size()), pSymbol->szSymbolName.data(), int(pSymbol->group),
                  int(pSymbol->offset), unsigned(pSymbol->oid),
                  int(pSymbol->dataType), int(pSymbol->size));
        PutTableEntry(pChannel->sumReadRequest + sub.dwTableLength - dwGuardTable, pSymbol->group,
                      pSymbol->offset, pSymbol->size);
        sub.dwReadLength += kSumReadResultBytes + pSymbol->size;
        sub.dwItemData += pSymbol->size;
        sub.dwTableLength += kSumReadItemBytes;
        ++sub.nCount;
    }
    std::memcpy(pChannel->sumReadRequest + sub.dwTableLength - dwGuardTable, abGuard, dwGuardTable);
    return sub;
}

// Answers the items of an answered sum read from their result words and their data, each item's
// in turn, a step at a time under the lock: the host's AppendDCB never waits for a whole answer.
void AnswerSumReadItems(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB** ppEntries, COIDvsSymbol* const* ppSymbols,
                        size_t nCount, const uint8_t* pResults, const uint8_t* pData)
{
    for (size_t k = 0; k < nCount;) {
        Guard guard(pChannel->lock);
        for (const size_t kEnd = std::min(nCount, k + kAnswerStep); k < kEnd; ++k) {
            AnswerItem(pChannel, pUnit, ppEntries[k], ppSymbols[k], pData, kCmdRead, ResultWord(pResults, k));
            pData += ppSymbols[k]->size;
        }
    }
}

// The answer of one successful sum read: the result words (the guard's last), then each item's
// data in turn. On TCP its items are taken in hand, to be answered while the next request is on
// its way (or at the start of the pause); the library's requests block, so there they are
// answered now.
void AnswerSumRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, size_t nStart, const SubBatch& sub)
{
    ChannelBatch& batch = *pChannel->batch;
    const uint8_t* pResults = pChannel->sumReadResponse;
    const uint8_t* pData = pResults + (sub.nCount + sub.dwGuardItems) * kSumReadResultBytes;
    if (!pChannel->tcp) {
        AnswerSumReadItems(pChannel, pUnit, &batch.dcbs[nStart], &batch.symbols[nStart], sub.nCount, pResults, pData);
        return;
    }
    GiveAnswerInHand(pChannel); // this request's send gave it, unless no pending work is set up
    AnswerInHand& held = batch.held;
    held.results.assign(pResults, pResults + sub.nCount * kSumReadResultBytes);
    held.data.assign(pData, pData + sub.dwItemData);
    Guard guard(pChannel->lock);
    const auto itDcb = batch.dcbs.begin() + std::ptrdiff_t(nStart);
    held.dcbs.assign(itDcb, itDcb + std::ptrdiff_t(sub.nCount));
    std::fill(itDcb, itDcb + std::ptrdiff_t(sub.nCount), nullptr); // a cancel finds them in hand only
    const auto itSymbol = batch.symbols.begin() + std::ptrdiff_t(nStart);
    held.symbols.assign(itSymbol, itSymbol + std::ptrdiff_t(sub.nCount));
    held.pUnit = pUnit;
}

// Whether the guard's items of an answered sum read let its values be answered.
Requests JudgeSubBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const SubBatch& sub)
{
    const uint8_t* pResults = pChannel->sumReadResponse + sub.nCount * kSumReadResultBytes;
    const uint8_t* pData =
        pChannel->sumReadResponse + (sub.nCount + sub.dwGuardItems) * kSumReadResultBytes + sub.dwItemData;
    int nFailedKind = kGuardVersion;
    uint32_t dwVerdict = JudgeGuardItems(pChannel, pUnit, pResults, kSumReadResultBytes, pData, &nFailedKind);
    if (dwVerdict == kAdsOk) {
        NoteItemsAnswered(GuardOf(pChannel, pUnit));
        return Requests::Succeeded;
    }
    if (dwVerdict == kLayoutMoved) {
        Trace(pChannel, kTrcSymbols, nullptr, 0,
              "DoSomeWork: Device %s: a sum read shows another layout than the tables': its %d values are read again after a check",
              pUnit->szIoDeviceName, int(sub.nCount));
        return Requests::LayoutMoved;
    }
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
          "DoSomeWork: Device %s: the guard's items failed in a sum read (0x%x): its %d values are read again after a check",
          pUnit->szIoDeviceName, unsigned(dwVerdict), int(sub.nCount));
    CountRefusal(pChannel, pUnit, nFailedKind, dwVerdict);
    return Requests::LayoutInDoubt;
}

// Sub-batches in order until all are answered or one fails; the items after a failed one stay
// on queueB for a later call. A guarded sub-batch whose guard does not confirm the loaded
// layout is not answered, nor are the items after it.
Requests MultipleRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    const bool bGuarded = Guarded(pChannel);
    size_t nItems = pChannel->batch->symbols.size();
    for (size_t nStart = 0; nStart < nItems;) {
        SubBatch sub = CutSubBatch(pChannel, pUnit, nStart, bGuarded);
        uint32_t dwResult = NoteResult(pChannel, pUnit,
                                       AdsReadWrite(pChannel, pUnit, kIgSumRead, uint32_t(sub.nCount + sub.dwGuardItems),
                                                    sub.dwReadLength, pChannel->sumReadResponse, sub.dwTableLength,
                                                    pChannel->sumReadRequest));
        if (dwResult != kAdsOk) {
            for (size_t k = 0; k < sub.nCount; ++k) {
                Guard guard(pChannel->lock);
                AnswerBatchItem(pChannel, pUnit, nStart + k, nullptr, kCmdRead, kItemFailed);
            }
            return Requests::Failed;
        }
        if (bGuarded) {
            Requests verdict = JudgeSubBatch(pChannel, pUnit, sub);
            if (verdict != Requests::Succeeded)
                return verdict;
        }
        AnswerSumRead(pChannel, pUnit, nStart, sub);
        nStart += sub.nCount;
    }
    return Requests::Succeeded;
}

// The writes of a batch of several, as sum writes; each DCB is answered with its own item's
// result, one at a time under the lock. Writes cancelled since they were collected are not made;
// those after a failed sum write stay queued for a later call.
Requests SumWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const Batch& batch)
{
    std::vector<SumWriteItem> items;
    std::vector<size_t> indexes;
    {
        Guard guard(pChannel->lock);
        for (size_t n = 0; n < batch.writes.size(); ++n) {
            if (!pChannel->batch->dcbs[n])
                continue;
            SumWriteItem item = batch.writes[n];
            item.pData = batch.abWriteData.data() + batch.writeDataAt[n];
            items.push_back(item);
            indexes.push_back(n);
        }
    }
    if (items.empty())
        return Requests::NotMade;
    SumWriteOutcome outcome = WriteInSums(pChannel, pUnit, items);
    NoteResult(pChannel, pUnit, outcome.dwResult);
    for (size_t k = 0; k < items.size(); ++k) {
        uint32_t dwResult = items[k].dwResult;
        if (dwResult == kSumItemNotSent)
            continue;
        if (dwResult != kAdsOk)
            Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0, "DoSomeWork: the write of '%.*s' failed (0x%x)",
                  int(items[k].pSymbol->szSymbolName.size()), items[k].pSymbol->szSymbolName.data(), unsigned(dwResult));
        Guard guard(pChannel->lock);
        AnswerBatchItem(pChannel, pUnit, indexes[k], nullptr, kCmdWrite, dwResult == kAdsOk ? kAdsOk : kItemFailed);
    }
    if (outcome.bLayoutInDoubt)
        return Requests::LayoutInDoubt;
    return outcome.dwResult == kAdsOk ? Requests::Succeeded : Requests::Failed;
}

// One collected batch: its requests, made and answered, or why they were not. With the guard a
// single read is a sum read too, so that its check travels with it.
Requests ServeCollected(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const Batch& batch)
{
    if (batch.nCmd == kCmdWrite)
        return batch.writes.size() > 1 ? SumWrite(pChannel, pUnit, batch) : SingleWrite(pChannel, pUnit, batch);
    if (pChannel->batch->dcbs.size() > 1 || Guarded(pChannel))
        return MultipleRead(pChannel, pUnit);
    return SingleRead(pChannel, pUnit);
}

void ServeBatch(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    for (int nRound = 0; nRound < kBatchRounds; ++nRound) {
        Batch batch;
        CollectBatch(pChannel, pUnit, batch); // takes the lock step by step
        if (pChannel->batch->dcbs.empty())
            return;
        Requests outcome = ServeCollected(pChannel, pUnit, batch);
        if (outcome == Requests::Succeeded)
            AddRequestTally(pChannel);
        else if (outcome == Requests::Failed)
            MarkFailed(pChannel, pUnit);
        {
            Guard guard(pChannel->lock);
            pChannel->batch->Clear();
        }
        if (outcome != Requests::LayoutInDoubt && outcome != Requests::LayoutMoved)
            return;
        // The DCBs not answered stay queued; after the check (tables loaded again when the layout
        // changed, which frees the resolved tags) they are collected afresh.
        if (!CheckSymbolTable(pChannel, pUnit, false, false)) {
            GoOffline(pChannel, pUnit);
            return;
        }
    }
}

// The DCB still on the unit's queueB, or null once it has left it (a cancel, a time-out).
DCB* StillQueued(ADSUNIT* pUnit, DCB* pDcb)
{
    for (DCB* p = VkListFirst(&pUnit->queueB); p; p = VkListNext(p))
        if (p == pDcb)
            return p;
    return nullptr;
}

// The tags are resolved as the collect would resolve them (the same tables: a load in the next
// cycle frees them all), only sooner. It stops at the first DCB whose tag was resolved already
// or cannot be: while the host polls resolved tags this costs one lookup a pass. The lock is held
// for kCollectStep DCBs at a time, as in the collect.
void ResolveAhead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, CUnit* pConfigured)
{
    std::unique_lock<std::recursive_mutex> lock(pChannel->lock);
    const int64_t nLimit = std::max<int64_t>(1, pChannel->MaxReadsPerRequest);
    int64_t nResolved = 0;
    for (DCB* pDcb = VkListFirst(&pUnit->queueB); pDcb && nResolved < nLimit;) {
        int8_t nCmd = QueuedCommand(pDcb);
        if (nCmd == kCmdRead || nCmd == kCmdWrite) {
            size_t nBefore = pConfigured->m_aOIDvsSymbols.size();
            FindOrCreateOIDvsSymbol(pChannel, pUnit, pDcb);
            if (pConfigured->m_aOIDvsSymbols.size() == nBefore)
                return;
            if (++nResolved % kCollectStep == 0) {
                lock.unlock();
                lock.lock();
                if (pUnit->configuredUnit != pConfigured || !(pDcb = StillQueued(pUnit, pDcb)))
                    return;
            }
        }
        pDcb = VkListNext(pDcb);
    }
}

} // namespace

// The reads are collected as the collect would take them (the same tables: a load drops them),
// only sooner; the walk ends at a DCB the collect would refuse, which it then meets itself.
// Writes between them are passed over, as a batch of reads does. The lock is held for
// kCollectStep DCBs at a time; a cancel of the last one collected ends the walk and drops them.
void CollectAhead(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    std::unique_lock<std::recursive_mutex> lock(pChannel->lock);
    CollectedAhead* pAhead = FindAhead(pChannel, pUnit);
    if (!pAhead)
        pAhead = &pChannel->batch->ahead.emplace_back();
    CollectedAhead& ahead = *pAhead;
    ahead.pUnit = pUnit;
    ahead.Clear();
    CUnit* pConfigured = pUnit->configuredUnit;
    if (pUnit->online == 0 || !pUnit->symbolIndex || !pConfigured)
        return;
    ahead.pConfigured = pConfigured;
    const size_t nLimit = size_t(std::max<int64_t>(1, pChannel->MaxReadsPerRequest));
    for (DCB* pDcb = VkListFirst(&pUnit->queueB); pDcb && ahead.dcbs.size() < nLimit; pDcb = VkListNext(pDcb)) {
        const int8_t nCmd = QueuedCommand(pDcb);
        if (nCmd == kCmdWrite && ahead.dcbs.empty()) {
            ResolveAhead(pChannel, pUnit, pConfigured); // the next batch is this write's
            return;
        }
        if (nCmd != kCmdRead)
            continue;
        COIDvsSymbol* pSymbol = nullptr;
        if (!ResolveForBatch(pChannel, pUnit, pDcb, pSymbol).empty())
            return;
        ahead.dcbs.push_back(pDcb);
        ahead.symbols.push_back(pSymbol);
        if (ahead.dcbs.size() % kCollectStep == 0) {
            lock.unlock();
            lock.lock();
            if (pUnit->configuredUnit != pConfigured || !ahead.dcbs.back()) {
                ahead.Clear();
                return;
            }
        }
    }
}

void GiveAnswerInHand(ADSCHANNEL* pChannel)
{
    if (!pChannel->batch || !pChannel->batch->held.pUnit)
        return;
    AnswerInHand& held = pChannel->batch->held;
    AnswerSumReadItems(pChannel, held.pUnit, held.dcbs.data(), held.symbols.data(), held.dcbs.size(),
                       held.results.data(), held.data.data());
    Guard guard(pChannel->lock);
    held.pUnit = nullptr;
    held.Clear();
}

void DoSomeWork(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int bFirstCycle)
{
    if (bFirstCycle)
        DiscardCollectedAhead(pChannel, pUnit);
    bool bForce, bQueued;
    int32_t nInterval;
    {
        // A reload the host asks for while this cycle runs is kept for the next one. A unit bound
        // since the connection's first cycle (its state not yet known) has no tables: it checks
        // at once rather than go online without them.
        Guard guard(pChannel->lock);
        bool bNotYetKnown = pUnit->online == 0 && pUnit->failed == 0;
        bForce = bFirstCycle != 0 || pUnit->reloadRequested != 0 || bNotYetKnown;
        pUnit->reloadRequested = 0;
        bQueued = VkListCount(&pUnit->queueB) > 0;
        nInterval = bQueued ? pChannel->SymbolVersionCheckBusyInterval : pChannel->SymbolVersionCheckIdleInterval;
    }
    // A possible reconnect is checked like a new connection, with the whole layout identity, and
    // tries the items the PLC refused before again. A unit without tables checks at its interval
    // as before: the load that follows compares the identity anyway.
    UnitGuard& unitGuard = GuardOf(pChannel, pUnit);
    const bool bInDoubt = unitGuard.bInDoubt && pUnit->symbolVersion != -1;
    if (bFirstCycle || bInDoubt)
        ForgiveRefusals(unitGuard);
    bool bCheck = bForce || bInDoubt || int64_t(HostElapsed(pUnit->dwLastSymbolCheck)) > int64_t(nInterval);
    if (bCheck && !CheckSymbolTable(pChannel, pUnit, bForce, bInDoubt)) {
        GoOffline(pChannel, pUnit);
        return;
    }
    if (pUnit->symbolVersion == -1) {
        GoOffline(pChannel, pUnit);
        return;
    }
    GoOnline(pChannel, pUnit);
    ServeBatch(pChannel, pUnit);
    const SymbolTableLoad* pLoad = LoadedTables(pUnit);
    if (pLoad && pLoad->bCacheFilePending)
        GiveAnswerInHandOf(pChannel, pUnit);
    bool bIdle;
    {
        Guard guard(pChannel->lock);
        bIdle = VkListCount(&pUnit->queueB) == 0;
    }
    // A new upload's cache file waits until the reads queued for the tables are answered.
    StorePendingSymbolTableFile(pChannel, pUnit, bQueued, bIdle);
}

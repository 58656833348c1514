// RequestTimer: the host timer of a channel. Serves every bound unit's queueA (unit checks and
// special tags, answered from the unit record), ends what waited too long, and drives the
// statistics clocks.
#include "requests/Requests.h"

#include "hostif/Reply.h"
#include "hostif/HostServices.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "requests/QueuedDcbs.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Raw types the special tags accept; a DCB with another one is answered kErrBadSpecialType.
enum : int8_t { kRawDigital = 0, kRawInt32 = 4, kRawString = 7 };

// The defaults mean done without error, so Outcome{} is a success. Outcome{false} leaves the DCB
// queued for the next timer run. pszReason is only a pointer, read when the answer is traced after
// the walk, so it must outlive that: pass literals.
struct Outcome {
    bool bDone = true;
    uint32_t dwError = kErrNone;
    const char* pszReason = "";
};

Outcome Fail(uint32_t dwError, const char* pszReason)
{
    return Outcome{true, dwError, pszReason};
}

// InitUnit and CheckUnit wait until the unit's first work cycle has made its state known.
Outcome ServeUnitCheck(ADSCHANNEL* pChannel, const ADSUNIT* pUnit)
{
    if (pChannel->connectionLost.load() == 1)
        return Fail(kErrConnectionLost, "ConnectionFailed");
    // Tested before online because MarkFailed sets failed to 1 and online to 0 together; the other
    // way round, a check of a failed unit would wait for its time-out instead of being answered.
    if (pUnit->failed == 1)
        return Fail(kErrConnectionLost, "RequestHasFailed");
    if (pUnit->online == 0)
        return Outcome{false};
    return Outcome{};
}

void StoreWord(DCB* pDcb, uint32_t dwValue)
{
    std::memcpy(pDcb->Data, &dwValue, sizeof dwValue);
}

// The text and its zero at the start of the value area; nMax bounds a text without a zero.
void StoreText(DCB* pDcb, const char* pszText, size_t nMax)
{
    // The caller passes the array size less one as nMax, so a name that fills its array without a
    // zero is cut by one byte and still ends in a zero at Data[nMax].
    const void* pEnd = std::memchr(pszText, 0, nMax);
    size_t nLength = pEnd ? size_t(static_cast<const char*>(pEnd) - pszText) : nMax;
    std::memcpy(pDcb->Data, pszText, nLength);
    pDcb->Data[nLength] = 0;
}

void StoreVersionText(DCB* pDcb, uint32_t dwAdsVersion)
{
    // The low byte comes first, then the second byte, then the high word: 0x0BB80203 gives "v3.2.0
    // (Build 3000)". The bound cuts the text, its zero included, before kDcbQueuedAtOffset.
    std::snprintf(reinterpret_cast<char*>(pDcb->Data), kDcbQueuedAtOffset, "v%d.%d.0 (Build %d)",
                  int(dwAdsVersion & 0xFF), int((dwAdsVersion >> 8) & 0xFF), int(dwAdsVersion >> 16));
}

// A 32-bit figure of the unit record, for a raw type 4 read.
Outcome ServeCountRead(DCB* pDcb, uint32_t dwValue, const char* pszBadType)
{
    if (pDcb->RawType != kRawInt32)
        return Fail(kErrBadSpecialType, pszBadType);
    StoreWord(pDcb, dwValue);
    return Outcome{};
}

Outcome ServeSpecialRead(ADSUNIT* pUnit, DCB* pDcb)
{
    // The low 22 bits play no part in the choice: 0x12000005 is masked to 0x12000000 and served as
    // kTagSymbolCount.
    switch (UnitTypeCode(pDcb->UnitType)) {
    case kTagDeviceVersion:
        if (pDcb->RawType != kRawString)
            return Fail(kErrBadSpecialType, "DeviceVersionBadDataType");
        StoreVersionText(pDcb, pUnit->adsVersion);
        return Outcome{};
    case kTagDeviceName:
        if (pDcb->RawType != kRawString)
            return Fail(kErrBadSpecialType, "DeviceNameBadDataType");
        StoreText(pDcb, pUnit->szDeviceName, sizeof pUnit->szDeviceName - 1);
        return Outcome{};
    case kTagSymbolCount: return ServeCountRead(pDcb, pUnit->symbolCount, "SymbolCountBadDataType");
    case kTagSymbolSize: return ServeCountRead(pDcb, pUnit->symbolSize, "SymbolSizeBadDataType");
    case kTagDataTypeCount: return ServeCountRead(pDcb, pUnit->dataTypeCount, "DataTypeCountBadDataType");
    case kTagDataTypeSize: return ServeCountRead(pDcb, pUnit->dataTypeSize, "DataTypeSizeBadDataType");
    case kTagSymbolReload:
        if (pDcb->RawType != kRawDigital)
            return Fail(kErrBadSpecialType, "SymbolReloadBadDataType");
        // Reads 1 only until the unit's next work cycle, which clears the flag as it takes the
        // request up, before the tables are loaded.
        pDcb->Data[0] = pUnit->reloadRequested ? 1 : 0;
        return Outcome{};
    default:
        return Fail(kErrNotSupported, "");
    }
}

Outcome ServeSpecialWrite(ADSUNIT* pUnit, DCB* pDcb)
{
    if (UnitTypeCode(pDcb->UnitType) != kTagSymbolReload)
        return Fail(kErrNotSupported, "");
    if (pDcb->RawType != kRawDigital)
        return Fail(kErrBadSpecialType, "SymbolReloadBadDataType");
    // Only leaves the request for DoSomeWork, which takes it under the same channel lock and
    // forces a load. The write is answered without waiting for that load, and a 0 withdraws a
    // request not yet taken.
    pUnit->reloadRequested = pDcb->Data[0] != 0 ? 1 : 0;
    return Outcome{};
}

Outcome ServeQueuedDcb(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, int8_t nCmd)
{
    switch (nCmd) {
    case kCmdInitUnit:
    case kCmdCheckUnit: return ServeUnitCheck(pChannel, pUnit);
    case kCmdRead: return ServeSpecialRead(pUnit, pDcb);
    case kCmdWrite: return ServeSpecialWrite(pUnit, pDcb);
    default: return Fail(kErrNotSupported, "");
    }
}

// A finished DCB between leaving queueA and its reply. The command is copied here because the note
// that held it is forgotten before the answer is traced.
struct Answer {
    DCB* pDcb;
    int8_t nCmd;
    Outcome outcome;
};

void TraceAnswer(ADSCHANNEL* pChannel, const Answer& a)
{
    DCB* p = a.pDcb;
    if (a.outcome.dwError == kErrNone)
        Trace(pChannel, kTrcQueue, nullptr, 0,
              "RequestTimer DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
              unsigned(uintptr_t(p)), a.nCmd, 0, unsigned(p->UnitType), unsigned(p->UnitAddress));
    else
        Trace(pChannel, kTrcQueue | kTrcError, nullptr, 0,
              "RequestTimer DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d (Reason: %s), UnitType: 0x%08x, UnitAddress: 0x%08x",
              unsigned(uintptr_t(p)), a.nCmd, int(a.outcome.dwError), a.outcome.pszReason,
              unsigned(p->UnitType), unsigned(p->UnitAddress));
}

// Under the channel lock. Done DCBs leave the list during the walk (the next one is taken
// first) and are answered after it, so that a completion function that queues or cancels DCBs
// of this unit never meets a walk in progress.
void ServeQueueA(ADSCHANNEL* pChannel, ADSUNIT* pUnit, std::vector<Answer>& aAnswers)
{
    // Three quarters of the watch time, widened first so that the product cannot overflow: 4000
    // gives 3000, and a DCB is ended at 3001, not yet at 3000.
    const int64_t nWaitLimit = int64_t(EffectiveWatchTime()) * 3 / 4;
    // Also stands in as the queue time of a DCB without a note, which therefore counts as just
    // queued.
    const uint32_t dwNow = HostClock();
    aAnswers.clear();
    for (DCB* pDcb = VkListFirst(&pUnit->queueA); pDcb;) {
        DCB* pNext = VkListNext(pDcb);
        QueuedDcb queued = QueuedDcbOf(pChannel, pDcb, dwNow);
        Outcome outcome = ServeQueuedDcb(pChannel, pUnit, pDcb, queued.nCmd);
        // Comes after serving and outranks its result: a DCB past the limit gets the time-out even
        // if it was served just now, and one still waiting for its unit's state leaves the queue
        // this way.
        if (int64_t(HostElapsed(queued.dwQueuedAt)) > nWaitLimit)
            outcome = Fail(kErrWaitedTooLong, "WatchtimeTimeout");
        if (outcome.bDone) {
            VkListRemove(&pUnit->queueA, pDcb);
            // Must come before DoReply: a completion function may queue the same DCB again, and
            // forgetting afterwards would drop the new note, which has the same address as its
            // key.
            ForgetQueuedDcb(pChannel, pDcb);
            aAnswers.push_back(Answer{pDcb, queued.nCmd, outcome});
        }
        pDcb = pNext;
    }
    for (const Answer& a : aAnswers) {
        // The completion function of an earlier answer in this loop may have cancelled this DCB,
        // which is already off queueA but not yet answered.
        if (!StillToAnswer(a.pDcb))
            continue;
        TraceAnswer(pChannel, a);
        DoReply(a.pDcb, a.outcome.dwError);
    }
}

} // namespace

void RequestTimer(int16_t nSlot)
{
    ADSCHANNEL* pChannel = FindChannel(nSlot);
    if (!pChannel)
        return;
    RunDumpCheckIfDue(pChannel);
    {
        // Held through the replies too. The mutex is recursive, so a completion function that
        // calls back into the driver on this thread can take it again.
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        CloseRateWindowIfDue(pChannel);
        std::vector<Answer> aAnswers;
        for (int n = 0; n < pChannel->unitCount; ++n) {
            ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
            if (pUnit->inUse.load(std::memory_order_acquire) == 1)
                ServeQueueA(pChannel, pUnit, aAnswers);
        }
    }
    // Each run arms the next one at its end, so the interval counts from the end of the work. Once
    // ShutdownThreads is set, or the channel is not found above, no further run is armed.
    if (pChannel->ShutdownThreads.load() == 0)
        HostArmTimer(pChannel->requestTimer, uint32_t(pChannel->Delay));
}

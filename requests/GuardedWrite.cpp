// The three ways of a guarded write: by handle, checked in one sum read-write, plain.
#include "requests/GuardedWrite.h"
#include "requests/Words.h"

#include "ads/AdsOperations.h"
#include "requests/LayoutGuard.h"
#include "symbols/TagResolve.h"
#include "trace/Trace.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kAdsSymbolNotFound = 0x710;
constexpr uint32_t kSubHeadBytes = 16;   // group, offset, read length, write length
constexpr uint32_t kSubResultBytes = 8;  // result, returned length
constexpr uint32_t kMaxGuardData = kGuardItemKinds * 8;
constexpr uint32_t kMaxWriteBytes = 1024;

struct WayResult {
    bool bRefused = false; // the PLC does not offer this way
    WriteOutcome outcome;
};

WayResult Refused()
{
    WayResult r;
    r.bRefused = true;
    return r;
}

WayResult Done(uint32_t dwResult, bool bLayoutInDoubt)
{
    WayResult r;
    r.outcome.dwResult = dwResult;
    r.outcome.bLayoutInDoubt = bLayoutInDoubt;
    return r;
}

// The tag's handle: the one kept, or a new one by the PLC's name of it.
uint32_t HandleOf(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t& dwHandle)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    if (guard.handles.Find(pSymbol->oid, dwHandle))
        return kAdsOk;
    std::string strName;
    {
        std::lock_guard<std::recursive_mutex> lock(pChannel->lock);
        if (pUnit->symbolIndex)
            strName = PlcSymbolName(*pUnit->symbolIndex, pSymbol->szSymbolName);
    }
    if (strName.empty())
        return kAdsSymbolNotFound;
    uint32_t dwResult = AdsGetHandleByName(pChannel, pUnit, strName, dwHandle);
    if (dwResult == kAdsOk && !guard.handles.Keep(pSymbol->oid, dwHandle)) {
        // A restart the driver did not see: its layout may differ too.
        guard.bInDoubt = true;
        Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
              "DoSomeWork: Device %s gave handle 0x%x to '%s' while it was kept for another variable: the PLC has forgotten the handles kept (a restart); they are asked for again by name, and the layout is checked in full",
              pUnit->szIoDeviceName, unsigned(dwHandle), strName.c_str());
    }
    return dwResult;
}

// A kept handle that fails (the variable was removed, or its type changed, or the handle is of
// an earlier download) is dropped and the write made again after a check, with a new handle by
// name; when that fails too, the write fails.
WayResult WriteByHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwSize,
                        const uint8_t* pData)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    bool bKept = guard.handles.Has(pSymbol->oid);
    uint32_t dwHandle = 0;
    uint32_t dwResult = HandleOf(pChannel, pUnit, pSymbol, dwHandle);
    if (IsServiceRefused(dwResult))
        return Refused();
    if (dwResult != kAdsOk)
        return Done(dwResult, true); // the PLC knows no variable of that name now
    dwResult = AdsWrite(pChannel, pUnit, kIgValueByHandle, dwHandle, dwSize, pData);
    if (dwResult == kAdsOk || IsConnectionError(dwResult) || !bKept)
        return Done(dwResult, dwResult != kAdsOk);
    Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
          "DoSomeWork: the handle of '%.*s' failed (0x%x): after a check, a new handle by name",
          int(pSymbol->szSymbolName.size()), pSymbol->szSymbolName.data(), unsigned(dwResult));
    DropTagHandle(pChannel, pUnit, pSymbol, dwHandle);
    WayResult r = Done(dwResult, true);
    r.outcome.bNotMade = true;
    return r;
}

// One sum read-write: the guard's items, the write, the guard's items again. The write is
// answered done only when both readings show the loaded layout.
WayResult WriteCheckedInSum(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwOffset,
                            uint32_t dwSize, const uint8_t* pData)
{
    if (dwSize > kMaxWriteBytes) // the work cycle never batches a larger symbol
        return Done(kAdsSizeError, false);
    const UnitGuard& guard = GuardOf(pChannel, pUnit);
    uint8_t abItems[kGuardItemKinds * 12];
    uint32_t dwItems = 0;
    PutGuardItems(guard, abItems, dwItems);
    const uint32_t dwGuardData = GuardResponseBytes(guard) - dwItems * 4;
    const uint32_t dwSubs = 2 * dwItems + 1;
    uint8_t abRequest[(2 * kGuardItemKinds + 1) * kSubHeadBytes + kMaxWriteBytes];
    uint8_t* pHead = abRequest;
    auto putSub = [&](uint32_t dwGroup, uint32_t dwSubOffset, uint32_t dwRead, uint32_t dwWrite) {
        PutWord(pHead, dwGroup);
        PutWord(pHead + 4, dwSubOffset);
        PutWord(pHead + 8, dwRead);
        PutWord(pHead + 12, dwWrite);
        pHead += kSubHeadBytes;
    };
    auto putGuard = [&] {
        for (uint32_t n = 0; n < dwItems; ++n)
            putSub(GetWord(abItems + 12 * n), GetWord(abItems + 12 * n + 4), GetWord(abItems + 12 * n + 8), 0);
    };
    putGuard();
    putSub(pSymbol->group, dwOffset, 0, dwSize);
    putGuard();
    std::memcpy(pHead, pData, dwSize);
    const uint32_t dwWriteLength = dwSubs * kSubHeadBytes + dwSize;
    const uint32_t dwReadLength = dwSubs * kSubResultBytes + 2 * dwGuardData;
    uint8_t abResponse[(2 * kGuardItemKinds + 1) * kSubResultBytes + 2 * kMaxGuardData];
    uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgSumReadWrite, dwSubs, dwReadLength, abResponse,
                                     dwWriteLength, abRequest);
    if (IsServiceRefused(dwResult))
        return Refused();
    if (dwResult != kAdsOk)
        return Done(dwResult, IsConnectionError(dwResult));

    const uint8_t* pData0 = abResponse + dwSubs * kSubResultBytes;
    uint32_t dwBefore = JudgeGuardItems(pChannel, pUnit, abResponse, kSubResultBytes, pData0);
    uint32_t dwWrite = GetWord(abResponse + dwItems * kSubResultBytes);
    uint32_t dwAfter = JudgeGuardItems(pChannel, pUnit, abResponse + (dwItems + 1) * kSubResultBytes, kSubResultBytes,
                                       pData0 + dwGuardData);
    if (dwWrite != kAdsOk)
        return Done(dwWrite, dwBefore != kAdsOk || dwAfter != kAdsOk);
    if (dwBefore == kAdsOk && dwAfter == kAdsOk)
        return Done(kAdsOk, false);
    Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
          "DoSomeWork: Device %s: the layout could not be confirmed around the write of '%.*s' (0x%x/0x%x): answered as failed, it may have landed elsewhere",
          pUnit->szIoDeviceName, int(pSymbol->szSymbolName.size()), pSymbol->szSymbolName.data(), unsigned(dwBefore),
          unsigned(dwAfter));
    return Done(kAdsNoConnection, true);
}

} // namespace

uint32_t TagHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t& dwHandle)
{
    return HandleOf(pChannel, pUnit, pSymbol, dwHandle);
}

void DropTagHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwHandle)
{
    AdsReleaseHandle(pChannel, pUnit, dwHandle);
    GuardOf(pChannel, pUnit).handles.Forget(pSymbol->oid);
}

WriteOutcome WriteGuarded(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const COIDvsSymbol* pSymbol, uint32_t dwTagOffset,
                          uint32_t dwTagSize, const uint8_t* pData)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    // A handle reaches its variable from the first byte: a part of it needs the checked way.
    bool bWhole = dwTagOffset == 0 && dwTagSize == pSymbol->size;
    if (guard.eWriteWay == WriteWay::Handles && bWhole) {
        WayResult r = WriteByHandle(pChannel, pUnit, pSymbol, dwTagSize, pData);
        if (!r.bRefused)
            return r.outcome;
        guard.eWriteWay = WriteWay::CheckedSum;
        Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
              "DoSomeWork: Device %s refuses variable handles: writes are checked before and after in one sum read-write",
              pUnit->szIoDeviceName);
    }
    if (guard.eWriteWay != WriteWay::Plain) {
        WayResult r = WriteCheckedInSum(pChannel, pUnit, pSymbol, pSymbol->offset + dwTagOffset, dwTagSize, pData);
        if (!r.bRefused)
            return r.outcome;
        guard.eWriteWay = WriteWay::Plain;
        Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
              "DoSomeWork: Device %s refuses sum read-writes too: writes are made unchecked, as with VerifySymbolVersion 0",
              pUnit->szIoDeviceName);
    }
    WriteOutcome outcome;
    outcome.dwResult = AdsWrite(pChannel, pUnit, pSymbol->group, pSymbol->offset + dwTagOffset, dwTagSize, pData);
    outcome.bLayoutInDoubt = IsConnectionError(outcome.dwResult);
    return outcome;
}

// The layout guard of a unit: its items, the identity check that reads them in one sum read,
// and the variable handles of its tags.
#include "requests/LayoutGuard.h"
#include "requests/Words.h"

#include "ads/AdsOperations.h"
#include "symbols/SymbolIndex.h"
#include "symbols/TagResolve.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kItemEntryBytes = 12;
constexpr uint32_t kResultBytes = 4;
// This bound lets GetNumber copy an item into a uint64_t, and ReadLayoutIdentity sizes its
// response buffer by it.
constexpr uint32_t kMaxItemSize = 8; // a counter or a date and time

constexpr const char* kAppInfo = "TwinCAT_SystemInfoVarList._AppInfo";
// Indexed by GuardItemKind, so the order must follow the enum.
const char* const kItemNames[kGuardItemKinds] = {"the symbol version", "_AppInfo.OnlineChangeCnt",
                                                 "_AppInfo.AppTimestamp"};

uint64_t GetNumber(const uint8_t* p, uint32_t dwSize)
{
    // Starting from zero keeps the bytes above dwSize clear: the four bytes 05 01 00 00 give 261.
    // dwSize must not exceed 8, which FindAppInfoItem checks for the items it takes from the
    // tables.
    uint64_t qw = 0;
    std::memcpy(&qw, p, dwSize); // little-endian, like the PLC
    return qw;
}

void PutEntry(uint8_t* pEntry, uint32_t dwGroup, uint32_t dwOffset, uint32_t dwSize)
{
    PutWord(pEntry, dwGroup);
    PutWord(pEntry + 4, dwOffset);
    PutWord(pEntry + 8, dwSize);
}

// A member of _AppInfo where the tables have it with a size a number can have.
GuardItem FindAppInfoItem(const CAdsParseSymbols& index, const char* pszMember)
{
    GuardItem item;
    COIDvsSymbol r;
    std::string strPath = std::string(kAppInfo) + "." + pszMember;
    // When the path is not found or its size does not fit, the item goes back unpublished, and
    // IsItemOffered then keeps it out of the requests.
    if (LocateSymbolPath(index, strPath.c_str(), &r) && r.size >= 1 && r.size <= kMaxItemSize) {
        item.dwGroup = r.group;
        item.dwOffset = r.offset;
        item.dwSize = r.size;
        item.bPublished = true;
    }
    return item;
}

void TakeItemValue(LayoutIdentity& id, int nKind, uint64_t qwValue)
{
    switch (nKind) {
    // The version has no flag of its own: nVersion stays at -1 until it is read, and the mask
    // keeps a value that was read from being negative.
    case kGuardVersion: id.nVersion = int32_t(qwValue & 0xFF); break;
    case kGuardOnlineChanges: id.bOnlineChanges = true; id.qwOnlineChanges = qwValue; break;
    case kGuardAppTimestamp: id.bAppTimestamp = true; id.qwAppTimestamp = qwValue; break;
    }
}

// The plain version read of a check (the only one where no item needs a sum read).
uint32_t ReadVersionAlone(ADSCHANNEL* pChannel, ADSUNIT* pUnit, LayoutIdentity& id)
{
    uint32_t dwResult = kAdsOk;
    id.nVersion = GetAdsSymbolTableVersion(pChannel, pUnit, &dwResult);
    return dwResult;
}

void TraceVersion(ADSCHANNEL* pChannel, int nVersion)
{
    Trace(pChannel, kTrcSymbols, nullptr, 0, "GetAdsSymbolTableVersion: %d", nVersion);
}

} // namespace

UnitGuard* NewUnitGuards(int nUnits)
{
    // One guard per unit record, in the same order, because GuardOf finds a guard by the record's
    // position.
    return new UnitGuard[size_t(nUnits > 0 ? nUnits : 1)];
}

void DeleteUnitGuards(ADSCHANNEL* pChannel)
{
    delete[] pChannel->unitGuards;
    pChannel->unitGuards = nullptr;
}

UnitGuard& GuardOf(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    // The records lie kUnitBlockSize bytes apart, so the index is the distance in bytes divided by
    // that size: a record two blocks after the first has index 2. pUnit must point into this
    // channel's own units.
    size_t nIndex = size_t(reinterpret_cast<uint8_t*>(pUnit) - reinterpret_cast<uint8_t*>(pChannel->units)) /
                    kUnitBlockSize;
    return pChannel->unitGuards[nIndex];
}

bool IsItemOffered(const GuardItem& item)
{
    // PutGuardItems, GuardResponseBytes and JudgeGuardItems all skip items by this test. The
    // refusal counts must therefore not cross the limit between building a request and reading its
    // answer, or the results and data would be taken from the wrong places.
    return item.bPublished && item.nRefusals < kGuardRefusalLimit;
}

void TakeGuardItemsFromTables(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    // The version is read at a fixed address and not through a symbol, so it is offered even when
    // the unit has no symbol index.
    guard.aItems[kGuardVersion] = GuardItem{kIgSymbolVersion, 0, 1, true, 0};
    // The addresses from the previous tables are wiped first, so that without an index, or without
    // the member, nothing is read at an old place.
    guard.aItems[kGuardOnlineChanges] = GuardItem{};
    guard.aItems[kGuardAppTimestamp] = GuardItem{};
    if (pUnit->symbolIndex) {
        guard.aItems[kGuardOnlineChanges] = FindAppInfoItem(*pUnit->symbolIndex, "OnlineChangeCnt");
        guard.aItems[kGuardAppTimestamp] = FindAppInfoItem(*pUnit->symbolIndex, "AppTimestamp");
    }
    // WriteGuarded only steps down from one way to the next; this line is what lets a unit try
    // handles again after a load.
    guard.eWriteWay = WriteWay::Handles;
    bool bCount = guard.aItems[kGuardOnlineChanges].bPublished, bTime = guard.aItems[kGuardAppTimestamp].bPublished;
    if (!bCount || !bTime)
        Trace(pChannel, kTrcSymbols, nullptr, 0, "DoSomeWork: Device %s publishes no %s.%s: %s", pUnit->szIoDeviceName,
              kAppInfo, !bCount && !bTime ? "OnlineChangeCnt and AppTimestamp" : !bCount ? "OnlineChangeCnt" : "AppTimestamp",
              !bCount ? "an online change (it keeps the symbol version) is not seen until the tables load again"
                      : "a restart with another program of the same symbol version and table sizes is not seen");
}

void CountRefusal(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int nKind, uint32_t dwResult)
{
    GuardItem& item = GuardOf(pChannel, pUnit).aItems[nKind];
    ++item.nRefusals;
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
          "DoSomeWork: Device %s refused %s (0x%x), %d of %d times in a row%s", pUnit->szIoDeviceName,
          kItemNames[nKind], unsigned(dwResult), item.nRefusals, kGuardRefusalLimit,
          item.nRefusals >= kGuardRefusalLimit ? ": treated as not offered until the next load or reconnect" : "");
}

void NoteItemsAnswered(UnitGuard& guard)
{
    // An item at the limit was not part of the read that was answered, so its count stays;
    // clearing it here would bring it back without a load or reconnect.
    for (GuardItem& item : guard.aItems)
        if (IsItemOffered(item))
            item.nRefusals = 0;
}

void ForgiveRefusals(UnitGuard& guard)
{
    for (GuardItem& item : guard.aItems)
        item.nRefusals = 0;
}

// Builds one table of 12-byte entries, sends it as a sum read and walks the answer with two
// cursors, one over the result words and one over the data behind them. With items of 1, 4 and 4
// bytes the table takes 36 bytes and the answer 12 + 9 = 21; the upload information adds one more
// entry.
uint32_t ReadLayoutIdentity(ADSCHANNEL* pChannel, ADSUNIT* pUnit, bool bUpload, LayoutIdentity& id)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    // Clears what the caller had in id, so that a field the PLC does not answer stays marked as
    // not read.
    id = LayoutIdentity{};
    uint8_t abTable[(kGuardItemKinds + 1) * kItemEntryBytes];
    uint32_t dwItems = 0;
    uint32_t dwTable = PutGuardItems(guard, abTable, dwItems);
    bool bVersionItem = IsItemOffered(guard.aItems[kGuardVersion]);
    // With the guard on, the check reads the items as the guarded reads do, so that an item the
    // PLC refuses there is counted here; without it the version alone is one plain read.
    bool bAppInfo = dwItems > (bVersionItem ? 1u : 0u);
    if (!bUpload && (dwItems == 0 || (!bAppInfo && pChannel->VerifySymbolVersion == 0)))
        return ReadVersionAlone(pChannel, pUnit, id);
    uint32_t dwRead = GuardResponseBytes(guard);
    if (bUpload) {
        // This entry goes last, so that its result and data lie where the two cursors stand once
        // the guard's items have been walked.
        PutEntry(abTable + dwTable, kIgUploadInfo, 0, sizeof(UploadInfo));
        dwTable += kItemEntryBytes;
        ++dwItems;
        dwRead += kResultBytes + sizeof(UploadInfo);
    }
    uint8_t abResponse[(kGuardItemKinds + 1) * (kResultBytes + kMaxItemSize) + sizeof(UploadInfo)];
    uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgSumRead, dwItems, dwRead, abResponse, dwTable, abTable);
    // An error of the whole command says nothing about a single item, so no refusal is counted. A
    // PLC that refuses the service still gets the plain version read; other errors go back to the
    // caller.
    if (dwResult != kAdsOk)
        return IsServiceRefused(dwResult) ? ReadVersionAlone(pChannel, pUnit, id) : dwResult;

    const uint8_t* pResult = abResponse;
    const uint8_t* pData = abResponse + dwItems * kResultBytes;
    for (int nKind = 0; nKind < kGuardItemKinds; ++nKind) {
        GuardItem& item = guard.aItems[nKind];
        if (!IsItemOffered(item))
            continue;
        uint32_t dwItemResult = GetWord(pResult);
        if (dwItemResult == kAdsOk) {
            // With the guard on, the reads' own items say when an item is answered again: a PLC
            // that fails it there but not here must still come to the limit.
            if (pChannel->VerifySymbolVersion == 0)
                item.nRefusals = 0;
            TakeItemValue(id, nKind, GetNumber(pData, item.dwSize));
        } else {
            CountRefusal(pChannel, pUnit, nKind, dwItemResult);
        }
        // Both cursors also move past a refused item, whose data bytes keep their place in the
        // answer: with sizes 1, 4 and 4 the third item's data begins at byte 5 even when the
        // second failed.
        pResult += kResultBytes;
        pData += item.dwSize;
    }
    // A failed upload entry is not counted as a refusal; bUpload stays false and the comparisons
    // pass over it.
    if (bUpload && GetWord(pResult) == kAdsOk) {
        std::memcpy(&id.upload, pData, sizeof(UploadInfo));
        id.bUpload = true;
    }
    // nVersion is still -1 when the version was asked for and refused. The plain read then
    // supplies it and its result becomes that of the check, while the other fields already in id
    // are kept.
    if (!bVersionItem || id.nVersion < 0)
        return ReadVersionAlone(pChannel, pUnit, id);
    TraceVersion(pChannel, id.nVersion);
    return kAdsOk;
}

void ReadAppInfoByName(ADSCHANNEL* pChannel, ADSUNIT* pUnit, LayoutIdentity& id)
{
    const int aKinds[] = {kGuardOnlineChanges, kGuardAppTimestamp};
    const char* const aMembers[] = {"OnlineChangeCnt", "AppTimestamp"};
    for (int n = 0; n < 2; ++n) {
        uint32_t dwHandle = 0;
        if (AdsGetHandleByName(pChannel, pUnit, std::string(kAppInfo) + "." + aMembers[n], dwHandle) != kAdsOk)
            continue;
        uint8_t abValue[4]; // both are 32-bit: UDINT and DT
        if (AdsRead(pChannel, pUnit, kIgValueByHandle, dwHandle, sizeof abValue, abValue) == kAdsOk)
            TakeItemValue(id, aKinds[n], GetNumber(abValue, sizeof abValue));
        // Released even when the read failed: this handle is not put among the unit's kept ones,
        // so ReleaseTagHandles would not give it back.
        AdsReleaseHandle(pChannel, pUnit, dwHandle);
    }
}

const char* LayoutDifference(const ADSUNIT* pUnit, const UnitGuard& guard, const LayoutIdentity& id)
{
    const LayoutIdentity& loaded = guard.loaded;
    // The version must match both the unit's record and the identity noted at the load; one that
    // was not read, at -1, differs from any version read.
    if (id.nVersion != pUnit->symbolVersion || id.nVersion != loaded.nVersion)
        return "the symbol version";
    // A counter read now but missing at the load counts as a difference, as nothing confirms it;
    // one missing now is passed over. The timestamp below follows the same rule.
    if (id.bOnlineChanges && (!loaded.bOnlineChanges || id.qwOnlineChanges != loaded.qwOnlineChanges))
        return "the online-change counter";
    if (id.bAppTimestamp && (!loaded.bAppTimestamp || id.qwAppTimestamp != loaded.qwAppTimestamp))
        return "the program's compile time";
    if (id.bUpload && (id.upload.symbolCount != pUnit->symbolCount || id.upload.symbolSize != pUnit->symbolSize ||
                       id.upload.dataTypeCount != pUnit->dataTypeCount || id.upload.dataTypeSize != pUnit->dataTypeSize))
        return "the upload information";
    return "";
}

const char* IdentityChange(const LayoutIdentity& before, const LayoutIdentity& after)
{
    // Compared without a flag, so a version missing from just one of the readings shows as a
    // change, unlike the fields below.
    if (before.nVersion != after.nVersion)
        return "the symbol version";
    if (before.bOnlineChanges && after.bOnlineChanges && before.qwOnlineChanges != after.qwOnlineChanges)
        return "the online-change counter";
    if (before.bAppTimestamp && after.bAppTimestamp && before.qwAppTimestamp != after.qwAppTimestamp)
        return "the program's compile time";
    if (before.bUpload && after.bUpload && std::memcmp(&before.upload, &after.upload, sizeof before.upload) != 0)
        return "the upload information";
    return "";
}

// pTable needs room for kGuardItemKinds entries, 36 bytes. The return value is the number of bytes
// written, 24 with two items offered, and so the place where a further entry can go.
uint32_t PutGuardItems(const UnitGuard& guard, uint8_t* pTable, uint32_t& dwItems)
{
    uint32_t dwBytes = 0;
    dwItems = 0;
    for (const GuardItem& item : guard.aItems) {
        if (!IsItemOffered(item))
            continue;
        PutEntry(pTable + dwBytes, item.dwGroup, item.dwOffset, item.dwSize);
        dwBytes += kItemEntryBytes;
        ++dwItems;
    }
    return dwBytes;
}

uint32_t GuardResponseBytes(const UnitGuard& guard)
{
    // Counts a 4-byte result word per item. WriteCheckedInSum, whose results take 8 bytes each,
    // subtracts these words to get the data alone: 21 - 12 = 9 for items of 1, 4 and 4 bytes.
    uint32_t dwBytes = 0;
    for (const GuardItem& item : guard.aItems)
        if (IsItemOffered(item))
            dwBytes += kResultBytes + item.dwSize;
    return dwBytes;
}

uint32_t JudgeGuardItems(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const uint8_t* pResults, uint32_t dwResultStride,
                         const uint8_t* pData, int* pnFailedKind)
{
    const UnitGuard& guard = GuardOf(pChannel, pUnit);
    LayoutIdentity id;
    for (int nKind = 0; nKind < kGuardItemKinds; ++nKind) {
        const GuardItem& item = guard.aItems[nKind];
        if (!IsItemOffered(item))
            continue;
        uint32_t dwResult = GetWord(pResults);
        if (dwResult != kAdsOk) {
            // Written only for an item that failed; with kAdsOk or kLayoutMoved the caller's
            // variable keeps its value.
            if (pnFailedKind)
                *pnFailedKind = nKind;
            return dwResult;
        }
        TakeItemValue(id, nKind, GetNumber(pData, item.dwSize));
        // Only the result words follow the stride, 4 bytes where they stand alone and 8 where a
        // returned length comes with each; the data is packed by item size.
        pResults += dwResultStride;
        pData += item.dwSize;
    }
    if (!IsItemOffered(guard.aItems[kGuardVersion]))
        id.nVersion = pUnit->symbolVersion; // not carried: not judged here
    return *LayoutDifference(pUnit, guard, id) ? kLayoutMoved : kAdsOk;
}

void ReleaseTagHandles(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    UnitGuard& guard = GuardOf(pChannel, pUnit);
    // The handles leave the unit before they are sent, so no later write picks up a released one;
    // a handle whose release fails is not tried again.
    std::vector<uint32_t> aHandles = guard.handles.TakeAll();
    if (aHandles.empty())
        return;
    // One sum write per 500 handles; a PLC without sum writes gets them one by one.
    size_t nReleased = 0;
    for (size_t nStart = 0; nStart < aHandles.size(); nStart += kMaxSumItems) {
        size_t nCount = std::min<size_t>(kMaxSumItems, aHandles.size() - nStart);
        std::vector<uint8_t> abRequest(nCount * (kItemEntryBytes + 4));
        std::vector<uint8_t> abResults(nCount * kResultBytes);
        for (size_t k = 0; k < nCount; ++k) {
            PutEntry(abRequest.data() + k * kItemEntryBytes, kIgReleaseHandle, 0, 4);
            // The handle values follow all the entries of the batch: with two handles the entries
            // fill bytes 0 to 23 and the values stand at 24 and 28.
            PutWord(abRequest.data() + nCount * kItemEntryBytes + k * 4, aHandles[nStart + k]);
        }
        uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgSumWrite, uint32_t(nCount), uint32_t(abResults.size()),
                                         abResults.data(), uint32_t(abRequest.size()), abRequest.data());
        // A batch that fails for a reason other than a refused service adds nothing to the count,
        // and the loop goes on with the next batch.
        for (size_t k = 0; k < nCount; ++k) {
            if (dwResult == kAdsOk)
                nReleased += GetWord(abResults.data() + k * kResultBytes) == kAdsOk ? 1 : 0;
            else if (IsServiceRefused(dwResult))
                nReleased += AdsReleaseHandle(pChannel, pUnit, aHandles[nStart + k]) == kAdsOk ? 1 : 0;
        }
    }
    Trace(pChannel, kTrcSymbols, nullptr, 0, "DoSomeWork: Device %s: %d of %d variable handles released",
          pUnit->szIoDeviceName, int(nReleased), int(aHandles.size()));
}

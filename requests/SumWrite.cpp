#include "requests/SumWrite.h"
#include "requests/Words.h"

#include "ads/AdsOperations.h"
#include "requests/GuardedWrite.h"
#include "requests/LayoutGuard.h"
#include "symbols/TagResolve.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSubHeadBytes = 12;  // group, offset, length
constexpr uint32_t kSubResultBytes = 4;
constexpr uint32_t kFrameHead = 6 + 32 + 16; // AMS/TCP and AMS headers, the read-write head

// Where an item goes: by its variable handle, or by index group and offset; false when it must be
// written on its own.
struct Target {
    uint32_t dwGroup, dwOffset;
};

bool TargetOf(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const SumWriteItem& item, Target& target)
{
    if (pChannel->VerifySymbolVersion == 0) {
        target = {item.pSymbol->group, item.pSymbol->offset + item.dwTagOffset};
        return true;
    }
    // A handle reaches its variable from the first byte: a part of it goes the guarded way.
    bool bWhole = item.dwTagOffset == 0 && item.dwTagSize == item.pSymbol->size;
    uint32_t dwHandle = 0;
    if (!bWhole || GuardOf(pChannel, pUnit).eWriteWay != WriteWay::Handles ||
        TagHandle(pChannel, pUnit, item.pSymbol, dwHandle) != kAdsOk)
        return false;
    target = {kIgValueByHandle, dwHandle};
    return true;
}

// The targets of all items. A new handle whose number the PLC gave again makes it forget every
// handle kept (it restarted): the targets taken before it are taken again. Should that happen
// twice, every item is written on its own, each with its handle just taken.
void TakeTargets(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const std::vector<SumWriteItem>& items,
                 std::vector<Target>& targets, std::vector<bool>& inSum)
{
    const CKeptHandles& handles = GuardOf(pChannel, pUnit).handles;
    for (int nPass = 0; nPass < 2; ++nPass) {
        const uint32_t nForgettings = handles.Forgettings();
        for (size_t n = 0; n < items.size(); ++n)
            inSum[n] = TargetOf(pChannel, pUnit, items[n], targets[n]);
        if (handles.Forgettings() == nForgettings)
            return;
    }
    std::fill(inSum.begin(), inSum.end(), false);
}

// Items from nStart (those with bSum set) that fit one sum write; the request table and data in
// pChannel->sumReadRequest. The number of the batch's items looked at.
size_t CutSumWrite(ADSCHANNEL* pChannel, const std::vector<SumWriteItem>& items, const std::vector<Target>& targets,
                   const std::vector<bool>& inSum, size_t nStart, std::vector<size_t>& sent, uint32_t& dwLength)
{
    const size_t nMaxItems = std::min<size_t>(size_t(pChannel->MaxWritesPerRequest), kMaxSumItems);
    sent.clear();
    uint32_t dwData = 0;
    size_t n = nStart;
    for (; n < items.size() && sent.size() < nMaxItems; ++n) {
        if (!inSum[n])
            continue;
        uint32_t dwNext = uint32_t(sent.size() + 1) * kSubHeadBytes + dwData + items[n].dwTagSize;
        if (dwNext > uint32_t(kSumReadMax) || kFrameHead + dwNext > uint32_t(kAmsFrameMax) ||
            (sent.size() + 1) * kSubResultBytes > size_t(kSumReadMax))
            break;
        sent.push_back(n);
        dwData += items[n].dwTagSize;
    }
    uint8_t* pHead = pChannel->sumReadRequest;
    uint8_t* pData = pHead + sent.size() * kSubHeadBytes;
    for (size_t k : sent) {
        PutWord(pHead, targets[k].dwGroup);
        PutWord(pHead + 4, targets[k].dwOffset);
        PutWord(pHead + 8, items[k].dwTagSize);
        pHead += kSubHeadBytes;
        std::memcpy(pData, items[k].pData, items[k].dwTagSize);
        pData += items[k].dwTagSize;
    }
    dwLength = uint32_t(pData - pChannel->sumReadRequest);
    return n - nStart;
}

void TraceSumWrite(ADSCHANNEL* pChannel, const std::vector<SumWriteItem>& items, const std::vector<Target>& targets,
                   const std::vector<size_t>& sent)
{
    if (!TraceMayPass(pChannel, kTrcWrite))
        return;
    for (size_t k = 0; k < sent.size(); ++k) {
        const SumWriteItem& item = items[sent[k]];
        Trace(pChannel, kTrcWrite, nullptr, 0, "DCB sum write req %d '%.*s', Grp:%d, Offs:%d, OID:%08x, Type:%d, Size:%d",
              int(k), int(item.pSymbol->szSymbolName.size()), item.pSymbol->szSymbolName.data(),
              int(targets[sent[k]].dwGroup), int(targets[sent[k]].dwOffset), unsigned(item.pSymbol->oid),
              int(item.pSymbol->dataType), int(item.dwTagSize));
    }
}

} // namespace

SumWriteOutcome WriteInSums(ADSCHANNEL* pChannel, ADSUNIT* pUnit, std::vector<SumWriteItem>& items)
{
    SumWriteOutcome outcome;
    const bool bGuarded = pChannel->VerifySymbolVersion != 0;
    std::vector<Target> targets(items.size());
    std::vector<bool> inSum(items.size());
    TakeTargets(pChannel, pUnit, items, targets, inSum);
    std::vector<size_t> sent;
    for (size_t nStart = 0; nStart < items.size();) {
        uint32_t dwLength = 0;
        size_t nLooked = CutSumWrite(pChannel, items, targets, inSum, nStart, sent, dwLength);
        if (nLooked == 0)
            break; // cannot be: one item always fits
        nStart += nLooked;
        if (sent.empty())
            continue;
        TraceSumWrite(pChannel, items, targets, sent);
        uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgSumWrite, uint32_t(sent.size()),
                                         uint32_t(sent.size()) * kSubResultBytes, pChannel->sumReadResponse, dwLength,
                                         pChannel->sumReadRequest);
        if (dwResult != kAdsOk) {
            for (size_t k : sent)
                items[k].dwResult = dwResult;
            outcome.dwResult = dwResult;
            outcome.bLayoutInDoubt = bGuarded && IsConnectionError(dwResult);
            return outcome; // the later items stay queued
        }
        for (size_t k = 0; k < sent.size(); ++k) {
            SumWriteItem& item = items[sent[k]];
            item.dwResult = GetWord(pChannel->sumReadResponse + k * kSubResultBytes);
            // A handle that fails (a removed or changed variable, an earlier download) is dropped;
            // the write stays queued and is made again after a check, with a new handle by name.
            if (bGuarded && item.dwResult != kAdsOk && !IsConnectionError(item.dwResult)) {
                Trace(pChannel, kTrcWrite | kTrcError, nullptr, 0,
                      "DoSomeWork: the handle of '%.*s' failed in a sum write (0x%x): after a check, a new handle by name",
                      int(item.pSymbol->szSymbolName.size()), item.pSymbol->szSymbolName.data(), unsigned(item.dwResult));
                DropTagHandle(pChannel, pUnit, item.pSymbol, targets[sent[k]].dwOffset);
                item.dwResult = kSumItemNotSent;
                outcome.bLayoutInDoubt = true;
            }
        }
    }
    for (size_t n = 0; n < items.size(); ++n) {
        if (inSum[n])
            continue;
        WriteOutcome single = WriteGuarded(pChannel, pUnit, items[n].pSymbol, items[n].dwTagOffset, items[n].dwTagSize,
                                           items[n].pData);
        items[n].dwResult = single.bNotMade ? kSumItemNotSent : single.dwResult;
        outcome.bLayoutInDoubt |= single.bLayoutInDoubt;
    }
    return outcome;
}

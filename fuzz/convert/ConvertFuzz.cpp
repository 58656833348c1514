// Value conversion over arbitrary host raw types, ADS types, lengths, array selections and bytes,
// both directions, through the same entry as the work cycle (ConvertTagValue) and element by
// element (ConvertValue). Input: a 20-byte head (raw type, ADS type, tag size, element counts,
// array flag, start, count, data length), then the value bytes. Besides running clean under the
// sanitizers: nothing is written past the PLC buffer or the DCB's data block (guard bytes), and an
// integer converted to its own type comes back unchanged.
#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "symbols/Convert.h"
#include "symbols/SymbolTables.h"
#include "symbols/TagResolve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kHeadSize = 20;
constexpr uint8_t kGuard = 0x5A;
constexpr size_t kGuardBytes = 16;

void Check(bool bHolds)
{
    if (!bHolds) std::abort();
}

uint32_t Load(const uint8_t* p, int nBytes)
{
    uint32_t dw = 0;
    for (int i = nBytes - 1; i >= 0; --i) dw = dw << 8 | p[i];
    return dw;
}

bool GuardIntact(const std::vector<uint8_t>& bytes, size_t nFrom)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(nFrom), bytes.end(), [](uint8_t b) { return b == kGuard; });
}

void ConvertTag(const uint8_t* pHead, const uint8_t* pValue, size_t nValue)
{
    auto channel = std::make_unique<ADSCHANNEL>();
    auto unit = std::make_unique<ADSUNIT>();
    channel->MaxArraySize = 1 + Load(pHead + 18, 1) * 4;
    COIDvsSymbol tag;
    tag.valid = 1;
    tag.dataType = Load(pHead + 1, 1) % 0x30;
    tag.size = Load(pHead + 2, 2) % 2048;
    tag.varnekArraySize = Load(pHead + 4, 1);
    tag.adsArraySize = Load(pHead + 5, 1);
    const bool bArray = pHead[6] & 1;
    std::vector<uint8_t> plc(tag.size + kGuardBytes, kGuard);
    std::memcpy(plc.data(), pValue, std::min<size_t>(nValue, tag.size));
    std::vector<uint8_t> block(kDcbDataBlockSize + kGuardBytes, kGuard);
    std::memcpy(block.data(), pValue, std::min<size_t>(nValue, kDcbQueuedAtOffset));
    DCB dcb{};
    dcb.RawType = static_cast<int8_t>(pHead[0]);
    dcb.UnitType = bArray ? 0x40000000u | (uint32_t(pHead[0] & 0x0F) << 24) : 0x30000000u | (uint32_t(pHead[0] & 0x0F) << 24);
    dcb.UnitAddress = Load(pHead + 8, 2) % 512;
    dcb.UnitCount = static_cast<int16_t>(Load(pHead + 10, 2));
    dcb.DataLength = static_cast<int16_t>(Load(pHead + 12, 2));
    dcb.Data = block.data();
    for (int nDirection : {kConvertToPlc, kConvertFromPlc}) {
        ConvertTagValue(channel.get(), unit.get(), &dcb, &tag, plc.data(), nDirection);
        Check(GuardIntact(plc, tag.size));
        Check(GuardIntact(block, kDcbDataBlockSize));
    }
}

// One element from one type into another, and an integer into its own type.
void ConvertElement(const uint8_t* pHead, const uint8_t* pValue, size_t nValue)
{
    const uint32_t dwSource = pHead[14] % 0x30, dwDestination = pHead[15] % 0x30;
    const int32_t nSourceLength = static_cast<int32_t>(std::min<size_t>(nValue, pHead[16]));
    const int32_t nDestinationLength = pHead[17] % 64;
    std::vector<uint8_t> out(static_cast<size_t>(nDestinationLength) + kGuardBytes, kGuard);
    ConvertValue(dwSource, pValue, nSourceLength, dwDestination, out.data(), nDestinationLength);
    Check(GuardIntact(out, static_cast<size_t>(nDestinationLength)));
    for (uint32_t dwType : {uint32_t(kAdsTypeInt32), uint32_t(kAdsTypeUInt16), uint32_t(kAdsTypeInt8)}) {
        uint8_t abSame[8] = {};
        const int32_t nLength = dwType == kAdsTypeInt32 ? 4 : dwType == kAdsTypeUInt16 ? 2 : 1;
        if (nValue < size_t(nLength)) break;
        if (ConvertValue(dwType, pValue, nLength, dwType, abSame, nLength))
            Check(std::memcmp(abSame, pValue, size_t(nLength)) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < kHeadSize) return 0;
    ConvertTag(pData, pData + kHeadSize, nSize - kHeadSize);
    ConvertElement(pData, pData + kHeadSize, nSize - kHeadSize);
    return 0;
}

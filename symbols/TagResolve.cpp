// Tag address resolution: the DCB's key, the resolved tags by oid, the path split into the
// symbol name, an element index and member parts, and the array-tag checks.
#include "symbols/TagResolve.h"
#include "symbols/SymbolIndex.h"

#include "ads/AdsLibrary.h"
#include "hostif/HostAbi.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t kUnitTypeMask = 0xFFC00000;
constexpr uint32_t kElementMask = 0x003FFFFF;

bool HasTransport(const ADSCHANNEL* pChannel)
{
    return pChannel->tcp || IsAdsLibraryLoaded();
}

// Part nLevel of a path split at dots, or empty past the last one.
std::string_view MemberPart(std::string_view path, int nLevel)
{
    for (int n = 0; n < nLevel; ++n) {
        size_t nDot = path.find('.');
        if (nDot == std::string_view::npos)
            return {};
        path.remove_prefix(nDot + 1);
    }
    return path.substr(0, path.find('.'));
}

// A text's leading decimal number like atoi: blanks, a sign, digits; saturated to 32 bits.
int32_t LeadingNumber(const char* psz)
{
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    bool bNegative = *psz == '-';
    if (*psz == '-' || *psz == '+')
        ++psz;
    int64_t n = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz)
        n = std::min<int64_t>(n * 10 + (*psz - '0'), 2147483648LL);
    n = bNegative ? -n : n;
    return int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

void CopyAddress(COIDvsSymbol* r, const SymbolInfo& item)
{
    r->group = item.group;
    r->offset = item.offset;
    r->size = item.size;
    r->dataType = item.dataType;
}

// Types the conversion handles stay; other 2- and 4-byte items are read as unsigned numbers.
void NormaliseDataType(COIDvsSymbol* r)
{
    switch (r->dataType) {
    case kAdsTypeInt16: case kAdsTypeInt32: case kAdsTypeReal32: case kAdsTypeInt8: case kAdsTypeUInt8:
    case kAdsTypeUInt16: case kAdsTypeUInt32: case kAdsTypeString: case kAdsTypeBit:
        return;
    }
    if (r->size == 2)
        r->dataType = kAdsTypeUInt16;
    else if (r->size == 4)
        r->dataType = kAdsTypeUInt32;
    else
        r->valid = 0;
}

// The array-tag part of a resolution: the path is cut at its colon and the count read after "[".
void ResolveArrayTag(ADSCHANNEL* pChannel, ADSUNIT* pUnit, COIDvsSymbol* r, std::string& strPath)
{
    size_t nColon = strPath.find(':');
    if (nColon == std::string::npos)
        return;
    std::string strSuffix = strPath.substr(nColon + 1);
    strPath.resize(nColon);
    if (strPath.empty() || strPath.back() == ']')
        return;
    size_t nOpen = strSuffix.find('[');
    if (nOpen == std::string::npos || strSuffix.find(']', nOpen + 1) == std::string::npos)
        return;
    if (!ResolveSymbolPath(pChannel, pUnit, r, strPath.c_str()))
        return;
    r->varnekArraySize = uint32_t(LeadingNumber(strSuffix.c_str() + nOpen + 1));
    uint32_t dwMax = uint32_t(pChannel->MaxArraySize);
    uint32_t dwElementSize = AdsTypeElementSize(r->dataType);
    if (r->varnekArraySize > dwMax) {
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Array size too big (%d/%d)", strPath.c_str(),
              int(r->varnekArraySize), int(dwMax));
        r->valid = 0;
    } else if (dwElementSize == 0) {
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> This array data type is not supported",
              strPath.c_str());
        r->valid = 0;
    } else {
        r->adsArraySize = r->size / dwElementSize;
        if (r->adsArraySize < r->varnekArraySize) {
            Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
                  "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Varnek array size is bigger than ADS array size",
                  strPath.c_str());
            r->valid = 0;
        }
    }
}

bool LogsFailedSymbols(const ADSCHANNEL* pChannel, uint32_t bValid)
{
    int32_t nMode = pChannel->TraceFailedSymbols.load(std::memory_order_relaxed);
    return nMode != 0 && (bValid == 0 || nMode == 2);
}

} // namespace

uint32_t AdsTypeElementSize(uint32_t dwDataType)
{
    switch (dwDataType) {
    case kAdsTypeInt16: case kAdsTypeUInt16: return 2;
    case kAdsTypeInt32: case kAdsTypeReal32: case kAdsTypeUInt32: return 4;
    case kAdsTypeInt8: case kAdsTypeUInt8: case kAdsTypeBit: return 1;
    default: return 0;
    }
}

bool IsArrayUnitType(uint32_t dwUnitType)
{
    switch (dwUnitType & kUnitTypeMask) {
    case 0x41000000: case 0x42000000: case 0x44000000: case 0x48000000: return true;
    default: return false;
    }
}

TagRequest GetTagRequest(const DCB* pDcb)
{
    TagRequest request;
    request.bArray = IsArrayUnitType(pDcb->UnitType);
    if (request.bArray) {
        request.dwStart = (pDcb->UnitAddress & kElementMask) - (pDcb->UnitType & kElementMask);
        request.dwKey = pDcb->UnitAddress - request.dwStart;
        request.nCount = pDcb->UnitCount;
    } else {
        request.dwKey = pDcb->UnitAddress;
    }
    return request;
}

int ResolveMemberPath(const CAdsParseSymbols& index, const char* pszPath, int nLevel, const SymbolInfo& current,
                      COIDvsSymbol* r)
{
    std::string_view part = MemberPart(pszPath, nLevel).substr(0, kMaxMemberPart);
    if (part.empty()) {
        CopyAddress(r, current);
        return index.IsRefusedTypeName(current.typeName.c_str()) ? 0 : 1;
    }
    SymbolInfo child;
    if (!index.FindChild(current, part, child))
        return 0;
    return ResolveMemberPath(index, pszPath, nLevel + 1, child, r);
}

int ResolveSymbolPath(ADSCHANNEL* /*pChannel*/, ADSUNIT* pUnit, COIDvsSymbol* r, const char* pszPath)
{
    r->valid = 0;
    const CAdsParseSymbols* pIndex = pUnit->symbolIndex;
    // A cut path could name another variable, so an over-long one names none.
    if (!pIndex || std::strlen(pszPath) > size_t(kMaxSymbolPath))
        return 0;

    // The symbol name, an element name (the symbol name with its index) and the member path
    // are all pieces of the path itself.
    std::string_view strSymbol = pszPath, strElement;
    const char* pszMembers = nullptr;
    size_t nDot = strSymbol.find('.');
    if (nDot != std::string_view::npos) {
        size_t nSecond = strSymbol.find('.', nDot + 1);
        if (nSecond != std::string_view::npos) {
            pszMembers = pszPath + nSecond + 1;
            strSymbol = strSymbol.substr(0, nSecond);
            if (strSymbol.back() == ']' && strSymbol.find('[', 1) != std::string_view::npos)
                strElement = strSymbol;
        } else if (strSymbol.find('[', 1) != std::string_view::npos && strSymbol.find(']', 1) != std::string_view::npos) {
            strElement = strSymbol;
        }
        if (!strElement.empty())
            strSymbol = strSymbol.substr(0, strSymbol.find('['));
    }

    int64_t nSymbol = pIndex->FindSymbol(strSymbol);
    SymbolInfo top;
    if (nSymbol < 0 || !pIndex->GetSymbolInfo(uint32_t(nSymbol), top))
        return 0;
    CopyAddress(r, top);

    if (!strElement.empty()) {
        SymbolInfo element;
        if (pIndex->FindChild(top, strElement, element)) {
            CopyAddress(r, element);
            r->valid = 1;
            if (pszMembers) {
                r->valid = uint32_t(ResolveMemberPath(*pIndex, pszMembers, 0, element, r));
                pszMembers = nullptr;
            }
        }
    } else {
        r->valid = pIndex->IsRefusedTypeName(top.typeName.c_str()) ? 0 : 1;
    }
    if (pszMembers && !ResolveMemberPath(*pIndex, pszMembers, 0, top, r))
        r->valid = 0;
    NormaliseDataType(r);
    return int(r->valid);
}

COIDvsSymbol* FindOrCreateOIDvsSymbol(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb)
{
    if (!HasTransport(pChannel) || !pUnit->symbolIndex)
        return nullptr;
    TagRequest request = GetTagRequest(pDcb);
    // A start before the tag's first element is as wrong as one beyond its last.
    if (request.bArray && (int32_t(request.dwStart) < 0
                           || request.dwStart + uint32_t(request.nCount) > uint32_t(pChannel->MaxArraySize)))
        return nullptr;

    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    CUnit* pConfigured = pUnit->configuredUnit;
    if (!pConfigured)
        return nullptr;
    CTypedObMap<COIDvsSymbol>& tags = pConfigured->m_aOIDvsSymbols;
    if (COIDvsSymbol* pFound = tags.Find(request.dwKey))
        return pFound;
    const CVarnekVariable* pVariable = pConfigured->FindVariableByOID(request.dwKey);
    if (!pVariable)
        return nullptr;

    std::string strPath = pVariable->m_strAddress;
    // The key has no object yet (it would have been found above, under the same lock), so this
    // makes the one object of the key for this load of the tables, in its place in oid order.
    COIDvsSymbol* r = tags.Create(request.dwKey);
    if (!r) {
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Missing",
              strPath.c_str());
        if (pChannel->TraceFailedSymbols.load(std::memory_order_relaxed) != 0)
            LogFailedSymbol(pChannel, "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Missing", strPath.c_str());
        return nullptr;
    }
    r->szSymbolName = std::string_view(pVariable->m_strAddress).substr(0, size_t(kMaxSymbolAddress));
    r->oid = request.dwKey;
    if (strPath.size() <= size_t(kMaxSymbolAddress)) {
        if (request.bArray)
            ResolveArrayTag(pChannel, pUnit, r, strPath);
        else
            ResolveSymbolPath(pChannel, pUnit, r, strPath.c_str());
    }

    if (r->valid)
        Trace(pChannel, kTrcResolve, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Lookup ok, DataType: %d, Group: %d, Offs: %d",
              strPath.c_str(), int(r->dataType), int(r->group), int(r->offset));
    else
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Lookup failed",
              strPath.c_str());
    if (LogsFailedSymbols(pChannel, r->valid))
        LogFailedSymbol(pChannel, "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Valid: %d, DataType: %d, Group: %d, Offs: %d",
                        strPath.c_str(), int(r->valid), int(r->dataType), int(r->group), int(r->offset));
    return r;
}

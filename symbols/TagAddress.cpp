// The driver's path rules: a tag's address split into the symbol name, an element index and
// member parts, walked through the symbol index, and the array-tag checks. Nothing here traces or
// locks, so that tools resolve paths with the very same code.
#include "symbols/TagResolve.h"
#include "symbols/SymbolIndex.h"

#include "hostif/HostAbi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t kUnitTypeMask = 0xFFC00000;
constexpr uint32_t kElementMask = 0x003FFFFF;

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

// The PLC's name one step down: an element is its parent's name with the index (the index names
// it so), a member its parent's name, a dot and its own.
void AppendPlcName(std::string& strName, const SymbolInfo& parent, const SymbolInfo& child)
{
    if (child.name.size() > parent.name.size() && child.name.compare(0, parent.name.size(), parent.name) == 0 &&
        child.name[parent.name.size()] == '[')
        strName.append(child.name, parent.name.size());
    else
        strName.append(".").append(child.name);
}

int ResolvePath(const CAdsParseSymbols& index, const char* pszPath, COIDvsSymbol* r)
{
    r->valid = uint32_t(LocateSymbolPath(index, pszPath, r));
    NormaliseDataType(r);
    return int(r->valid);
}

// The array-tag part of a resolution: the path is cut at its colon and the count read after "[".
AddressOutcome ResolveArrayTag(const CAdsParseSymbols& index, uint32_t dwMaxArraySize, COIDvsSymbol* r,
                               std::string& strPath)
{
    size_t nColon = strPath.find(':');
    if (nColon == std::string::npos)
        return AddressOutcome::NotFound;
    std::string strSuffix = strPath.substr(nColon + 1);
    strPath.resize(nColon);
    if (strPath.empty() || strPath.back() == ']')
        return AddressOutcome::NotFound;
    size_t nOpen = strSuffix.find('[');
    if (nOpen == std::string::npos || strSuffix.find(']', nOpen + 1) == std::string::npos)
        return AddressOutcome::NotFound;
    if (!ResolvePath(index, strPath.c_str(), r))
        return AddressOutcome::NotFound;
    r->varnekArraySize = uint32_t(LeadingNumber(strSuffix.c_str() + nOpen + 1));
    uint32_t dwElementSize = AdsTypeElementSize(r->dataType);
    AddressOutcome eOutcome = AddressOutcome::Resolved;
    if (r->varnekArraySize > dwMaxArraySize) {
        eOutcome = AddressOutcome::ArrayTooBig;
    } else if (dwElementSize == 0) {
        eOutcome = AddressOutcome::ArrayTypeNotSupported;
    } else {
        r->adsArraySize = r->size / dwElementSize;
        if (r->adsArraySize < r->varnekArraySize)
            eOutcome = AddressOutcome::ArrayBiggerThanPlc;
    }
    if (eOutcome != AddressOutcome::Resolved)
        r->valid = 0;
    return eOutcome;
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
                      COIDvsSymbol* r, std::string* pstrPlcName)
{
    std::string_view part = MemberPart(pszPath, nLevel).substr(0, kMaxMemberPart);
    if (part.empty()) {
        CopyAddress(r, current);
        return index.IsRefusedTypeName(current.typeName.c_str()) ? 0 : 1;
    }
    SymbolInfo child;
    if (!index.FindChild(current, part, child))
        return 0;
    if (pstrPlcName)
        AppendPlcName(*pstrPlcName, current, child);
    return ResolveMemberPath(index, pszPath, nLevel + 1, child, r, pstrPlcName);
}

int LocateSymbolPath(const CAdsParseSymbols& index, const char* pszPath, COIDvsSymbol* r, std::string* pstrPlcName)
{
    // A cut path could name another variable, so an over-long one names none.
    if (std::strlen(pszPath) > size_t(kMaxSymbolPath))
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

    int64_t nSymbol = index.FindSymbol(strSymbol);
    SymbolInfo top;
    if (nSymbol < 0 || !index.GetSymbolInfo(uint32_t(nSymbol), top))
        return 0;
    CopyAddress(r, top);
    if (pstrPlcName)
        *pstrPlcName = top.name;

    // A type the index refused (too many dimensions) fails only the tags that need it.
    int nFound = strElement.empty() && index.IsRefusedTypeName(top.typeName.c_str()) ? 0 : 1;
    if (!strElement.empty()) {
        SymbolInfo element;
        nFound = index.FindChild(top, strElement, element);
        if (nFound) {
            CopyAddress(r, element);
            if (pstrPlcName)
                *pstrPlcName = element.name;
            if (pszMembers) {
                nFound = ResolveMemberPath(index, pszMembers, 0, element, r, pstrPlcName);
                pszMembers = nullptr;
            }
        }
    }
    if (pszMembers && !ResolveMemberPath(index, pszMembers, 0, top, r, pstrPlcName))
        nFound = 0;
    return nFound;
}

std::string PlcSymbolName(const CAdsParseSymbols& index, std::string_view path)
{
    std::string strPath(path.substr(0, path.find(':'))), strName;
    COIDvsSymbol r;
    return LocateSymbolPath(index, strPath.c_str(), &r, &strName) ? strName : std::string();
}

AddressOutcome ResolveTagAddress(const CAdsParseSymbols& index, uint32_t dwMaxArraySize, bool bArrayTag,
                                 std::string& strPath, COIDvsSymbol* r)
{
    r->valid = 0;
    if (strPath.size() > size_t(kMaxSymbolAddress))
        return AddressOutcome::NotFound;
    if (bArrayTag)
        return ResolveArrayTag(index, dwMaxArraySize, r, strPath);
    return ResolvePath(index, strPath.c_str(), r) ? AddressOutcome::Resolved : AddressOutcome::NotFound;
}

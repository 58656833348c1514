// Tag address resolution: the resolved tags by oid, and the trace lines of each outcome. The
// path rules themselves are in TagAddress.cpp.
#include "symbols/TagResolve.h"
#include "symbols/SymbolIndex.h"

#include "ads/AdsLibrary.h"
#include "hostif/HostAbi.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Either side is enough. The vendor library is asked about only when the channel has no tcp
// object.
bool HasTransport(const ADSCHANNEL* pChannel)
{
    return pChannel->tcp || IsAdsLibraryLoaded();
}

// Mode 0 logs nothing and mode 2 logs valid and invalid tags alike; other non-zero modes log a tag
// only when bValid is 0.
bool LogsFailedSymbols(const ADSCHANNEL* pChannel, uint32_t bValid)
{
    int32_t nMode = pChannel->TraceFailedSymbols.load(std::memory_order_relaxed);
    return nMode != 0 && (bValid == 0 || nMode == 2);
}

// Adds the reason for an array refusal ahead of the caller's general "Lookup failed" line.
// Resolved and NotFound reach the default and add nothing. For an array tag strPath has by now
// lost its colon suffix.
void TraceRefusal(ADSCHANNEL* pChannel, AddressOutcome eOutcome, const std::string& strPath, const COIDvsSymbol* r,
                  const std::string& strWhy)
{
    switch (eOutcome) {
    case AddressOutcome::OutsideParent:
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> %s",
              strPath.c_str(), strWhy.c_str());
        break;
    case AddressOutcome::ArrayTooBig:
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Array size too big (%d/%d)", strPath.c_str(),
              int(r->varnekArraySize), int(pChannel->MaxArraySize));
        break;
    case AddressOutcome::ArrayTypeNotSupported:
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> This array data type is not supported",
              strPath.c_str());
        break;
    case AddressOutcome::ArrayBiggerThanPlc:
        Trace(pChannel, kTrcResolve | kTrcError, nullptr, 0,
              "FindOrCreateOIDvsSymbol -> szSymbolName: %s -> Varnek array size is bigger than ADS array size",
              strPath.c_str());
        break;
    default:
        break;
    }
}

} // namespace

// Resolves as a plain tag, so the maximum array size of 0 is not looked at and a colon suffix is
// not split off. Without an index the result is 0 with valid cleared.
int ResolveSymbolPath(ADSCHANNEL* /*pChannel*/, ADSUNIT* pUnit, COIDvsSymbol* r, const char* pszPath)
{
    r->valid = 0;
    if (!pUnit->symbolIndex)
        return 0;
    std::string strPath = pszPath;
    ResolveTagAddress(*pUnit->symbolIndex, 0, false, strPath, r);
    return int(r->valid);
}

COIDvsSymbol* FindOrCreateOIDvsSymbol(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb)
{
    if (!HasTransport(pChannel) || !pUnit->symbolIndex)
        return nullptr;
    // Elements of one array tag share a key. UnitType 0x41001002 with UnitAddress 0x1005 gives
    // start 0x1005 - 0x1002 = 3 and key 0x1002. With a MaxArraySize of 100, start 98 and count 3
    // make 101 and are refused.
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
    // A tag that failed earlier is returned here too, so it is neither resolved nor traced again
    // while its object is kept.
    if (COIDvsSymbol* pFound = tags.Find(request.dwKey))
        return pFound;
    const CVarnekVariable* pVariable = pConfigured->FindVariableByOID(request.dwKey);
    if (!pVariable)
        return nullptr;

    // A copy, because resolving an array tag cuts the path at its colon and the configured address
    // must stay whole.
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
    // The view must point into the variable's address; strPath may be cut and is gone on return.
    r->szSymbolName = std::string_view(pVariable->m_strAddress).substr(0, size_t(kMaxSymbolAddress));
    r->oid = request.dwKey;
    std::string strWhy;
    AddressOutcome eOutcome =
        ResolveTagAddress(*pUnit->symbolIndex, uint32_t(pChannel->MaxArraySize), request.bArray, strPath, r, &strWhy);
    TraceRefusal(pChannel, eOutcome, strPath, r, strWhy);

    // Group and offset are unsigned but printed with %d, so an offset of 0x80000000 shows as
    // -2147483648.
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
    // Returned even when resolution failed, so callers must look at valid before they use the
    // address fields.
    return r;
}

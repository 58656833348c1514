/*
 * Answers repeat lookups of a queued DCB's symbol from a table keyed by the DCB's address, and
 * goes to FindOrCreateOIDvsSymbol on a miss. Each entry carries the tag fields and table
 * generation it was made with and counts only while all of them match. Stale entries are not
 * removed one by one; they fail the comparison.
 */
#include "requests/TagCache.h"

#include "hostif/HostAbi.h"
#include "requests/DcbTable.h"
#include "symbols/TagResolve.h"

namespace {

// A table that passes this is emptied: a host that takes a new DCB for every request must not
// grow it without end.
constexpr size_t kMaxEntries = 1u << 17;

struct CachedTag {
    COIDvsSymbol* pSymbol = nullptr;
    uint32_t dwGeneration = 0;
    uint32_t dwUnitType = 0, dwUnitAddress = 0;
    int16_t nUnit = 0, nUnitCount = 0;
};

CDcbTable<CachedTag> g_tags[kMaxChannels]; // by channel slot

CDcbTable<CachedTag>& TagsOf(const ADSCHANNEL* pChannel)
{
    return g_tags[size_t(pChannel->slot) % kMaxChannels];
}

bool StillNames(const CachedTag& tag, const ADSUNIT* pUnit, const DCB* pDcb)
{
    return tag.dwGeneration == pUnit->tablesGeneration && tag.dwUnitType == pDcb->UnitType &&
           tag.dwUnitAddress == pDcb->UnitAddress && tag.nUnit == pDcb->Unit && tag.nUnitCount == pDcb->UnitCount;
}

} // namespace

COIDvsSymbol* ResolveQueuedTag(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb)
{
    CDcbTable<CachedTag>& tags = TagsOf(pChannel);
    if (const CachedTag* pTag = tags.Find(pDcb); pTag && StillNames(*pTag, pUnit, pDcb))
        return pTag->pSymbol;
    COIDvsSymbol* pSymbol = FindOrCreateOIDvsSymbol(pChannel, pUnit, pDcb);
    // Neither a failed lookup nor a symbol found under generation 0 is kept, so both are resolved
    // afresh next time.
    if (!pSymbol || pUnit->tablesGeneration == 0)
        return pSymbol;
    if (tags.Size() >= kMaxEntries)
        tags.Clear();
    tags.Put(pDcb, CachedTag{pSymbol, pUnit->tablesGeneration, pDcb->UnitType, pDcb->UnitAddress, pDcb->Unit,
                             pDcb->UnitCount});
    return pSymbol;
}

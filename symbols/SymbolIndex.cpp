// The symbol index: checked copies of both tables, entry pointers in table order, a symbol map by
// name (case ignored, first in table order wins) and a data-type map for unsorted tables.
#include "symbols/SymbolIndex.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSentinelBytes = 4; // a zero entryLength after each copy
constexpr int kSlotBucketBits = 12;     // the symbol map is filled in 4096 stretches

// Folds ASCII letters only and ignores the locale. NameHash and EqualNoCase must both fold through
// it, or equal names would land in different probe chains.
char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The zero that ends a text of nLength characters starting nAt bytes into an entry of
// dwEntryLength bytes must lie inside the entry; returns the offset after it, or 0.
uint64_t TextEnd(const uint8_t* pEntry, uint64_t nAt, uint32_t nLength, uint32_t dwEntryLength)
{
    // Computed in 64 bits so that a huge nLength cannot wrap past the bound. With nAt 30 and
    // nLength 5 the zero must be at 35, the entry must have at least 36 bytes, and 36 is returned
    // as the start of the next text.
    uint64_t nZero = nAt + nLength;
    if (nZero >= dwEntryLength || pEntry[nZero] != 0)
        return 0;
    return nZero + 1;
}

bool SymbolEntryFits(const uint8_t* pEntry, uint64_t nAvailable)
{
    // The fixed head must be available before entryLength can be read from it.
    if (nAvailable < sizeof(SymbolEntry))
        return false;
    const auto* p = reinterpret_cast<const SymbolEntry*>(pEntry);
    uint32_t dwLength = p->entryLength;
    // A length below the head size is refused, which also rules out zero, so WalkTable moves
    // forward with each entry.
    if (dwLength < sizeof(SymbolEntry) || dwLength > nAvailable)
        return false;
    // Each text starts where the previous one ended, so the order name, type, comment is the
    // layout itself. A 0 from one step skips the rest and becomes the result.
    uint64_t n = TextEnd(pEntry, sizeof(SymbolEntry), p->nameLength, dwLength);
    if (n) n = TextEnd(pEntry, n, p->typeLength, dwLength);
    if (n) n = TextEnd(pEntry, n, p->commentLength, dwLength);
    return n != 0;
}

// A data-type entry with its texts, dimensions and sub-items (recursively) inside its length,
// which must itself lie within the nAvailable bytes of the table or of its parent.
bool DataTypeEntryFits(const uint8_t* pEntry, uint64_t nAvailable, int nDepth)
{
    if (nAvailable < sizeof(DataTypeEntry))
        return false;
    const auto* p = reinterpret_cast<const DataTypeEntry*>(pEntry);
    uint32_t dwLength = p->entryLength;
    if (dwLength < sizeof(DataTypeEntry) || dwLength > nAvailable)
        return false;
    uint64_t n = TextEnd(pEntry, sizeof(DataTypeEntry), p->nameLength, dwLength);
    if (n) n = TextEnd(pEntry, n, p->typeLength, dwLength);
    if (n) n = TextEnd(pEntry, n, p->commentLength, dwLength);
    if (n == 0)
        return false;
    // The dimension records follow the comment's zero directly. Ending exactly at dwLength is
    // allowed, for an entry without sub-items.
    n += uint64_t{sizeof(ArrayDimension)} * p->arrayDimensions;
    if (n > dwLength)
        return false;
    // The table's own entries have depth 0. An entry at depth kMaxSubItemDepth is accepted only
    // without sub-items, which bounds the recursion on the stack.
    if (p->subItemCount != 0 && nDepth >= kMaxSubItemDepth)
        return false;
    for (uint32_t k = 0; k < p->subItemCount; ++k) {
        // The child gets only what is left of its parent. An accepted child is no longer than
        // that, so n stays at or below dwLength and the subtraction cannot wrap. A huge
        // subItemCount ends early, because each sub-item needs at least its head.
        if (!DataTypeEntryFits(pEntry + n, dwLength - n, nDepth + 1))
            return false;
        n += reinterpret_cast<const DataTypeEntry*>(pEntry + n)->entryLength;
    }
    return true;
}

// Copies a table with its zero sentinel; false when it cannot be allocated.
bool CopyTable(std::vector<uint8_t>& copy, const uint8_t* pTable, uint32_t dwLength)
{
    if (uint64_t{dwLength} + kSentinelBytes > SIZE_MAX) // a 32-bit size_t cannot hold the copy
        return false;
    try {
        copy.assign(size_t(dwLength) + kSentinelBytes, 0);
    } catch (const std::exception&) {
        copy.clear();
        return false;
    }
    if (dwLength != 0)
        std::memcpy(copy.data(), pTable, dwLength);
    return true;
}

// Walks the chain of entry lengths; every entry must fit, and the chain must end at dwLength.
template <class Entry, class Fits>
bool WalkTable(const uint8_t* pTable, uint32_t dwLength, std::vector<const Entry*>& apEntries, Fits fits)
{
    uint64_t nOffset = 0;
    while (nOffset < dwLength) {
        const uint8_t* pEntry = pTable + nOffset;
        // The entry is checked before its length is used to step on. As it fits into the remaining
        // bytes, nOffset can reach dwLength but not pass it.
        if (!fits(pEntry, dwLength - nOffset))
            return false;
        apEntries.push_back(reinterpret_cast<const Entry*>(pEntry));
        nOffset += reinterpret_cast<const Entry*>(pEntry)->entryLength;
    }
    return true;
}

// The "%d" text of a signed 32-bit number, exactly: no sign but '-', no leading zeros, no "-0".
bool ParseIndexNumber(std::string_view& s, int32_t& nValue)
{
    // On failure neither s nor nValue is changed; on success the digits are removed from s and the
    // caller continues at the separator.
    size_t i = 0;
    bool bNegative = i < s.size() && s[i] == '-';
    if (bNegative) ++i;
    size_t nFirst = i;
    int64_t nMagnitude = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        nMagnitude = nMagnitude * 10 + (s[i] - '0');
        // Tested after each digit, so a long run of digits cannot overflow the 64-bit value. The
        // limit is the magnitude of the lowest 32-bit number, so "-2147483648" passes here and
        // "2147483648" is turned away below.
        if (nMagnitude > 2147483648LL)
            return false;
        ++i;
    }
    size_t nDigits = i - nFirst;
    // "0" is accepted, while "", "-", "07" and "-0" are not, since "%d" would not print them.
    if (nDigits == 0 || (nDigits > 1 && s[nFirst] == '0') || (bNegative && nMagnitude == 0))
        return false;
    if (!bNegative && nMagnitude > 2147483647LL)
        return false;
    nValue = int32_t(bNegative ? -nMagnitude : nMagnitude);
    s.remove_prefix(i);
    return true;
}

// The product of the element counts, or 0 when it does not fit 32 bits.
uint32_t ElementTotal(const DataTypeEntry* pType)
{
    const ArrayDimension* pDims = DataTypeEntryDimensions(pType);
    uint64_t nTotal = 1;
    for (uint16_t d = 0; d < pType->arrayDimensions; ++d) {
        // Both factors are below 2^32, so the product fits 64 bits before it is tested. A count of
        // 0 also makes the total 0, which callers treat as having no elements.
        nTotal *= pDims[d].elementCount;
        if (nTotal > UINT32_MAX)
            return 0;
    }
    return uint32_t(nTotal);
}

// Divides the size of the whole array by each count in turn: 240 bytes with counts 3 and 4 give
// 80, then 20. Zero counts are skipped to avoid dividing by zero.
uint32_t ElementSize(const DataTypeEntry* pType)
{
    const ArrayDimension* pDims = DataTypeEntryDimensions(pType);
    uint32_t dwSize = pType->size;
    for (uint16_t d = 0; d < pType->arrayDimensions; ++d)
        if (pDims[d].elementCount != 0)
            dwSize /= pDims[d].elementCount;
    return dwSize;
}

// A child nAt bytes into its parent and dwSize long lies inside the parent's range, and its
// offset does not wrap past the index group's 32-bit offsets.
bool LiesInsideParent(const SymbolInfo& parent, uint64_t nAt, uint32_t dwSize)
{
    uint64_t nEnd = nAt + dwSize;
    return nEnd <= parent.size && parent.offset + nEnd <= uint64_t{UINT32_MAX} + 1;
}

bool SubItemLiesInside(const SymbolInfo& parent, const DataTypeEntry* pSub)
{
    return LiesInsideParent(parent, pSub->offset, pSub->size);
}

bool ElementLiesInside(const SymbolInfo& parent, uint32_t nIndex, uint32_t dwElementSize)
{
    return LiesInsideParent(parent, uint64_t{nIndex} * dwElementSize, dwElementSize);
}

void DescribeOutside(const SymbolInfo& parent, const char* pszKind, std::string_view strChild, uint64_t nAt,
                     uint32_t dwSize, std::string* pstrWhy)
{
    if (!pstrWhy)
        return;
    char sz[160];
    std::snprintf(sz, sizeof sz, " at offset %llu (%u bytes) lies outside ", static_cast<unsigned long long>(nAt),
                  unsigned(dwSize));
    pstrWhy->assign(pszKind).append(strChild).append(sz).append(parent.name);
    std::snprintf(sz, sizeof sz, " (%u bytes at offset %u)", unsigned(parent.size), unsigned(parent.offset));
    pstrWhy->append(sz);
}

// A member's offset is relative to its structure, so the parent's is added; the group is
// inherited. The name is the member's own, without the parent's in front.
void FillFromSubItem(const SymbolInfo& parent, const DataTypeEntry* pSub, SymbolInfo& out)
{
    out.group = parent.group;
    out.offset = parent.offset + pSub->offset;
    out.size = pSub->size;
    out.dataType = pSub->dataType;
    out.name = DataTypeEntryName(pSub);
    out.typeName = DataTypeEntryTypeName(pSub);
}

} // namespace

// Null is not refused, so callers test for a missing type separately. The limit protects the fixed
// arrays in FillElement, which have room for kMaxArrayDimensions.
bool IsRefusedType(const DataTypeEntry* pType)
{
    return pType && pType->arrayDimensions > kMaxArrayDimensions;
}

bool SameUploadInfo(const UploadInfo& a, const UploadInfo& b)
{
    return a.symbolCount == b.symbolCount && a.symbolSize == b.symbolSize && a.dataTypeCount == b.dataTypeCount
        && a.dataTypeSize == b.dataTypeSize;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

namespace {

constexpr uint64_t kByteOnes = 0x0101010101010101ull;
constexpr uint64_t kByteHighs = 0x8080808080808080ull;

// Eight characters at once as FoldCase gives them: 0x20 added to each byte 'A' to 'Z' (bytes of
// 0x80 and above stay as they are).
uint64_t FoldCaseWord(uint64_t w)
{
    uint64_t nLow7 = w & ~kByteHighs;
    uint64_t nFromA = nLow7 + (0x80 - 'A') * kByteOnes;     // high bit: at least 'A'
    uint64_t nBeyondZ = nLow7 + (0x80 - 'Z' - 1) * kByteOnes; // high bit: beyond 'Z'
    return w | ((nFromA & ~nBeyondZ & ~w & kByteHighs) >> 2);
}

uint64_t LoadWord(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// 1 to 7 bytes into the low bytes of a word, without reading beyond them (two loads that may
// overlap).
uint64_t LoadShortWord(const char* p, size_t n)
{
    auto byteAt = [p](size_t k) { return uint64_t(uint8_t(p[k])) << (8 * k); };
    if (n < 4)
        return byteAt(0) | byteAt(n / 2) | byteAt(n - 1);
    uint32_t dwLow, dwHigh;
    std::memcpy(&dwLow, p, 4);
    std::memcpy(&dwHigh, p + n - 4, 4);
    return uint64_t(dwLow) | uint64_t(dwHigh) << (8 * (n - 4));
}

// The name as a C string of at most nLength characters (it ends at a zero byte, as the scan
// reads it), case ignored, taken eight bytes a step (byte k of a step in bits 8k to 8k+7, as a
// little-endian load gives it); no byte beyond nLength is read.
uint32_t NameHash(const char* p, size_t nLength)
{
    uint64_t h = 14695981039346656037ull;
    size_t nHashed = 0;
    while (nHashed < nLength) {
        size_t nStep = nLength - nHashed;
        uint64_t w = nStep < 8 ? LoadShortWord(p + nHashed, nStep) : LoadWord(p + nHashed);
        uint64_t nValid = nStep < 8 ? (1ull << (8 * nStep)) - 1 : ~0ull;
        nStep = nStep < 8 ? nStep : 8;
        uint64_t nZeros = (w - kByteOnes) & ~w & kByteHighs & nValid; // its lowest bit is exact
        if (nZeros) {
            nStep = size_t(std::countr_zero(nZeros)) / 8;
            if (nStep == 0)
                break;
            w &= ~0ull >> (64 - 8 * nStep);
            nLength = nHashed + nStep;
        }
        h = (h ^ FoldCaseWord(w)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
        nHashed += nStep;
    }
    h ^= nHashed;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return uint32_t(h);
}

} // namespace

template <class SameName>
size_t CAdsParseSymbols::ProbeSlot(uint32_t dwHash, SameName sameName) const
{
    size_t nMask = m_aSymbolSlots.size() - 1;
    for (size_t i = dwHash & nMask;; i = (i + 1) & nMask) {
        const NameSlot& slot = m_aSymbolSlots[i];
        if (slot.nIndexPlus1 == 0 || (slot.dwHash == dwHash && sameName(SymbolEntryName(m_apSymbols[slot.nIndexPlus1 - 1]))))
            return i;
    }
}

size_t CAdsParseSymbols::FindSlot(std::string_view strName, uint32_t dwHash) const
{
    return ProbeSlot(dwHash, [&](const char* pszName) { return EqualNoCase(strName, pszName); });
}

CAdsParseSymbols::CAdsParseSymbols(const uint8_t* pSymbols, uint32_t dwSymbolLength, const uint8_t* pDataTypes,
                                   uint32_t dwDataTypeLength, int& bAccepted)
{
    bAccepted = 0;
    if (!CopyTable(m_symbolCopy, pSymbols, dwSymbolLength) || !CopyTable(m_dataTypeCopy, pDataTypes, dwDataTypeLength))
        return;
    Build(m_symbolCopy.data(), dwSymbolLength, m_dataTypeCopy.data(), dwDataTypeLength, 0, bAccepted);
}

CAdsParseSymbols::CAdsParseSymbols(InPlace inPlace, const uint8_t* pSymbols, uint32_t dwSymbolLength,
                                   const uint8_t* pDataTypes, uint32_t dwDataTypeLength, int& bAccepted)
{
    Build(pSymbols, dwSymbolLength, pDataTypes, dwDataTypeLength, inPlace.nSymbols, bAccepted);
}

void CAdsParseSymbols::Build(const uint8_t* pSymbols, uint32_t dwSymbolLength, const uint8_t* pDataTypes,
                             uint32_t dwDataTypeLength, uint32_t nSymbolsExpected, int& bAccepted)
{
    bAccepted = 0;
    try {
        bool bSymbols = BuildSymbols(pSymbols, dwSymbolLength, nSymbolsExpected);
        bool bDataTypes = BuildDataTypes(pDataTypes, dwDataTypeLength);
        bAccepted = bSymbols && bDataTypes;
    } catch (const std::exception&) {
        bAccepted = 0;
    }
    if (!bAccepted) {
        // A rejected table offers no entries, so nothing reads what the checks refused.
        m_dwShadowedSymbols = 0;
        m_nFirstShadowed = -1;
        m_apSymbols.clear();
        m_apDataTypes.clear();
        m_aSymbolSlots.clear();
        m_mapDataTypesByName.clear();
    }
    m_dwSymbolCount = uint32_t(m_apSymbols.size());
    m_dwDataTypeCount = uint32_t(m_apDataTypes.size());
}

bool CAdsParseSymbols::BuildSymbols(const uint8_t* pTable, uint32_t dwLength, uint32_t nSymbolsExpected)
{
    // Each name is hashed while the walk has its entry at hand.
    std::vector<uint32_t> adwHashes;
    auto fits = [&](const uint8_t* pEntry, uint64_t nAvailable) {
        if (!SymbolEntryFits(pEntry, nAvailable))
            return false;
        const auto* p = reinterpret_cast<const SymbolEntry*>(pEntry);
        adwHashes.push_back(NameHash(SymbolEntryName(p), p->nameLength));
        return true;
    };
    // No more entries than the table has room for, whatever the count said.
    size_t nReserved = std::min<size_t>(nSymbolsExpected, dwLength / sizeof(SymbolEntry));
    m_apSymbols.reserve(nReserved);
    adwHashes.reserve(nReserved);
    if (!WalkTable(pTable, dwLength, m_apSymbols, fits))
        return false;
    size_t nSlots = 16;
    int nSlotBits = 4;
    for (; nSlots < 2 * m_apSymbols.size(); nSlots *= 2)
        ++nSlotBits;
    m_aSymbolSlots.assign(nSlots, NameSlot{0, 0});

    // The symbols go in by the top bits of their home slots (a stable counting sort), so that
    // the probes of one stretch of the map stay in the cache; the first symbol of a name still
    // goes in first, and keeps its slot, as the scan in table order would find it first.
    uint32_t nCount = uint32_t(m_apSymbols.size());
    int nShift = nSlotBits > kSlotBucketBits ? nSlotBits - kSlotBucketBits : 0;
    std::vector<uint32_t> anOrder(nCount), anBucketStart((size_t{1} << kSlotBucketBits) + 1, 0);
    auto bucketOf = [&](uint32_t dwHash) { return (dwHash & (nSlots - 1)) >> nShift; };
    for (uint32_t dwHash : adwHashes)
        ++anBucketStart[bucketOf(dwHash) + 1];
    for (size_t b = 1; b < anBucketStart.size(); ++b)
        anBucketStart[b] += anBucketStart[b - 1];
    for (uint32_t i = 0; i < nCount; ++i)
        anOrder[anBucketStart[bucketOf(adwHashes[i])]++] = i;
    for (uint32_t i : anOrder) {
        // The symbol's own name is read only when a hash matches: it may not be in the cache.
        size_t nSlot = ProbeSlot(adwHashes[i], [&](const char* pszName) {
            return EqualNoCase(SymbolEntryName(m_apSymbols[i]), pszName);
        });
        NameSlot& slot = m_aSymbolSlots[nSlot];
        if (slot.nIndexPlus1 == 0)
            slot = NameSlot{adwHashes[i], i + 1};
        else if (m_dwShadowedSymbols++ == 0 || i < m_nFirstShadowed)
            m_nFirstShadowed = i;
    }
    return true;
}

bool CAdsParseSymbols::BuildDataTypes(const uint8_t* pTable, uint32_t dwLength)
{
    auto fits = [](const uint8_t* pEntry, uint64_t nAvailable) { return DataTypeEntryFits(pEntry, nAvailable, 0); };
    if (!WalkTable(pTable, dwLength, m_apDataTypes, fits))
        return false;
    m_mapDataTypesByName.reserve(m_apDataTypes.size());
    for (const DataTypeEntry* p : m_apDataTypes)
        m_mapDataTypesByName.try_emplace(DataTypeEntryName(p), p);
    return true;
}

CAdsParseSymbols::~CAdsParseSymbols() = default;

uint32_t CAdsParseSymbols::GetSymbolCount() const
{
    return m_dwSymbolCount;
}

uint32_t CAdsParseSymbols::GetDataTypeCount() const
{
    return m_dwDataTypeCount;
}

int CAdsParseSymbols::GetSymbolInfo(uint32_t i, SymbolInfo& out) const
{
    const SymbolEntry* p = GetSymbolEntry(i);
    if (!p)
        return 0;
    out.group = p->indexGroup;
    out.offset = p->indexOffset;
    out.size = p->size;
    out.dataType = p->dataType;
    out.name = SymbolEntryName(p);
    out.typeName = SymbolEntryTypeName(p);
    return 1;
}

const SymbolEntry* CAdsParseSymbols::GetSymbolEntry(uint32_t i) const
{
    return i < m_dwSymbolCount ? m_apSymbols[i] : nullptr;
}

const char* CAdsParseSymbols::GetSymbolName(uint32_t i) const
{
    const SymbolEntry* p = GetSymbolEntry(i);
    return p ? SymbolEntryName(p) : nullptr;
}

const char* CAdsParseSymbols::GetSymbolTypeName(uint32_t i) const
{
    const SymbolEntry* p = GetSymbolEntry(i);
    return p ? SymbolEntryTypeName(p) : nullptr;
}

const char* CAdsParseSymbols::GetSymbolComment(uint32_t i) const
{
    const SymbolEntry* p = GetSymbolEntry(i);
    return p ? SymbolEntryComment(p) : nullptr;
}

uint32_t CAdsParseSymbols::GetChildCount(const DataTypeEntry* pEntry) const
{
    if (!pEntry || IsRefusedType(pEntry))
        return 0;
    // Sub-items take precedence over dimensions, in the same order as in GetChild and FindChild;
    // the three must agree.
    if (pEntry->subItemCount != 0)
        return pEntry->subItemCount;
    if (pEntry->arrayDimensions != 0)
        return ElementTotal(pEntry);
    return 0;
}

uint32_t CAdsParseSymbols::GetTypeChildCount(const char* pszTypeName) const
{
    return GetChildCount(FindDataType(pszTypeName));
}

uint32_t CAdsParseSymbols::GetSymbolChildCount(uint32_t i) const
{
    if (i >= m_dwSymbolCount)
        return 0;
    return GetTypeChildCount(GetSymbolTypeName(i));
}

// Requires at least one and at most kMaxArrayDimensions dimensions, and nIndex below ElementTotal.
// That total is then not 0, so no stride is 0 and the divisions below are defined.
void CAdsParseSymbols::FillElement(const SymbolInfo& parent, const DataTypeEntry* pType, uint32_t nIndex,
                                   uint32_t dwElementSize, SymbolInfo& out) const
{
    const ArrayDimension* pDims = DataTypeEntryDimensions(pType);
    int n = pType->arrayDimensions;
    uint64_t anStride[kMaxArrayDimensions];
    // The last dimension varies fastest. Counts 2, 3, 4 give strides 12, 4, 1, and nIndex 17
    // splits into positions 1, 1, 1; with lower bounds of 1 the suffix is "[2,2,2]".
    anStride[n - 1] = 1;
    for (int d = n - 1; d > 0; --d)
        anStride[d - 1] = anStride[d] * pDims[d].elementCount;

    out.group = parent.group;
    out.offset = uint32_t(parent.offset + uint64_t{nIndex} * dwElementSize);
    out.size = dwElementSize;
    out.dataType = pType->dataType;
    out.typeName = DataTypeEntryTypeName(pType);

    // Each dimension takes at most 12 characters, a separator and the 11 of "-2147483648"; the 2
    // more hold the closing bracket and a spare byte.
    char szSuffix[kMaxArrayDimensions * 12 + 2];
    size_t nAt = 0;
    uint64_t nRest = nIndex;
    for (int d = 0; d < n; ++d) {
        uint64_t q = nRest / anStride[d];
        nRest %= anStride[d];
        // The bound plus the position, as the PLC's signed 32-bit index.
        int32_t nElement = int32_t(uint32_t(pDims[d].lowerBound) + uint32_t(q));
        nAt += size_t(std::snprintf(szSuffix + nAt, sizeof szSuffix - nAt, "%c%d", d == 0 ? '[' : ',', int(nElement)));
    }
    // Overwrites the zero written by snprintf; the append below passes the length, so no
    // terminator is needed.
    szSuffix[nAt++] = ']';
    out.name.assign(parent.name).append(szSuffix, nAt);
}

int CAdsParseSymbols::GetChild(const SymbolInfo& parent, uint32_t nIndex, SymbolInfo& out) const
{
    const DataTypeEntry* pType = FindDataType(parent.typeName.c_str());
    if (!pType || IsRefusedType(pType))
        return 0;
    if (pType->subItemCount != 0) {
        const DataTypeEntry* pSub = GetSubItem(pType, nIndex);
        if (!pSub || !SubItemLiesInside(parent, pSub))
            return 0;
        FillFromSubItem(parent, pSub, out);
        return 1;
    }
    if (pType->arrayDimensions == 0 || nIndex >= ElementTotal(pType))
        return 0;
    uint32_t dwElementSize = ElementSize(pType);
    if (!ElementLiesInside(parent, nIndex, dwElementSize))
        return 0;
    FillElement(parent, pType, nIndex, dwElementSize, out);
    return 1;
}

const DataTypeEntry* CAdsParseSymbols::FindDataType(const char* pszTypeName) const
{
    if (!pszTypeName)
        return nullptr;
    // The half-open range [nLow, nHigh) shrinks on each turn, so the search ends on unsorted
    // tables too, where a miss does not yet prove the name absent.
    size_t nLow = 0, nHigh = m_dwDataTypeCount;
    while (nLow < nHigh) {
        size_t nMiddle = nLow + (nHigh - nLow) / 2;
        int nOrder = std::strcmp(pszTypeName, DataTypeEntryName(m_apDataTypes[nMiddle]));
        if (nOrder == 0)
            return m_apDataTypes[nMiddle];
        if (nOrder < 0)
            nHigh = nMiddle;
        else
            nLow = nMiddle + 1;
    }
    // Unsorted tables: the first equal name in table order, as a scan would find it.
    auto it = m_mapDataTypesByName.find(pszTypeName);
    return it == m_mapDataTypesByName.end() ? nullptr : it->second;
}

bool CAdsParseSymbols::IsRefusedTypeName(const char* pszTypeName) const
{
    return IsRefusedType(FindDataType(pszTypeName));
}

const DataTypeEntry* CAdsParseSymbols::GetDataTypeEntry(uint32_t i) const
{
    return i < m_dwDataTypeCount ? m_apDataTypes[i] : nullptr;
}

const DataTypeEntry* CAdsParseSymbols::GetSubItem(const DataTypeEntry* pEntry, uint32_t k) const
{
    if (!pEntry || k >= pEntry->subItemCount)
        return nullptr;
    // Sub-items vary in length, so reaching number k means stepping over the k before it; the
    // steps rely on the lengths checked at construction.
    const DataTypeEntry* pSub = DataTypeEntryFirstSubItem(pEntry);
    for (uint32_t j = 0; j < k; ++j)
        pSub = DataTypeEntryNextSubItem(pSub);
    return pSub;
}

int64_t CAdsParseSymbols::FindSymbol(std::string_view strName) const
{
    if (m_aSymbolSlots.empty())
        return -1;
    return int64_t{m_aSymbolSlots[FindSlot(strName, NameHash(strName.data(), strName.size()))].nIndexPlus1} - 1;
}

int64_t CAdsParseSymbols::FindSymbolLinear(std::string_view strName) const
{
    for (uint32_t i = 0; i < m_dwSymbolCount; ++i)
        if (EqualNoCase(strName, GetSymbolName(i)))
            return i;
    return -1;
}

int CAdsParseSymbols::FindChild(const SymbolInfo& parent, std::string_view strName, SymbolInfo& out,
                                std::string* pstrWhy) const
{
    const DataTypeEntry* pType = FindDataType(parent.typeName.c_str());
    if (!pType || IsRefusedType(pType))
        return 0;
    if (pType->subItemCount != 0) {
        const DataTypeEntry* pSub = DataTypeEntryFirstSubItem(pType);
        for (uint32_t k = 0; k < pType->subItemCount; ++k) {
            if (EqualNoCase(strName, DataTypeEntryName(pSub))) {
                if (!SubItemLiesInside(parent, pSub)) {
                    DescribeOutside(parent, "member ", DataTypeEntryName(pSub), pSub->offset, pSub->size, pstrWhy);
                    return 0;
                }
                FillFromSubItem(parent, pSub, out);
                return 1;
            }
            pSub = DataTypeEntryNextSubItem(pSub);
        }
        return 0;
    }
    uint32_t nTotal = pType->arrayDimensions ? ElementTotal(pType) : 0;
    if (nTotal == 0 || strName.size() <= parent.name.size()
        || !EqualNoCase(strName.substr(0, parent.name.size()), parent.name))
        return 0;

    // An element is named by the parent's name and "[i,j,..]" in the listing's own "%d" form;
    // its position follows from the bounds, so the elements need not be listed.
    std::string_view suffix = strName.substr(parent.name.size());
    const ArrayDimension* pDims = DataTypeEntryDimensions(pType);
    uint64_t nIndex = 0;
    for (uint16_t d = 0; d < pType->arrayDimensions; ++d) {
        if (suffix.empty() || suffix[0] != (d == 0 ? '[' : ','))
            return 0;
        suffix.remove_prefix(1);
        int32_t nElement;
        if (!ParseIndexNumber(suffix, nElement))
            return 0;
        uint32_t q = uint32_t(nElement) - uint32_t(pDims[d].lowerBound);
        if (q >= pDims[d].elementCount)
            return 0;
        nIndex = nIndex * pDims[d].elementCount + q;
    }
    if (suffix != "]")
        return 0;
    uint32_t dwElementSize = ElementSize(pType);
    if (!ElementLiesInside(parent, uint32_t(nIndex), dwElementSize)) {
        DescribeOutside(parent, "element ", strName, nIndex * dwElementSize, dwElementSize, pstrWhy);
        return 0;
    }
    FillElement(parent, pType, uint32_t(nIndex), dwElementSize, out);
    return 1;
}

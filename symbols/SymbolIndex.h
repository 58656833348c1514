// The symbol index of one unit: CAdsParseSymbols over its symbol and data-type tables, read where
// they are (the loaders' form: the unit's blocks outlive the index) or from copies of its own.
// Built by a loader once per load, immutable afterwards, used on the channel's connection thread
// and released under the channel lock; it takes no lock of its own. Everything it returns points
// into the tables it reads; SymbolInfo values carry their own texts.
//
// Construction checks every entry before anything reads it: the chain of entry lengths must end
// exactly at the table's end, and each entry's head, texts with their terminating zeros,
// dimension records and sub-items (recursively, to a limited depth) must lie inside the entry.
// A table that fails any check is not accepted. A type with more than nine dimensions is kept
// but refused: it has no children and whatever has that type resolves to no tag, while the
// rest of the table serves.
#pragma once

#include "symbols/SymbolTables.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr int kMaxArrayDimensions = 9;
constexpr int kMaxSubItemDepth = 32;

// What one load of a unit's tables saw, kept with the index that load built, so that it goes
// when the tables are released: the symbol version the work cycle had read and the upload
// information the tables came with. A PLC whose version or upload information differs from
// these no longer has the layout these tables describe.
struct SymbolTableLoad {
    int32_t nSymbolVersion = -1;     // 0-255
    UploadInfo info{};               // as the PLC answered it, or as the cache file kept it
    bool bFromFile = false;
    bool bCacheFilePending = false;  // an upload whose cache file is still to be written
    bool bReadsServed = false;       // a work cycle since found DCBs queued (see SymbolUpload.h)
    uint32_t nCallsPending = 0;      // work cycles that found the unit busy since
    uint32_t dwLoadedAt = 0;         // host clock, ms
};
// The counts and sizes of both tables agree. The two words after them are left out: they are
// not the tables' layout and a PLC may change them while its program stays the same.
bool SameUploadInfo(const UploadInfo& a, const UploadInfo& b);

// One symbol, member or array element.
struct SymbolInfo {
    uint32_t group = 0;
    uint32_t offset = 0;    // of the item's first byte
    uint32_t size = 0;
    uint32_t dataType = 0;
    std::string name;       // symbol name; member name; parent's name + index suffix for an element
    std::string typeName;   // of an array element: the element type
};

class CAdsParseSymbols {
public:
    // Copies both tables and checks them; bAccepted is 1 when both are well-formed, else 0.
    CAdsParseSymbols(const uint8_t* pSymbols, uint32_t dwSymbolLength, const uint8_t* pDataTypes,
                     uint32_t dwDataTypeLength, int& bAccepted);
    // The same over the tables in place, without copies: they must stay, unchanged, for as long
    // as the index does. Every read of the checks and operations stays within the lengths given.
    // nSymbols is the count the tables are said to hold (their upload information), so that the
    // entry lists are made once; a wrong count costs time, never a result.
    struct InPlace {
        uint32_t nSymbols = 0;
    };
    CAdsParseSymbols(InPlace, const uint8_t* pSymbols, uint32_t dwSymbolLength, const uint8_t* pDataTypes,
                     uint32_t dwDataTypeLength, int& bAccepted);
    CAdsParseSymbols(const CAdsParseSymbols&) = delete;
    CAdsParseSymbols& operator=(const CAdsParseSymbols&) = delete;

    // The operations, in their fixed order; indexes count from 0 in table order.
    virtual ~CAdsParseSymbols();
    virtual uint32_t GetSymbolCount() const;
    virtual uint32_t GetDataTypeCount() const;
    virtual int GetSymbolInfo(uint32_t i, SymbolInfo& out) const;       // 0: out untouched
    virtual const SymbolEntry* GetSymbolEntry(uint32_t i) const;
    virtual const char* GetSymbolName(uint32_t i) const;
    virtual const char* GetSymbolTypeName(uint32_t i) const;
    virtual const char* GetSymbolComment(uint32_t i) const;
    // Sub-items when there are any, else the product of the element counts (0 when that product
    // does not fit 32 bits), else 0.
    virtual uint32_t GetChildCount(const DataTypeEntry* pEntry) const;
    virtual uint32_t GetTypeChildCount(const char* pszTypeName) const;
    virtual uint32_t GetSymbolChildCount(uint32_t i) const;
    // Child nIndex of parent: a structure's member, or an array's element numbered row-major. A
    // child whose range does not lie inside the parent's (its offset and size against the
    // parent's size, in 64 bits) is none: reading or writing it would reach another variable.
    virtual int GetChild(const SymbolInfo& parent, uint32_t nIndex, SymbolInfo& out) const;
    // Case-sensitive: binary search in table order, then a scan; null when not found.
    virtual const DataTypeEntry* FindDataType(const char* pszTypeName) const;
    virtual const DataTypeEntry* GetDataTypeEntry(uint32_t i) const;

    // The load that built this index (set by the loader before the index is stored).
    SymbolTableLoad& Load() { return m_load; }
    const SymbolTableLoad& Load() const { return m_load; }

    // Symbols whose name (letter case ignored) an earlier symbol has already: a path names the
    // first in table order, and these serve no tag; the first of them, or -1 when none.
    uint32_t GetShadowedSymbolCount() const { return m_dwShadowedSymbols; }
    int64_t GetFirstShadowedSymbol() const { return m_nFirstShadowed; }

    // True when the named type has more array dimensions than kMaxArrayDimensions.
    bool IsRefusedTypeName(const char* pszTypeName) const;

    // Sub-item k of an entry, or null when k is not below its subItemCount.
    const DataTypeEntry* GetSubItem(const DataTypeEntry* pEntry, uint32_t k) const;

    // The first symbol in table order whose name equals strName without regard to letter case,
    // through a map built with the index; -1 when there is none.
    int64_t FindSymbol(std::string_view strName) const;
    // The same answer by a scan over all symbols (the definition the map must agree with).
    int64_t FindSymbolLinear(std::string_view strName) const;

    // The first child of parent whose name equals strName without regard to letter case, as a
    // walk over GetChild would find it; an array element is computed from the name's index
    // suffix instead of listing the elements. A child of that name that lies outside its parent
    // is none too, and pstrWhy (when given) says so.
    int FindChild(const SymbolInfo& parent, std::string_view strName, SymbolInfo& out,
                  std::string* pstrWhy = nullptr) const;

private:
    // One slot of the open-addressing symbol map: the name's hash and the symbol's index + 1.
    struct NameSlot {
        uint32_t dwHash;
        uint32_t nIndexPlus1;  // 0: empty
    };

    void Build(const uint8_t* pSymbols, uint32_t dwSymbolLength, const uint8_t* pDataTypes,
               uint32_t dwDataTypeLength, uint32_t nSymbolsExpected, int& bAccepted);
    bool BuildSymbols(const uint8_t* pTable, uint32_t dwLength, uint32_t nSymbolsExpected);
    bool BuildDataTypes(const uint8_t* pTable, uint32_t dwLength);
    // The slot holding a symbol of that name, or the empty slot where it would go.
    size_t FindSlot(std::string_view strName, uint32_t dwHash) const;
    template <class SameName>
    size_t ProbeSlot(uint32_t dwHash, SameName sameName) const;
    void FillElement(const SymbolInfo& parent, const DataTypeEntry* pType, uint32_t nIndex,
                     uint32_t dwElementSize, SymbolInfo& out) const;

    std::vector<uint8_t> m_symbolCopy;     // the copying form: the table and four zero bytes
    std::vector<uint8_t> m_dataTypeCopy;
    uint32_t m_dwSymbolCount = 0;
    uint32_t m_dwDataTypeCount = 0;
    std::vector<const SymbolEntry*> m_apSymbols;
    std::vector<const DataTypeEntry*> m_apDataTypes;
    std::vector<NameSlot> m_aSymbolSlots;   // a power of two, at most half full
    std::unordered_map<std::string_view, const DataTypeEntry*> m_mapDataTypesByName; // first wins
    uint32_t m_dwShadowedSymbols = 0;
    int64_t m_nFirstShadowed = -1;
    SymbolTableLoad m_load;
};

// Letter case ignored the way the driver compares symbol and member names (ASCII letters only).
bool EqualNoCase(std::string_view a, std::string_view b);

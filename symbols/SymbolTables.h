// The layouts of the tables a PLC runtime publishes: the upload information, the symbol table and
// the data-type table, and the ADS data type identifiers the driver acts on. All integers are
// little-endian; the records are packed and read in place from byte copies, so they may sit at
// any address. The same bytes are kept unchanged in the symbol cache file.
#pragma once

#include <cstdint>

// ADS data type identifiers.
enum : uint32_t {
    kAdsTypeInt16 = 2, kAdsTypeInt32 = 3, kAdsTypeReal32 = 4, kAdsTypeInt8 = 16, kAdsTypeUInt8 = 17,
    kAdsTypeUInt16 = 18, kAdsTypeUInt32 = 19, kAdsTypeString = 30, kAdsTypeBit = 33,
};

#pragma pack(push, 1)

// The answer to an ADS read of index group 0xF00F, offset 0, length 24.
struct UploadInfo {
    uint32_t symbolCount;
    uint32_t symbolSize;    // bytes of the symbol table
    uint32_t dataTypeCount;
    uint32_t dataTypeSize;  // bytes of the data-type table
    uint32_t reserved[2];   // not interpreted; kept in the cache file
};

// The fixed head of one symbol entry; name, typeName and comment follow, each zero-terminated.
struct SymbolEntry {
    uint32_t entryLength;   // bytes from this entry's start to the next one's
    uint32_t indexGroup;
    uint32_t indexOffset;
    uint32_t size;
    uint32_t dataType;
    uint32_t flags;
    uint16_t nameLength;    // without the terminating zero
    uint16_t typeLength;
    uint16_t commentLength;
};

// The fixed head of one data-type entry, and of each sub-item (member) nested in it. After the
// three texts come arrayDimensions ArrayDimension records, then subItemCount sub-items.
struct DataTypeEntry {
    uint32_t entryLength;   // to the next entry; for a sub-item, to the next sub-item of its parent
    uint32_t reserved[3];
    uint32_t size;          // one value of the type; of an array type, the whole array
    uint32_t offset;        // of a sub-item: its byte offset within the parent
    uint32_t dataType;
    uint32_t flags;
    uint16_t nameLength;
    uint16_t typeLength;
    uint16_t commentLength;
    uint16_t arrayDimensions;
    uint16_t subItemCount;
};

struct ArrayDimension {
    int32_t lowerBound;     // index of the first element in this dimension
    uint32_t elementCount;
};

#pragma pack(pop)

static_assert(sizeof(UploadInfo) == 24);
static_assert(sizeof(SymbolEntry) == 30);
static_assert(sizeof(DataTypeEntry) == 42);
static_assert(sizeof(ArrayDimension) == 8);

// The texts of an entry start right after its head, one after another, each with its zero.
inline const char* SymbolEntryName(const SymbolEntry* p)
{
    return reinterpret_cast<const char*>(p) + sizeof(SymbolEntry);
}
inline const char* SymbolEntryTypeName(const SymbolEntry* p)
{
    return SymbolEntryName(p) + p->nameLength + 1;
}
inline const char* SymbolEntryComment(const SymbolEntry* p)
{
    return SymbolEntryTypeName(p) + p->typeLength + 1;
}
inline const char* DataTypeEntryName(const DataTypeEntry* p)
{
    return reinterpret_cast<const char*>(p) + sizeof(DataTypeEntry);
}
inline const char* DataTypeEntryTypeName(const DataTypeEntry* p)
{
    return DataTypeEntryName(p) + p->nameLength + 1;
}
inline const char* DataTypeEntryComment(const DataTypeEntry* p)
{
    return DataTypeEntryTypeName(p) + p->typeLength + 1;
}
inline const ArrayDimension* DataTypeEntryDimensions(const DataTypeEntry* p)
{
    return reinterpret_cast<const ArrayDimension*>(DataTypeEntryComment(p) + p->commentLength + 1);
}
// The first sub-item, right after the dimensions.
inline const DataTypeEntry* DataTypeEntryFirstSubItem(const DataTypeEntry* p)
{
    return reinterpret_cast<const DataTypeEntry*>(DataTypeEntryDimensions(p) + p->arrayDimensions);
}
// The sub-item after p within the same parent.
inline const DataTypeEntry* DataTypeEntryNextSubItem(const DataTypeEntry* p)
{
    return reinterpret_cast<const DataTypeEntry*>(reinterpret_cast<const uint8_t*>(p) + p->entryLength);
}

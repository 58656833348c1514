// Builds symbol and data-type tables byte by byte, in the PLC's layout, for tests, the fuzz
// seeds and the benchmark. Lengths are computed unless a test overrides them to break a table.
#pragma once

#include "symbols/SymbolTables.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace symtest {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first whatever the host's byte order: 0x4020 becomes 20 40 00 00.
inline void Put32(std::vector<uint8_t>& v, uint32_t n)
{
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(n >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& v, uint16_t n)
{
    v.push_back(uint8_t(n));
    v.push_back(uint8_t(n >> 8));
}
// The closing zero comes on top of the length written elsewhere: "INT" is announced as 3 and takes
// 4 bytes.
inline void PutText(std::vector<uint8_t>& v, const std::string& s)
{
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
}
// Overwrites four bytes that must already exist, so at + 4 may not exceed v.size(). Nothing is
// appended or checked here.
inline void Set32(std::vector<uint8_t>& v, size_t at, uint32_t n)
{
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(n >> (8 * i));
}

struct Symbol {
    std::string name;
    uint32_t group = 0x4020, offset = 0, size = 2, dataType = kAdsTypeInt16;
    std::string typeName = "INT";
    std::string comment;
    uint32_t flags = 0;
    uint32_t padding = 0;   // bytes after the comment's zero, inside the entry
};

// The fixed part is 30 bytes, six 32-bit and three 16-bit fields, followed by three
// zero-terminated texts. A symbol named "A" with the default type and no comment takes 30 + 2 + 4
// + 1 = 37 bytes.
inline std::vector<uint8_t> EncodeSymbol(const Symbol& s)
{
    std::vector<uint8_t> v;
    // Holds the place of the entry length, which is known only once texts and padding are in.
    Put32(v, 0);
    Put32(v, s.group);
    Put32(v, s.offset);
    Put32(v, s.size);
    Put32(v, s.dataType);
    Put32(v, s.flags);
    Put16(v, uint16_t(s.name.size()));
    Put16(v, uint16_t(s.typeName.size()));
    Put16(v, uint16_t(s.comment.size()));
    PutText(v, s.name);
    PutText(v, s.typeName);
    PutText(v, s.comment);
    // The added bytes are zero and count in the entry length, so a reader has to step by that
    // length rather than by the end of the comment.
    v.resize(v.size() + s.padding);
    Set32(v, 0, uint32_t(v.size()));
    return v;
}

// Serves for whole types, arrays and structure members alike; dims and subItems make the
// difference, and both may be empty.
struct DataType {
    std::string name;
    uint32_t size = 0, offset = 0, dataType = 65;
    std::string typeName;
    std::string comment;
    uint32_t flags = 0;
    std::vector<std::pair<int32_t, uint32_t>> dims;   // lower bound, element count
    std::vector<DataType> subItems;
    uint32_t padding = 0;
};

// The fixed part is 42 bytes: eight 32-bit fields and five 16-bit ones. Texts, dimensions,
// sub-items and padding follow in that order.
inline std::vector<uint8_t> EncodeDataType(const DataType& t)
{
    std::vector<uint8_t> v;
    Put32(v, 0);
    for (int i = 0; i < 3; ++i) Put32(v, 0);
    Put32(v, t.size);
    Put32(v, t.offset);
    Put32(v, t.dataType);
    Put32(v, t.flags);
    Put16(v, uint16_t(t.name.size()));
    Put16(v, uint16_t(t.typeName.size()));
    Put16(v, uint16_t(t.comment.size()));
    Put16(v, uint16_t(t.dims.size()));
    Put16(v, uint16_t(t.subItems.size()));
    PutText(v, t.name);
    PutText(v, t.typeName);
    PutText(v, t.comment);
    for (auto [nLower, nCount] : t.dims) {
        // A negative bound keeps its two's complement bits: -2 is stored as FE FF FF FF.
        Put32(v, uint32_t(nLower));
        Put32(v, nCount);
    }
    // Sub-items are complete entries with their own length, nested to any depth. They lie inside
    // this entry, so its length includes them.
    for (const DataType& sub : t.subItems) {
        std::vector<uint8_t> s = EncodeDataType(sub);
        v.insert(v.end(), s.begin(), s.end());
    }
    v.resize(v.size() + t.padding);
    Set32(v, 0, uint32_t(v.size()));
    return v;
}

// A member of a structure.
inline DataType Member(std::string name, std::string typeName, uint32_t dataType, uint32_t offset, uint32_t size)
{
    DataType t;
    t.name = std::move(name);
    t.typeName = std::move(typeName);
    t.dataType = dataType;
    t.offset = offset;
    t.size = size;
    return t;
}

// The size is taken as given, not summed from the members, so gaps between members are possible.
inline DataType Struct(std::string name, uint32_t size, std::vector<DataType> members)
{
    DataType t;
    t.name = std::move(name);
    t.size = size;
    t.dataType = 65;
    t.subItems = std::move(members);
    return t;
}

inline DataType Array(std::string name, std::string elementType, uint32_t dataType, uint32_t size,
                      std::vector<std::pair<int32_t, uint32_t>> dims)
{
    DataType t;
    t.name = std::move(name);
    t.typeName = std::move(elementType);
    t.dataType = dataType;
    t.size = size;
    t.dims = std::move(dims);
    return t;
}

struct Tables {
    std::vector<uint8_t> symbols;
    std::vector<uint8_t> dataTypes;
    uint32_t symbolCount = 0, dataTypeCount = 0;

    Tables& Add(const Symbol& s)
    {
        std::vector<uint8_t> v = EncodeSymbol(s);
        symbols.insert(symbols.end(), v.begin(), v.end());
        ++symbolCount;
        return *this;
    }
    Tables& Add(const DataType& t)
    {
        std::vector<uint8_t> v = EncodeDataType(t);
        dataTypes.insert(dataTypes.end(), v.begin(), v.end());
        // Counts top-level entries only; sub-items are already inside their parent's bytes.
        ++dataTypeCount;
        return *this;
    }
    // Sizes are read from the vectors at the time of the call, so call it after the last Add.
    UploadInfo Info() const
    {
        return UploadInfo{symbolCount, uint32_t(symbols.size()), dataTypeCount, uint32_t(dataTypes.size()), {0, 0}};
    }
};

} // namespace symtest

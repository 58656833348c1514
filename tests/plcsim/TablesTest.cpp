// The published tables, read back with a reader of their own: entry chains, lengths and padding,
// the fields of symbol and data-type entries, sub-items, array dimensions, upload information.
#include "tools/plcsim/Tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace plcsim {
namespace {

// Parses a small program text, builds its tables with BuildTables and decodes the raw bytes again
// without using the builder's own layout code. ReadSymbols and ReadTypes step along a table by the
// length stored at the start of an entry, and ReadType calls itself for sub-items. Both return
// plain views, which the tests compare with the parsed Program or with sizes and offsets worked
// out by hand. U32 copies in the host's byte order while U16 takes the low byte first, so the two
// agree on a little-endian host.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { uint32_t v; std::memcpy(&v, &b[at], 4); return v; }
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A zero-terminated text of the given length at 'at'; fails the test when the zero is missing.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    EXPECT_LE(at + n + 1, b.size());
    // The expectation above does not stop the test, so this second check keeps the reads below
    // inside the buffer.
    if (at + n + 1 > b.size())
        return {};
    EXPECT_EQ(b[at + n], 0) << "text at " << at << " not terminated";
    return std::string(reinterpret_cast<const char*>(&b[at]), n);
}

struct SymbolView {
    uint32_t dwEntryLength, dwGroup, dwOffset, dwSize, dwType;
    std::string strName, strType, strComment;
};

// An entry has 30 fixed bytes: five values at 0 to 16, four bytes at 20 that are passed over, and
// the text lengths at 24, 26 and 28. The three texts follow, each with a zero that its length does
// not count.
std::vector<SymbolView> ReadSymbols(const std::vector<uint8_t>& b)
{
    std::vector<SymbolView> out;
    size_t at = 0;
    while (at < b.size()) {
        SymbolView s{U32(b, at), U32(b, at + 4), U32(b, at + 8), U32(b, at + 12), U32(b, at + 16), {}, {}, {}};
        size_t nName = U16(b, at + 24), nType = U16(b, at + 26), nComment = U16(b, at + 28);
        s.strName = Text(b, at + 30, nName);
        s.strType = Text(b, at + 31 + nName, nType);
        s.strComment = Text(b, at + 32 + nName + nType, nComment);
        // The fixed bytes and three zeros make 33. Texts of 12, 5 and 7 characters need 57 bytes,
        // so with the padding checked below the entry takes at least 60.
        EXPECT_GE(s.dwEntryLength, 33 + nName + nType + nComment) << s.strName;
        EXPECT_EQ(s.dwEntryLength % 4, 0u) << s.strName;
        // A zero length would keep the loop on the same entry for ever. It passes the
        // multiple-of-four check but fails the minimum above, and leaving here fails the end check
        // too.
        if (s.dwEntryLength == 0)
            break;
        at += s.dwEntryLength;
        out.push_back(s);
    }
    EXPECT_EQ(at, b.size()) << "the entry chain must end exactly at the table's end";
    return out;
}

struct TypeView {
    uint32_t dwEntryLength, dwSize, dwOffset, dwType;
    std::string strName, strType, strComment;
    // Lower bound, which may be negative, and number of elements rather than upper bound: [-2..2]
    // is {-2, 5}.
    std::vector<std::pair<int32_t, uint32_t>> dims;
    std::vector<TypeView> subItems;
};

// Decodes one entry with everything nested in it. After 42 fixed bytes come three terminated
// texts, then the dimensions, then the sub-items as complete entries of this same layout. Bytes 4
// to 15 and 28 to 31 are not looked at.
TypeView ReadType(const std::vector<uint8_t>& b, size_t at)
{
    TypeView t{U32(b, at), U32(b, at + 16), U32(b, at + 20), U32(b, at + 24), {}, {}, {}, {}, {}};
    size_t nName = U16(b, at + 32), nType = U16(b, at + 34), nComment = U16(b, at + 36);
    size_t nDims = U16(b, at + 38), nSubs = U16(b, at + 40);
    t.strName = Text(b, at + 42, nName);
    t.strType = Text(b, at + 43 + nName, nType);
    t.strComment = Text(b, at + 44 + nName + nType, nComment);
    size_t p = at + 45 + nName + nType + nComment;
    for (size_t d = 0; d < nDims; ++d, p += 8)
        t.dims.emplace_back(static_cast<int32_t>(U32(b, p)), U32(b, p + 4));
    for (size_t i = 0; i < nSubs; ++i) {
        t.subItems.push_back(ReadType(b, p));
        EXPECT_GT(t.subItems.back().dwEntryLength, 0u);
        // Steps by the length the sub-item states, which includes its padding, not by how much of
        // it was decoded.
        p += t.subItems.back().dwEntryLength;
    }
    // Contents may end before the entry does, because padding can follow them.
    EXPECT_LE(p, at + t.dwEntryLength) << t.strName << ": contents run past the entry";
    EXPECT_EQ(t.dwEntryLength % 4, 0u) << t.strName;
    return t;
}

std::vector<TypeView> ReadTypes(const std::vector<uint8_t>& b)
{
    std::vector<TypeView> out;
    size_t at = 0;
    // A zero length ends the walk early, and the check after the loop then reports it.
    while (at < b.size() && U32(b, at) != 0) {
        out.push_back(ReadType(b, at));
        at += out.back().dwEntryLength;
    }
    EXPECT_EQ(at, b.size());
    return out;
}

// The pointer leads into the given vector and is good only while that vector lives unchanged;
// nullptr means no type has exactly this name.
const TypeView* FindType(const std::vector<TypeView>& types, const std::string& strName)
{
    for (const TypeView& t : types)
        if (t.strName == strName)
            return &t;
    return nullptr;
}

class TablesTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string strError;
        // A fatal failure in the set-up makes googletest skip the test body, so no test looks at
        // tables that were not built.
        ASSERT_TRUE(ParseProgram(R"(
            TYPE
              ST_Inner : STRUCT  Flag : BOOL;  Value : LREAL;  END_STRUCT
              ST_Outer : STRUCT
                Tag : BYTE;
                Inner : ST_Inner;          // nested
                Arr : ARRAY [-1..1] OF INT;
                Name : STRING(5);
              END_STRUCT
            END_TYPE
            PROGRAM MAIN VAR
              Counter : UDINT;             // counts
              Outer : ST_Outer;
              Grid : ARRAY [0..1, -2..2] OF REAL;
              Nested : ARRAY [0..1] OF ARRAY [0..2] OF INT;
              Msg : STRING(10);
            END_VAR END_PROGRAM)", "t", m_program, strError)) << strError;
        m_tables = BuildTables(m_program);
    }
    Program m_program;
    Tables m_tables;
};

TEST_F(TablesTest, SymbolEntriesChainAndDescribeEachVariable)
{
    std::vector<SymbolView> symbols = ReadSymbols(m_tables.symbols);
    // Fatal, because the loop below indexes both lists with the same number.
    ASSERT_EQ(symbols.size(), m_program.variables.size());
    EXPECT_EQ(m_tables.dwSymbolCount, symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
        const Variable& var = m_program.variables[i];
        EXPECT_EQ(symbols[i].strName, var.strName);
        EXPECT_EQ(symbols[i].dwGroup, 0x4040u);
        EXPECT_EQ(symbols[i].dwOffset, var.dwOffset);
        EXPECT_EQ(symbols[i].dwSize, var.type->dwSize);
        EXPECT_EQ(symbols[i].strType, var.type->strName);
    }
    EXPECT_EQ(symbols[0].strComment, "counts");
    EXPECT_EQ(symbols[0].dwType, kAdsUInt32);
    EXPECT_EQ(symbols[1].dwType, kAdsBigType);
    EXPECT_EQ(symbols[2].strType, "ARRAY [0..1,-2..2] OF REAL");
    EXPECT_EQ(symbols[2].dwType, kAdsReal32);  // an array carries its element's type
    // 2 rows of 5 elements at 4 bytes.
    EXPECT_EQ(symbols[2].dwSize, 40u);
    EXPECT_EQ(symbols[4].dwType, kAdsString);
    // Ten characters and the terminating zero.
    EXPECT_EQ(symbols[4].dwSize, 11u);
}

TEST_F(TablesTest, DataTypeTableSortedWithMembersAndDimensions)
{
    std::vector<TypeView> types = ReadTypes(m_tables.dataTypes);
    EXPECT_EQ(m_tables.dwDataTypeCount, types.size());
    // Strictly less also rules out a name listed twice. As '-' comes before '0', "ARRAY [-1..1] OF
    // INT" stands before the arrays whose bounds start with 0.
    for (size_t i = 1; i < types.size(); ++i)
        EXPECT_LT(types[i - 1].strName, types[i].strName) << "sorted byte by byte";

    const TypeView* pOuter = FindType(types, "ST_Outer");
    ASSERT_NE(pOuter, nullptr);
    // The last member ends at 30 + 6 = 36, and the size is rounded up to 40 for the 8-byte
    // alignment that the LREAL in Inner brings.
    EXPECT_EQ(pOuter->dwSize, 40u);
    EXPECT_EQ(pOuter->dwType, kAdsBigType);
    ASSERT_EQ(pOuter->subItems.size(), 4u);
    const TypeView& tag = pOuter->subItems[0];
    const TypeView& inner = pOuter->subItems[1];
    const TypeView& arr = pOuter->subItems[2];
    const TypeView& name = pOuter->subItems[3];
    EXPECT_EQ(tag.strName, "Tag");
    EXPECT_EQ(tag.strType, "BYTE");
    EXPECT_EQ(inner.strType, "ST_Inner");
    EXPECT_EQ(inner.strComment, "nested");
    // Tag takes byte 0, and the LREAL inside moves the whole structure to the next multiple of 8.
    EXPECT_EQ(inner.dwOffset, 8u);
    EXPECT_EQ(inner.dwSize, 16u);
    EXPECT_EQ(arr.strType, "ARRAY [-1..1] OF INT");
    EXPECT_EQ(arr.dwOffset, 24u);
    EXPECT_EQ(arr.dims, (std::vector<std::pair<int32_t, uint32_t>>{{-1, 3}}));
    EXPECT_EQ(name.strType, "STRING(5)");
    // Three INTs from 24 end at 30, and the string follows without a gap.
    EXPECT_EQ(name.dwOffset, 30u);
    EXPECT_EQ(name.dwSize, 6u);

    const TypeView* pGrid = FindType(types, "ARRAY [0..1,-2..2] OF REAL");
    ASSERT_NE(pGrid, nullptr);
    EXPECT_EQ(pGrid->strType, "REAL");
    EXPECT_EQ(pGrid->dwSize, 40u);
    EXPECT_EQ(pGrid->dims, (std::vector<std::pair<int32_t, uint32_t>>{{0, 2}, {-2, 5}}));
    EXPECT_TRUE(pGrid->subItems.empty());

    // Each level of an array of arrays is a type of its own, and members' types are listed too.
    const TypeView* pNested = FindType(types, "ARRAY [0..1] OF ARRAY [0..2] OF INT");
    ASSERT_NE(pNested, nullptr);
    // The type text takes off the outermost level only; the inner array is found under its own
    // name.
    EXPECT_EQ(pNested->strType, "ARRAY [0..2] OF INT");
    EXPECT_NE(FindType(types, "ARRAY [0..2] OF INT"), nullptr);
    EXPECT_NE(FindType(types, "ARRAY [-1..1] OF INT"), nullptr);
    EXPECT_NE(FindType(types, "ST_Inner"), nullptr);
    // Elementary types are named by other entries but get none themselves.
    EXPECT_EQ(FindType(types, "INT"), nullptr);
}

TEST_F(TablesTest, UploadInfoGivesCountsAndSizes)
{
    auto info = UploadInfoBytes(m_tables);
    // Copied into a vector because U32 reads from one.
    std::vector<uint8_t> bytes(info.begin(), info.end());
    EXPECT_EQ(U32(bytes, 0), m_tables.dwSymbolCount);
    EXPECT_EQ(U32(bytes, 4), m_tables.symbols.size());
    EXPECT_EQ(U32(bytes, 8), m_tables.dwDataTypeCount);
    EXPECT_EQ(U32(bytes, 12), m_tables.dataTypes.size());
}

TEST(TablesEmptyTest, ProgramWithoutVariablesHasEmptyTables)
{
    Program program;
    std::string strError;
    ASSERT_TRUE(ParseProgram("PROGRAM MAIN END_PROGRAM", "t", program, strError)) << strError;
    Tables tables = BuildTables(program);
    EXPECT_TRUE(tables.symbols.empty());
    EXPECT_TRUE(tables.dataTypes.empty());
    auto info = UploadInfoBytes(tables);
    // Compares all 24 bytes with zero, including the last eight, which the test above does not
    // read.
    EXPECT_EQ(info, (std::array<uint8_t, 24>{}));
}

} // namespace
} // namespace plcsim

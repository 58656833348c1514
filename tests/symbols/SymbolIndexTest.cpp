/*
 * Checks CAdsParseSymbols, the index over a symbol table and a data-type table, on tables encoded
 * in memory. Damaged tables must be refused as a whole; good ones must list symbols, array
 * elements and structure members with the right names, offsets and sizes. Accepts builds each
 * table twice, copied and in place, and compares the two. The later tests take the plain listing
 * or the linear scan as the definition and hold the quick lookups, FindChild, FindSymbol and
 * FindVariableByOID, to the same answers on random input with fixed seeds.
 */
#include "tests/symbols/SymbolFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace symtest;

namespace {

// An index object comes back whether or not the tables are good. The constructor reports that
// through bAccepted, so a caller has to look at it before using the entries.
std::unique_ptr<CAdsParseSymbols> MakeIndex(const std::vector<uint8_t>& symbols, const std::vector<uint8_t>& dataTypes,
                                            int& bAccepted)
{
    return std::make_unique<CAdsParseSymbols>(symbols.data(), uint32_t(symbols.size()), dataTypes.data(),
                                              uint32_t(dataTypes.size()), bAccepted);
}

// Copies v into a heap block without spare bytes, which a vector's capacity could hide. An empty v
// gives a block of length 0 whose pointer is still not null.
std::unique_ptr<uint8_t[]> ExactBlock(const std::vector<uint8_t>& v)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[v.size()]);
    std::copy(v.begin(), v.end(), p.get());
    return p;
}

// The copying index and the one that reads the tables in place (the loaders') agree. The in-place
// one gets blocks of exactly the tables' sizes, so that a read past a table's end shows under
// AddressSanitizer, and a symbol count that is no count at all: it may cost time, not the result.
int Accepts(const std::vector<uint8_t>& symbols, const std::vector<uint8_t>& dataTypes)
{
    // -1 is neither answer, so a constructor that did not set the flag would show when the result
    // is compared with 0 or 1.
    int bAccepted = -1;
    auto pIndex = MakeIndex(symbols, dataTypes, bAccepted);
    if (!bAccepted) {
        EXPECT_EQ(pIndex->GetSymbolCount() + pIndex->GetDataTypeCount(), 0u) << "a rejected table offers no entries";
    }
    std::unique_ptr<uint8_t[]> pSymbols = ExactBlock(symbols), pDataTypes = ExactBlock(dataTypes);
    int bInPlace = -1;
    CAdsParseSymbols inPlace(CAdsParseSymbols::InPlace{0xFFFFFFFF}, pSymbols.get(), uint32_t(symbols.size()),
                             pDataTypes.get(), uint32_t(dataTypes.size()), bInPlace);
    EXPECT_EQ(bInPlace, bAccepted);
    EXPECT_EQ(inPlace.GetSymbolCount(), pIndex->GetSymbolCount());
    EXPECT_EQ(inPlace.GetDataTypeCount(), pIndex->GetDataTypeCount());
    if (inPlace.GetSymbolCount() > 0) {
        EXPECT_EQ(static_cast<const void*>(inPlace.GetSymbolEntry(0)), pSymbols.get()) << "read in place, not copied";
    }
    return bAccepted;
}

// Both names have six characters and the rest is alike, so the two entries are equally long and
// the second starts at v.size() / 2. The damage cases below rely on this.
std::vector<uint8_t> TwoSymbols()
{
    Symbol a, b;
    a.name = "MAIN.A";
    b.name = "MAIN.B";
    Tables t;
    t.Add(a).Add(b);
    return t.symbols;
}

// A table passes when its entry lengths chain to exactly its end and the texts, dimensions and
// sub-items stay inside their entry. Damage is done to a table already shown to be good, so the
// change is what causes the refusal.
TEST(SymbolIndex, TableChecks)
{
    Symbol bare;                              // all three texts empty: 33 bytes
    bare.typeName.clear();
    std::vector<uint8_t> vBare = EncodeSymbol(bare);
    // A head of 30 bytes and one zero for each of the three empty texts.
    ASSERT_EQ(vBare.size(), 33u);
    EXPECT_EQ(Accepts({}, {}), 1);
    EXPECT_EQ(Accepts(vBare, {}), 1);

    // Padding lies between an entry's last text and its end. The bare entry appended behind it is
    // found only by stepping with the entry's length, not with the lengths of its texts.
    Symbol padded = bare;
    padded.name = "MAIN.P";
    padded.padding = 7;
    std::vector<uint8_t> vPadded = EncodeSymbol(padded);
    vPadded.insert(vPadded.end(), vBare.begin(), vBare.end());
    EXPECT_EQ(Accepts(vPadded, {}), 1);

    struct Case {
        const char* pszWhat;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Offsets within an entry: its own length at 0, the name's length at 24, the comment's at 28,
    // the texts from 30, so 30 + 6 is the zero that ends MAIN.A. An entry length of zero would
    // never move the walk forward. With 0xFFFFFFF0 the second entry, which starts at 42, would end
    // at 26 in 32-bit arithmetic, back inside the table.
    const Case symbolCases[] = {
        {"last entry 4 bytes past the end", [](auto& v) { Set32(v, v.size() / 2, uint32_t(v.size() / 2 + 4)); }},
        {"zero entryLength 8 bytes before the end", [](auto& v) { v.resize(v.size() + 8, 0); }},
        {"entry shorter than its head", [](auto& v) { Set32(v, 0, 20); }},
        {"entryLength near 0xFFFFFFFF", [](auto& v) { Set32(v, v.size() / 2, 0xFFFFFFF0u); }},
        {"name without its zero", [](auto& v) { v[30 + 6] = 'X'; }},
        {"name longer than the entry", [](auto& v) { v[24] = 0xF0; }},
        {"comment past the entry", [](auto& v) { v[28] = 40; }},
        {"a few bytes after the last entry", [](auto& v) { v.push_back(1); v.push_back(0); }},
    };
    for (const Case& c : symbolCases) {
        std::vector<uint8_t> v = TwoSymbols();
        ASSERT_EQ(Accepts(v, {}), 1);
        c.damage(v);
        EXPECT_EQ(Accepts(v, {}), 0) << c.pszWhat;
    }

    // A grid of two dimensions, a structure with padding behind its members, and a structure
    // inside a structure. The damage cases count their offsets from this order.
    DataType grid = Array("ARRAY [0..1,5..7] OF DINT", "DINT", kAdsTypeInt32, 24, {{0, 2}, {5, 3}});
    DataType motor = Struct("ST_MOTOR", 8, {Member("A", "DINT", 3, 0, 4), Member("B", "DINT", 3, 4, 4)});
    motor.padding = 5;
    DataType nested = Struct("ST_OUTER", 8, {Struct("Inner", 8, {Member("A", "DINT", 3, 0, 4)})});
    std::vector<uint8_t> vTypes;
    for (const DataType& t : {grid, motor, nested}) {
        std::vector<uint8_t> e = EncodeDataType(t);
        vTypes.insert(vTypes.end(), e.begin(), e.end());
    }
    EXPECT_EQ(Accepts({}, vTypes), 1);

    // The motor entry starts at nGrid and the nested one at nGrid + nMotor.
    size_t nGrid = EncodeDataType(grid).size();
    size_t nMotor = EncodeDataType(motor).size();
    size_t nMotorSub = 42 + 2 + 5 + 1;               // head, "A", "DINT", an empty comment
    // In a type's entry the number of dimensions is at 38, the number of sub-items at 40, and the
    // texts start at 42. ST_MOTOR with its zero takes 9 bytes and its two empty texts one each, so
    // the first member starts at 42 + 11 = 53 and the second nMotorSub = 50 bytes later, at 103.
    const Case typeCases[] = {
        {"dimensions past the entry", [&](auto& v) { v[38] = 5; }},
        {"sub-item past its parent", [&](auto& v) { Set32(v, nGrid + 42 + 9 + 1 + 1, uint32_t(nMotor)); }},
        {"sub-item shorter than its head", [&](auto& v) { Set32(v, nGrid + 42 + 9 + 1 + 1 + nMotorSub, 41); }},
        {"more sub-items than the entry holds", [&](auto& v) { v[nGrid + 40] = 3; }},
        {"nested sub-item without its zero", [&](auto& v) { v[nGrid + nMotor + 42 + 9 + 1 + 1 + 42 + 5] = 'X'; }},
        {"sub-items nested too deep", [&](auto& v) {
             // The loop runs kMaxSubItemDepth + 1 times, which puts the leaf one level too deep.
             // This case replaces the whole table instead of damaging it.
             DataType t = Member("Leaf", "INT", 2, 0, 2);
             for (int d = 0; d <= kMaxSubItemDepth; ++d) t = Struct("Level", 2, {t});
             v = EncodeDataType(t); }},
    };
    for (const Case& c : typeCases) {
        std::vector<uint8_t> v = vTypes;
        c.damage(v);
        EXPECT_EQ(Accepts({}, v), 0) << c.pszWhat;
    }
    // One level fewer is accepted, which fixes the limit from both sides.
    DataType deepest = Member("Leaf", "INT", 2, 0, 2);
    for (int d = 0; d < kMaxSubItemDepth; ++d) deepest = Struct("Level", 2, {deepest});
    EXPECT_EQ(Accepts({}, EncodeDataType(deepest)), 1);
    DataType nine = Array("T9", "INT", 2, 2, std::vector<std::pair<int32_t, uint32_t>>(9, {0, 1}));
    EXPECT_EQ(Accepts({}, EncodeDataType(nine)), 1);
}

// A type of ten dimensions does not cost the table: it is accepted and counts both types. A symbol
// of that type has no children, by number or by name, while its neighbour of nine dimensions has
// all 2^9 = 512.
TEST(SymbolIndex, ATypeOfTenDimensionsIsRefusedAloneAndTheTableServes)
{
    Tables t;
    Symbol ten, nine;
    ten.name = "MAIN.ten";
    ten.typeName = "T10";
    nine.name = "MAIN.nine";
    nine.typeName = "T9";
    // Two bytes for each element: 2^10 * 2 = 2048 here and 2^9 * 2 = 1024 for the other.
    ten.size = 2048;
    nine.size = 1024;
    t.Add(ten).Add(nine);
    t.Add(Array("T10", "INT", kAdsTypeInt16, 2048, std::vector<std::pair<int32_t, uint32_t>>(10, {0, 2})));
    t.Add(Array("T9", "INT", kAdsTypeInt16, 1024, std::vector<std::pair<int32_t, uint32_t>>(9, {0, 2})));
    int bAccepted = 0;
    CAdsParseSymbols index(t.symbols.data(), uint32_t(t.symbols.size()), t.dataTypes.data(), uint32_t(t.dataTypes.size()),
                           bAccepted);
    ASSERT_EQ(bAccepted, 1);
    EXPECT_EQ(index.GetDataTypeCount(), 2u);
    SymbolInfo info, child;
    ASSERT_TRUE(index.GetSymbolInfo(0, info));
    EXPECT_TRUE(index.IsRefusedTypeName("T10"));
    EXPECT_EQ(index.GetSymbolChildCount(0), 0u);
    EXPECT_EQ(index.GetChild(info, 0, child), 0);
    EXPECT_EQ(index.FindChild(info, "MAIN.ten[0,0,0,0,0,0,0,0,0,0]", child), 0);
    ASSERT_TRUE(index.GetSymbolInfo(1, info));
    EXPECT_FALSE(index.IsRefusedTypeName("T9"));
    EXPECT_EQ(index.GetSymbolChildCount(1), 512u);
    // The last index runs fastest, so this is element 1, two bytes from the start of the array.
    ASSERT_EQ(index.FindChild(info, "MAIN.nine[0,0,0,0,0,0,0,0,1]", child), 1);
    EXPECT_EQ(child.offset, 2u);
}

// An array's child is named by the symbol and its indexes, a structure's child by the member
// alone. Offsets are added to the parent's: [1,5] is element 3 of the grid, at 1000 + 4 * 3 =
// 1012, and member e lies at 50 + 8 = 58.
TEST(SymbolIndex, ChildrenOfArraysAndStructures)
{
    Tables t;
    Symbol grid, neg, motor;
    grid.name = "MAIN.grid";
    grid.offset = 1000;
    grid.size = 24;
    grid.typeName = "ARRAY [0..1,5..7] OF DINT";
    neg.name = "MAIN.neg";
    neg.typeName = "ARRAY [-2..0] OF INT";
    motor.name = "MAIN.motor";
    motor.offset = 50;
    motor.size = 20;
    motor.typeName = "ST_MOTOR";
    t.Add(grid).Add(neg).Add(motor);
    // Not sorted by name: the binary search misses and the scan finds them.
    t.Add(Struct("ST_MOTOR", 20, {Member("a", "INT", 2, 0, 2), Member("b", "INT", 2, 2, 2), Member("c", "INT", 2, 4, 2),
                                  Member("d", "INT", 2, 6, 2), Member("e", "DINT", 3, 8, 4)}));
    t.Add(Array("ARRAY [0..1,5..7] OF DINT", "DINT", kAdsTypeInt32, 24, {{0, 2}, {5, 3}}));
    t.Add(Array("ARRAY [-2..0] OF INT", "INT", kAdsTypeInt16, 6, {{-2, 3}}));
    int bAccepted = 0;
    auto pIndex = MakeIndex(t.symbols, t.dataTypes, bAccepted);
    ASSERT_EQ(bAccepted, 1);
    const CAdsParseSymbols& index = *pIndex;

    EXPECT_NE(index.FindDataType("ARRAY [-2..0] OF INT"), nullptr);
    EXPECT_NE(index.FindDataType("ST_MOTOR"), nullptr);
    EXPECT_EQ(index.FindDataType("st_motor"), nullptr);        // data-type names keep their case

    SymbolInfo parent, child;
    ASSERT_EQ(index.GetSymbolInfo(0, parent), 1);
    EXPECT_EQ(index.GetSymbolChildCount(0), 6u);
    const char* apszNames[] = {"[0,5]", "[0,6]", "[0,7]", "[1,5]", "[1,6]", "[1,7]"};
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(index.GetChild(parent, i, child), 1);
        EXPECT_EQ(child.name, std::string("MAIN.grid") + apszNames[i]);
        EXPECT_EQ(child.offset, 1000 + 4 * i);
        EXPECT_EQ(child.size, 4u);
        EXPECT_EQ(child.typeName, "DINT");
    }
    EXPECT_EQ(index.GetChild(parent, 6, child), 0);

    ASSERT_EQ(index.GetSymbolInfo(1, parent), 1);
    ASSERT_EQ(index.GetChild(parent, 0, child), 1);
    EXPECT_EQ(child.name, "MAIN.neg[-2]");

    ASSERT_EQ(index.GetSymbolInfo(2, parent), 1);
    EXPECT_EQ(index.GetSymbolChildCount(2), 5u);
    ASSERT_EQ(index.GetChild(parent, 4, child), 1);
    EXPECT_EQ(child.name, "e");
    EXPECT_EQ(child.offset, 58u);
    EXPECT_EQ(index.GetChild(parent, 5, child), 0);

    // Index 3 is one past the three symbols and the three types. A failed lookup must leave the
    // caller's SymbolInfo as it was, so the old name is still there afterwards.
    SymbolInfo untouched;
    untouched.name = "kept";
    EXPECT_EQ(index.GetSymbolInfo(3, untouched), 0);
    EXPECT_EQ(untouched.name, "kept");
    EXPECT_EQ(index.GetSymbolEntry(3), nullptr);
    EXPECT_EQ(index.GetSymbolName(3), nullptr);
    EXPECT_EQ(index.GetDataTypeEntry(3), nullptr);
    EXPECT_EQ(index.GetSymbolChildCount(3), 0u);
}

// The element found from a name's index suffix is the first child a listing would find, for
// random shapes with negative bounds and empty dimensions; names that are not the PLC's own
// form find nothing, as the listing would.
TEST(SymbolIndex, ElementFromSuffixMatchesTheListing)
{
    std::mt19937 rng(7);
    for (int nRound = 0; nRound < 200; ++nRound) {
        int nDims = 1 + int(rng() % 3);
        std::vector<std::pair<int32_t, uint32_t>> dims;
        uint32_t nTotal = 1;
        for (int d = 0; d < nDims; ++d) {
            int32_t nLower = int32_t(rng() % 7) - 3;
            // With four elements from INT32_MAX - 1 the second index is INT32_MAX and the third
            // INT32_MIN.
            if (rng() % 20 == 0) nLower = INT32_MAX - 1;      // the index wraps as a signed number
            // From 0 to 4 elements. A single empty dimension makes nTotal 0, and then nothing may
            // be listed or found.
            uint32_t nCount = rng() % 5;
            dims.push_back({nLower, nCount});
            nTotal *= nCount;
        }
        Tables t;
        Symbol s;
        s.name = "MAIN.Arr";
        s.size = 2 * nTotal;
        s.typeName = "T";
        t.Add(s);
        t.Add(Array("T", "INT", 2, 2 * nTotal, dims));
        int bAccepted = 0;
        auto pIndex = MakeIndex(t.symbols, t.dataTypes, bAccepted);
        ASSERT_EQ(bAccepted, 1);
        SymbolInfo parent, listed, found;
        pIndex->GetSymbolInfo(0, parent);
        ASSERT_EQ(pIndex->GetSymbolChildCount(0), nTotal);
        for (uint32_t i = 0; i < nTotal; ++i) {
            ASSERT_EQ(pIndex->GetChild(parent, i, listed), 1);
            // The lookup is made in capitals and must still return the name as the listing writes
            // it.
            std::string strUpper = listed.name;
            std::transform(strUpper.begin(), strUpper.end(), strUpper.begin(), ::toupper);
            ASSERT_EQ(pIndex->FindChild(parent, strUpper, found), 1) << strUpper;
            EXPECT_EQ(found.name, listed.name);
            EXPECT_EQ(found.offset, listed.offset);
        }
        // Forms that a number parser might take but the listing does not print: a plus sign, minus
        // zero, a blank, text behind the bracket, a number beyond 32 bits. The listing itself
        // decides what is expected, so the check holds for any random shape.
        for (const char* pszName : {"MAIN.Arr[]", "MAIN.Arr[+0]", "MAIN.Arr[-0]", "MAIN.Arr[ 0]", "MAIN.Arr[0]x",
                                    "MAIN.Arr[99999999999]", "MAIN.Arr", "MAIN.Ar[0]"}) {
            bool bListed = false;
            for (uint32_t i = 0; i < nTotal && !bListed; ++i)
                bListed = pIndex->GetChild(parent, i, listed) && EqualNoCase(listed.name, pszName);
            EXPECT_EQ(pIndex->FindChild(parent, pszName, found), bListed ? 1 : 0) << pszName;
        }
    }
}

// Walking some four billion elements would take far too long, so FindChild has to work out the
// position from the indexes.
TEST(SymbolIndex, HugeElementCountsAreComputedNotListed)
{
    Tables t;
    Symbol s;
    s.name = "MAIN.Huge";
    s.size = 0xFFFFFFFE;
    s.typeName = "T";
    t.Add(s);
    // Elements 0 to 4294967293 of one byte each. Above 2147483647 the index is written as a
    // negative number: 4294967293 is 2^32 - 3, so the last element is named [-3].
    t.Add(Array("T", "BYTE", kAdsTypeUInt8, 0xFFFFFFFE, {{0, 0xFFFFFFFE}}));
    t.Add(Array("T2", "BYTE", kAdsTypeUInt8, 0xFFFFFFFE, {{0, 0x10000}, {0, 0x10000}}));   // 2^32 elements
    int bAccepted = 0;
    auto pIndex = MakeIndex(t.symbols, t.dataTypes, bAccepted);
    ASSERT_EQ(bAccepted, 1);
    SymbolInfo parent, found;
    pIndex->GetSymbolInfo(0, parent);
    ASSERT_EQ(pIndex->FindChild(parent, "MAIN.HUGE[4294967293]", found), 0);   // beyond %d's range
    ASSERT_EQ(pIndex->FindChild(parent, "MAIN.HUGE[-3]", found), 1);         // the PLC's index wraps
    EXPECT_EQ(found.offset, 0xFFFFFFFDu);
    ASSERT_EQ(pIndex->FindChild(parent, "MAIN.HUGE[2147483647]", found), 1);
    EXPECT_EQ(found.offset, 2147483647u);
    EXPECT_EQ(found.size, 1u);
    // 0x10000 * 0x10000 is 2^32, which would be 0 in 32 bits. Such a type counts as having no
    // children, and no element of it is found by name either.
    EXPECT_EQ(pIndex->GetChildCount(pIndex->FindDataType("T2")), 0u);          // does not fit 32 bits
    parent.typeName = "T2";
    EXPECT_EQ(pIndex->FindChild(parent, "MAIN.Huge[1,1]", found), 0);
}

// Raises about half of the letters and lowers none. The cast matters because toupper is undefined
// for a negative char, which bytes from 0x80 up are where char is signed.
std::string RandomCase(std::string s, std::mt19937& rng)
{
    for (char& c : s)
        if (rng() % 2) c = char(std::toupper(uint8_t(c)));
    return s;
}

// The maps agree with the linear definitions: symbols by name (first in table order, case
// ignored) and variables by OID (first the walk of the unit's map meets).
TEST(SymbolIndex, MapsAgreeWithTheScans)
{
    std::mt19937 rng(11);
    // Names shorter and longer than eight bytes, the characters beside the letters, and bytes
    // of 0x80 and above, which have no letter case.
    const char* apszStems[] = {"main.a", "main.b", "gvl.x", "main.st.y", "Main.Z", "p", "main.longer_than_8.az@[`{",
                               "gvl.\xC4\xE4x"};
    for (int nRound = 0; nRound < 20; ++nRound) {
        Tables t;
        std::vector<std::string> names;
        // Eight stems with 40 numbers give 320 names for 300 symbols, so repeated names are all
        // but certain and the first in table order has to win.
        for (int i = 0; i < 300; ++i) {
            Symbol s;
            s.name = RandomCase(std::string(apszStems[rng() % std::size(apszStems)]) + std::to_string(rng() % 40), rng);
            s.offset = uint32_t(i);
            t.Add(s);
            names.push_back(s.name);
        }
        int bAccepted = 0;
        auto pIndex = MakeIndex(t.symbols, t.dataTypes, bAccepted);
        ASSERT_EQ(bAccepted, 1);
        for (int i = 0; i < 300; ++i) {
            std::string strQuery = RandomCase(names[rng() % names.size()], rng);
            // Stored names end in a digit, so every fifth query, ending in q, must miss in both
            // searches.
            if (i % 5 == 0) strQuery += "q";
            EXPECT_EQ(pIndex->FindSymbol(strQuery), pIndex->FindSymbolLinear(strQuery)) << strQuery;
        }
        // A name with a zero byte inside its length ends there, as the scan reads it.
        Tables zeroed;
        Symbol s;
        s.name = std::string("MAIN.ABCDEFG") + '\0' + "TAIL";
        zeroed.Add(s);
        auto pZeroed = MakeIndex(zeroed.symbols, zeroed.dataTypes, bAccepted);
        ASSERT_EQ(bAccepted, 1);
        // The text before the zero byte finds the symbol; the full text with its tail finds
        // nothing.
        EXPECT_EQ(pZeroed->FindSymbol("main.abcdefg"), 0);
        EXPECT_EQ(pZeroed->FindSymbol(s.name), -1);

        CUnit unit(1);
        CVariableMap variables;
        for (int i = 0; i < 300; ++i) {
            std::string strName = "T" + std::to_string(i);
            // 300 variables share 100 OIDs, so some OIDs are certain to repeat, while 100 to 109
            // in the loop below belong to no variable.
            variables[strName] = new CVarnekVariable(strName, "A", rng() % 100);
        }
        unit.m_pVariables = &variables;
        // Called after the variables are filled in, since the lookup by OID is prepared from them.
        unit.IndexVariablesByOID();
        for (uint32_t dwOid = 0; dwOid < 110; ++dwOid)
            EXPECT_EQ(unit.FindVariableByOID(dwOid), unit.FindVariableByOIDLinear(dwOid)) << dwOid;
        // The map holds bare pointers made with new above, so the test frees them itself.
        for (auto& [strName, pVariable] : variables) delete pVariable;
    }
}

} // namespace

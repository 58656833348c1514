/*
 * Checks how a tag address configured under an OID is turned into a symbol with data type, group,
 * offset and size. The tests run against a sample program indexed afresh before each one: AddTag
 * registers an address under an OID, then Request looks that OID up and yields a COIDvsSymbol, or
 * null when no tag matches. An address that does not resolve still yields an object, with valid at
 * 0, and later requests get that same object. Trace and failure lines are read back from the
 * global g_seams. PlcSymbolName and AdsTypeElementSize are tested directly, without tags.
 */
#include "tests/symbols/SymbolFixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace symtest;

namespace {

// The low bits are zero so that an element number can be ORed in, as RequestsThatFindNoTag does
// with 5002.
constexpr uint32_t kArray = 0x41000000;

struct ResolveCase {
    const char* pszAddress;
    uint32_t valid;
    // Compared only when valid is 1; the zeros in the failing rows are placeholders.
    uint32_t dataType, offset, size;
};

// A failed ASSERT in SetUp keeps the test body from running, so no test works on a missing index.
class TagResolve : public ::testing::Test, public UnitFixture {
protected:
    void SetUp() override { ASSERT_TRUE(Index(SampleProgram())); }
};

TEST_F(TagResolve, AddressForms)
{
    // Offsets follow from element size and position. VALUES starts at 300 with 20 bytes, ten
    // 2-byte elements from index 0, so VALUES[3] is 300 + 3 * 2 = 306 and VALUES[10] is outside.
    // From GRID[1,2] to GRID[2,3] is 8 bytes: a row of three elements plus one more.
    const ResolveCase cases[] = {
        {"MAIN.COUNTER", 1, kAdsTypeInt16, 0, 2},            // letter case of the symbol ignored
        {"main.counter", 1, kAdsTypeInt16, 0, 2},
        {"MAIN.ST.ARR.ARR[2]", 1, kAdsTypeUInt8, 103, 1},    // element of an array member
        {"MAIN.ST.ARR[2]", 0, 0, 0, 0},                      // member written with its index
        {"MAIN.ST.ARR", 1, kAdsTypeUInt8, 102, 2},
        {"MAIN.GRID[1,2]", 1, kAdsTypeInt16, 208, 2},
        {"MAIN.GRID[1, 2]", 0, 0, 0, 0},
        {"MAIN.GRID[2,3]", 1, kAdsTypeInt16, 216, 2},
        {"MAIN.GRID[3,1]", 0, 0, 0, 0},                      // beyond the first dimension
        {"MAIN.GRID[0,0]", 0, 0, 0, 0},                      // before the second one's bound
        {"MAIN.GRID[01,2]", 0, 0, 0, 0},                     // not the index as the PLC writes it
        {"MAIN.GRID[1,2,3]", 0, 0, 0, 0},
        {"MAIN.GRID3[2,1,-1]", 1, kAdsTypeInt16, 1500 + 2 * (12 + 4 + 0), 2},
        {"MAIN.ST..X", 1, 19, 100, 4},                      // empty part: the structure itself
        {"MAIN.ST.", 1, 19, 100, 4},
        {"MAIN.ST.X", 1, kAdsTypeInt16, 100, 2},
        {"MAIN.MOTOR.ON", 1, kAdsTypeBit, 1200, 1},
        {"MAIN.ST.NOPE", 0, 0, 0, 0},
        {"MAIN.VALUES[3]", 1, kAdsTypeInt16, 306, 2},
        {"MAIN.VALUES[10]", 0, 0, 0, 0},
        {"MAIN.VALUES", 1, kAdsTypeInt16, 300, 20},
        {"MAIN.NEG[-2]", 1, kAdsTypeInt16, 500, 2},
        {"MAIN.NEG[2]", 1, kAdsTypeInt16, 508, 2},
        {"MAIN.NEG[-3]", 0, 0, 0, 0},
        {"MAIN.RECIPES[2].TEMP", 1, kAdsTypeReal32, 408, 4},
        {"MAIN.RECIPES[3].TIME", 1, kAdsTypeInt32, 420, 4},
        {"MAIN.RECIPES[4].TEMP", 0, 0, 0, 0},
        {"MAIN.LINE.STATIONS.STATIONS[4]", 1, kAdsTypeInt16, 1106, 2},
        {"MAIN.LINE.STATIONS[4]", 0, 0, 0, 0},
        {"MAIN.MOTOR.POS.Y", 1, kAdsTypeInt32, 1212, 4},     // nested structure
        {"MAIN.MOTOR.SPEED", 1, kAdsTypeReal32, 1204, 4},
        {"GVL.TEXT", 1, kAdsTypeString, 1300, 81},
        {"MAIN.BIG", 0, 0, 0, 0},                            // 64-bit float: no normalisation
        {"MAIN.BIG8", 0, 0, 0, 0},                           // 8-byte structure
        {"MAIN.TWO", 1, kAdsTypeUInt16, 1010, 2},            // 2-byte structure
        {"MAIN.FOUR", 1, kAdsTypeUInt32, 1020, 4},           // 4-byte structure
        {"MAIN.SMALL", 1, kAdsTypeInt8, 1030, 1},            // 8-bit signed kept
        {"MAIN", 0, 0, 0, 0},
        {"MAIN.MISSING", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    // Each row needs its own OID, because a repeated one would return the object of an earlier
    // row.
    uint32_t dwOid = 1;
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.pszAddress);
        AddTag(c.pszAddress, dwOid);
        COIDvsSymbol* r = Request(dwOid++);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->valid, c.valid);
        // The address is kept as configured, letter case included, even when it does not resolve.
        EXPECT_EQ(r->szSymbolName, c.pszAddress);
        if (c.valid) {
            EXPECT_EQ(r->dataType, c.dataType);
            EXPECT_EQ(r->group, kGroup);
            EXPECT_EQ(r->offset, c.offset);
            EXPECT_EQ(r->size, c.size);
        }
    }
}

TEST_F(TagResolve, TraceLinesAndFailedSymbolsLog)
{
    AddTag("MAIN.COUNTER", 1);
    AddTag("MAIN.NOPE", 2);
    // At 1 only failed lookups are logged: the MAIN.COUNTER request adds nothing to failedSymbols,
    // so one entry is expected after both requests.
    channel->TraceFailedSymbols = 1;
    ASSERT_NE(Request(1), nullptr);
    ASSERT_NE(Request(2), nullptr);
    EXPECT_TRUE(g_seams.Traced("FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.COUNTER -> Lookup ok, DataType: 2, Group: 16416, Offs: 0"));
    EXPECT_TRUE(g_seams.Traced("FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.NOPE -> Lookup failed"));
    EXPECT_EQ(g_seams.traces.back().dwLevel, 0x41u);
    ASSERT_EQ(g_seams.failedSymbols.size(), 1u);
    EXPECT_EQ(g_seams.failedSymbols[0],
              "FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.NOPE -> Valid: 0, DataType: 0, Group: 0, Offs: 0");

    // A second request finds the same object, valid or not, without a new line.
    size_t nLines = g_seams.traces.size();
    COIDvsSymbol* pFailed = Request(2);
    EXPECT_EQ(Request(2), pFailed);
    EXPECT_EQ(pFailed->valid, 0u);
    EXPECT_EQ(g_seams.traces.size(), nLines);

    channel->TraceFailedSymbols = 2;   // every lookup is logged
    AddTag("MAIN.VALUES[1]", 3);
    ASSERT_NE(Request(3), nullptr);
    // The offset is 300 + 1 * 2 = 302, and a valid symbol shows up here only because of the
    // setting 2.
    EXPECT_EQ(g_seams.failedSymbols.back(),
              "FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.VALUES[1] -> Valid: 1, DataType: 2, Group: 16416, Offs: 302");
}

// An array tag is written as path, colon and element count in brackets; nCount is the number of
// elements the request asks for.
struct ArrayCase {
    const char* pszAddress;
    int16_t nCount;
    uint32_t valid;
    const char* pszTrace;   // the line before "Lookup failed", or null
    // The first is the count in the tag, the second that of the PLC array. VALUES:[11] fails with
    // 11 and 10, while VALUES:[200] exceeds the limit of 128 and leaves the second at 0. Both stay
    // 0 when the address is malformed or its path is unknown.
    uint32_t varnekArraySize, adsArraySize;
};

TEST_F(TagResolve, ArrayTags)
{
    // A tag may cover fewer elements than the PLC array, 4 of 10 for example, but not more. A
    // blank before the count is accepted, unlike one between the indexes of an element.
    const ArrayCase cases[] = {
        {"MAIN.VALUES:[10]", 10, 1, nullptr, 10, 10},
        {"MAIN.VALUES:[ 4]", 4, 1, nullptr, 4, 10},
        {"MAIN.VALUES:[11]", 1, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.VALUES -> Varnek array size is bigger than ADS array size", 11, 10},
        {"MAIN.VALUES:[200]", 1, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.VALUES -> Array size too big (200/128)", 200, 0},
        {"MAIN.STRS:[2]", 1, 0, "FindOrCreateOIDvsSymbol -> szSymbolName: MAIN.STRS -> This array data type is not supported", 2, 0},
        {"MAIN.ST.ARR:[2]", 2, 1, nullptr, 2, 2},
        {"MAIN.VALUES", 1, 0, nullptr, 0, 0},          // no colon
        {":[3]", 1, 0, nullptr, 0, 0},                 // empty path
        {"MAIN.VALUES[1]:[3]", 1, 0, nullptr, 0, 0},   // path ending in "]"
        {"MAIN.VALUES:3]", 1, 0, nullptr, 0, 0},       // no "["
        {"MAIN.VALUES:]3[", 1, 0, nullptr, 0, 0},      // "]" before "["
        {"MAIN.NOPE:[3]", 1, 0, nullptr, 0, 0},
    };
    uint32_t dwOid = 100;
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.pszAddress);
        // The checks below count lines from the start of the list, so those of the previous row
        // must go.
        g_seams.traces.clear();
        AddTag(c.pszAddress, dwOid);
        COIDvsSymbol* r = Request(dwOid, kArray, c.nCount);
        dwOid += 1000;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->valid, c.valid);
        EXPECT_EQ(r->varnekArraySize, c.varnekArraySize);
        EXPECT_EQ(r->adsArraySize, c.adsArraySize);
        EXPECT_EQ(r->szSymbolName, c.pszAddress);
        if (c.pszTrace) {
            // A refusal with a stated cause leaves two lines, the cause first and "Lookup failed"
            // after it.
            ASSERT_EQ(g_seams.traces.size(), 2u);
            EXPECT_EQ(g_seams.traces[0].strText, c.pszTrace);
            EXPECT_EQ(g_seams.traces[0].dwLevel, 0x41u);
        }
        if (!c.valid) {
            // 13 is the length of "Lookup failed".
            EXPECT_EQ(g_seams.traces.back().strText.substr(g_seams.traces.back().strText.size() - 13), "Lookup failed");
        }
    }
}

TEST_F(TagResolve, RequestsThatFindNoTag)
{
    AddTag("MAIN.VALUES:[10]", 5000);
    AddTag("MAIN.COUNTER", 7);
    EXPECT_EQ(Request(5000, kArray, 5, 124), nullptr);      // 124 + 5 beyond MaxArraySize
    // 123 + 5 is 128. The limit is this maximum and not the tag's own ten elements, so an object
    // is still found.
    EXPECT_NE(Request(5000, kArray, 5, 123), nullptr);      // exactly MaxArraySize
    EXPECT_EQ(Request(8), nullptr);                         // no tag with that OID
    EXPECT_TRUE(g_seams.traces.size() == 1);                // only the one lookup above

    // An element start before the tag's first element: the unit type's element number is larger
    // than the address's.
    DCB dcb{};
    dcb.UnitType = kArray | 5002;
    // The address lies two below the 5002 in the unit type, which would put the start at element
    // -2.
    dcb.UnitAddress = 5000;
    dcb.UnitCount = 1;
    EXPECT_EQ(FindOrCreateOIDvsSymbol(channel.get(), unit.get(), &dcb), nullptr);

    channel->tcp = 0;                                       // no transport
    EXPECT_EQ(Request(7), nullptr);
    // Either a TCP transport or the loaded ADS library is enough for a lookup.
    g_seams.bAdsLibraryLoaded = true;
    EXPECT_NE(Request(7), nullptr);
    // Has to come last, since no lookup works once the tables are gone.
    ReleaseSymbolTables(channel.get(), unit.get());         // no tables
    EXPECT_EQ(Request(7), nullptr);
}

TEST_F(TagResolve, OverlongPathsAndAddressesAreInvalid)
{
    // MAIN.ST followed by dots: any cut of it would still resolve to MAIN.ST.
    std::string strPath255 = "MAIN.ST" + std::string(248, '.');
    // 7 + 248 characters make 255, the longest path accepted; one more dot makes it invalid. Empty
    // parts resolve to the structure itself, so a shortened path would wrongly pass as valid.
    std::string strPath256 = strPath255 + ".";
    AddTag(strPath255, 1);
    AddTag(strPath256, 2);
    AddTag("MAIN.VALUES" + std::string(501, ' ') + ":[3]", 3);   // 516 characters
    EXPECT_EQ(Request(1)->valid, 1u);
    EXPECT_EQ(Request(2)->valid, 0u);
    COIDvsSymbol* r = Request(3, kArray, 3);
    EXPECT_EQ(r->valid, 0u);
    // The stored name is cut to 511 of the 516 characters.
    EXPECT_EQ(r->szSymbolName.size(), 511u);
}

TEST_F(TagResolve, SortedByUnsignedOidAndReleasedWithTheTables)
{
    // Compared as signed numbers, the two values with the top bit set would sort before 0. Odd
    // OIDs get a tag that resolves, even ones a tag that does not, so both kinds share one list.
    const uint32_t order[] = {9u, 0x80000001u, 3u, 0xFFFFFFFFu, 12u, 1u, 7u, 0u};
    for (uint32_t dwOid : order)
        AddTag(dwOid % 2 ? "MAIN.COUNTER" : "MAIN.NOPE", dwOid);
    std::vector<COIDvsSymbol*> requested;
    for (uint32_t dwOid : order)
        requested.push_back(Request(dwOid));
    // Runs after all the insertions, to show that adding and sorting later symbols leaves earlier
    // pointers valid.
    for (size_t i = 0; i < requested.size(); ++i)
        EXPECT_EQ(Request(order[i]), requested[i]) << order[i];   // one object per key, valid or not

    std::vector<uint32_t> oids;
    for (const COIDvsSymbol* r : configured.m_aOIDvsSymbols)
        oids.push_back(r->oid);
    EXPECT_EQ(oids, (std::vector<uint32_t>{0u, 1u, 3u, 7u, 9u, 12u, 0x80000001u, 0xFFFFFFFFu}));

    ReleaseSymbolTables(channel.get(), unit.get());
    EXPECT_TRUE(configured.m_aOIDvsSymbols.empty());
    EXPECT_EQ(unit->symbolIndex, nullptr);
}

// A variable handle is asked for by the PLC's name of the variable, not the driver's path.
TEST_F(TagResolve, ThePlcsNameOfAPath)
{
    // The driver's path repeats the name of an array member before its index, ARR.ARR[2], where
    // the PLC writes ARR[2]. Letter case comes from the index, not from the path passed in.
    const std::pair<const char*, const char*> cases[] = {
        {"MAIN.COUNTER", "MAIN.Counter"},
        {"MAIN.ST.ARR.ARR[2]", "MAIN.st.ARR[2]"},
        {"MAIN.LINE.STATIONS.STATIONS[4]", "MAIN.Line.STATIONS[4]"},
        {"MAIN.RECIPES[2].TEMP", "MAIN.Recipes[2].Temp"},
        {"MAIN.GRID[1,2]", "MAIN.Grid[1,2]"},
        {"MAIN.MOTOR.POS.Y", "MAIN.Motor.Pos.Y"},
        {"MAIN.VALUES:[10]", "MAIN.Values"}, // an array tag: the whole array
        {"MAIN.ST.ARR[2]", ""},              // what does not resolve has no name
        {"MAIN.MISSING", ""},
    };
    for (auto [pszPath, pszPlcName] : cases)
        EXPECT_EQ(PlcSymbolName(*unit->symbolIndex, pszPath), pszPlcName) << pszPath;
}

TEST(AdsTypeElementSize, Table)
{
    // Pairs of type number and bytes per element; 0 means that the type has no element size here.
    const std::pair<uint32_t, uint32_t> cases[] = {{2, 2}, {18, 2}, {3, 4}, {4, 4}, {19, 4}, {16, 1}, {17, 1},
                                                   {33, 1}, {30, 0}, {5, 0}, {65, 0}, {0, 0}};
    for (auto [dwType, dwSize] : cases)
        EXPECT_EQ(AdsTypeElementSize(dwType), dwSize) << dwType;
}

} // namespace

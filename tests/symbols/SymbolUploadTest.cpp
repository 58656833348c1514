/*
 * Checks how symbol tables get into a unit: uploaded from a scripted PLC, or read from the cache
 * file an earlier upload left. SymbolUpload gives each test its own temporary folder and a clock
 * that stands still until the test moves it. Serve sets the PLC's answers in g_seams, Upload or
 * FromFile loads, and the test then looks at the unit, the trace lines, the reload count and the
 * files. An upload does not write the cache file itself: AfterBatch plays the work cycle's later
 * calls that do, so a test that wants the file has to make them.
 */
#include "tests/symbols/SymbolFixture.h"

#include "ads/AdsOperations.h"
#include "hostif/HostServices.h"
#include "hostif/Settings.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace symtest;
namespace fs = std::filesystem;

namespace {

// Builds a cache file's bytes: four for the file version, one for the symbol version, 24 of upload
// information, then both tables. The head is thus 4 + 1 + 24 = 29 bytes. A test may pass an info
// that does not fit t, to get a file whose head and contents disagree.
Bytes CacheBytes(uint32_t dwVersion, uint8_t bySymbolVersion, const UploadInfo& info, const Tables& t)
{
    Bytes b;
    Put32(b, dwVersion);
    b.push_back(bySymbolVersion);
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    b.insert(b.end(), p, p + sizeof info);
    b.insert(b.end(), t.symbols.begin(), t.symbols.end());
    b.insert(b.end(), t.dataTypes.begin(), t.dataTypes.end());
    return b;
}

// A small program whose dumps are compared as text.
Tables DumpProgram()
{
    Tables t;
    Symbol a, b;
    a.name = "MAIN.A";
    a.offset = 0x80000000;     // dumped as a signed number
    a.flags = 8;
    b.name = "GVL.B";
    b.size = 4;
    b.dataType = kAdsTypeUInt32;
    b.typeName = "ST_X";
    b.comment = "a comment";
    t.Add(a).Add(b);
    DataType st = Struct("ST_X", 4, {Member("A", "INT", kAdsTypeInt16, 0, 2),
                                     Struct("B", 2, {Member("Deeper", "BYTE", kAdsTypeUInt8, 0, 1)})});
    // Gives member B a type name to show in the dump. The dump lists direct members only, so
    // Deeper, one level further down, gets no line.
    st.subItems[1].typeName = "ST_Y";
    t.Add(st);
    return t;
}

// The host's millisecond clock, moved by the test.
uint32_t g_dwNowMs = 0;

// Plays the host's callback. Code 4 returns the clock, code 5 the time passed since the value in
// its second argument; other codes return 0.
int32_t ClockHost(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    int32_t nResult = 0;
    if (nCode == 4) {
        nResult = int32_t(g_dwNowMs);
    } else if (nCode == 5) {
        // This argument is not used but has to be taken, since va_arg hands arguments out in
        // order. The subtraction below is unsigned, so the time passed stays right when the clock
        // wraps.
        va_arg(args, int32_t);
        nResult = int32_t(g_dwNowMs - va_arg(args, uint32_t));
    }
    va_end(args);
    return nResult;
}

// Joins gtest's SetUp and TearDown with UnitFixture, whose channel and unit the helpers below pass
// to the loaders.
class SymbolUpload : public ::testing::Test, public UnitFixture {
protected:
    fs::path dir;

    void SetUp() override
    {
        // The random number keeps test runs that go on at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("symbols_test_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "ADS");
        // Paths are made by appending to strData, so the separator at its end is part of the
        // setting.
        g_settings.strData = dir.string() + char(fs::path::preferred_separator);
        channel->StoreSymbolTableFile = 1;
        channel->StoreAdsSymbolTable = 1;
        SetHostCallback(ClockHost);
    }
    void TearDown() override
    {
        // Takes the callback away again, so that later tests in this process do not run on this
        // clock.
        SetHostCallback(nullptr);
        fs::remove_all(dir);
    }

    // Makes the PLC answer all three reads with t. An error set earlier in plcErrors stays in
    // force; g_seams.Clear removes it.
    void Serve(const Tables& t)
    {
        ServeUploadInfo(t.Info());
        g_seams.plcData[kIgSymbolTable] = t.symbols;
        g_seams.plcData[kIgDataTypeTable] = t.dataTypes;
    }
    static void ServeUploadInfo(const UploadInfo& info)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&info);
        g_seams.plcData[kIgUploadInfo] = Bytes(p, p + sizeof info);
    }
    // The upload information a cache file holds; zeros when it holds none.
    static UploadInfo ReadUploadInfo(const fs::path& path)
    {
        UploadInfo info{};
        // The file type is checked before anything is opened, because opening a FIFO would wait
        // for a writer. The upload information starts at byte 5, behind the two versions.
        Bytes b = fs::is_regular_file(path) ? ReadBinary(path) : Bytes{};
        if (b.size() >= kCacheFileHeadSize)
            std::memcpy(&info, b.data() + 5, sizeof info);
        return info;
    }
    fs::path CacheFile() const { return dir / "ADS" / "5.12.34.56.1.1_851.adr"; }
    fs::path Dump(const char* pszKind) const { return dir / "ADS" / (std::string("PLC1_") + pszKind + ".txt"); }
    static Bytes ReadBinary(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::string ReadText(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void WriteBinary(const fs::path& path, const Bytes& b)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    int Upload() { return GetAdsSymbolTableAndDataTypesFromPLC(channel.get(), unit.get()); }
    // The work cycle's call after a batch: DCBs found queued (bQueued) or not, the queue left
    // empty (bIdle) or not.
    void AfterBatch(bool bQueued, bool bIdle) { StorePendingSymbolTableFile(channel.get(), unit.get(), bQueued, bIdle); }
    // One batch that found work and left the queue empty is enough to get the cache file written,
    // as long as StoreSymbolTableFile is on.
    int UploadAndStore()
    {
        int bLoaded = Upload();
        AfterBatch(true, true);
        return bLoaded;
    }
    // nVersion is the symbol version to match: a file stored at another one is refused.
    int FromFile(int nVersion) { return GetAdsSymbolTableAndDataTypesFromFile(channel.get(), unit.get(), nVersion); }
    // The state after a failed load: no tables, no index, all sizes and counts at zero, and no
    // resolved tags left over from the tables that are gone.
    void ExpectEmpty()
    {
        EXPECT_EQ(unit->symbolTable, nullptr);
        EXPECT_EQ(unit->dataTypeTable, nullptr);
        EXPECT_EQ(unit->symbolIndex, nullptr);
        EXPECT_EQ(unit->symbolSize + unit->symbolCount + unit->dataTypeSize + unit->dataTypeCount, 0u);
        EXPECT_TRUE(configured.m_aOIDvsSymbols.empty());
    }
};

TEST_F(SymbolUpload, UploadStoresTheCacheFileAndWritesTheDumps)
{
    Tables t = DumpProgram();
    Serve(t);
    ASSERT_EQ(Upload(), 1);
    // The order is part of the check: the upload information holds the sizes of the two tables, so
    // it has to be read first.
    EXPECT_EQ(g_seams.readGroups, (std::vector<uint32_t>{kIgUploadInfo, kIgSymbolTable, kIgDataTypeTable}));
    EXPECT_EQ(g_seams.nReloads, 1);
    // Trace texts are compared letter by letter, in the spelling the loader uses.
    std::string strSummary = "ADSSymbolCount: 2, ADSSymbolSize: " + std::to_string(t.symbols.size());
    EXPECT_TRUE(g_seams.Traced("GetAdsSymbolTableAndDataTypesFromPLC: Succeded, " + strSummary));

    // The cache file is not written on the connect path: once the reads that waited are
    // answered, with the version the tables were loaded at.
    EXPECT_FALSE(fs::exists(CacheFile()));
    // An idle unit that has had no reads yet only waits. One millisecond short of
    // kCacheFileIdleWaitMs there must still be no file.
    AfterBatch(false, true);
    g_dwNowMs += kCacheFileIdleWaitMs - 1;
    AfterBatch(false, true);
    EXPECT_FALSE(fs::exists(CacheFile())) << "the host's first reads are still to come";
    // One busy call fewer than kCacheFileDeferredCalls, the number after which even a busy unit
    // gets its file.
    for (uint32_t n = 1; n < kCacheFileDeferredCalls; ++n)
        AfterBatch(true, false);
    EXPECT_FALSE(fs::exists(CacheFile())) << "the unit is still busy";
    // The unit's version moves to 9 just before the file is written, yet the file must carry 7,
    // the version its tables were loaded at. Marked with 9 it would later pass for tables it does
    // not hold.
    unit->symbolVersion = 9;
    AfterBatch(false, true);
    unit->symbolVersion = 7;
    EXPECT_TRUE(g_seams.Traced("StoreBinarySymbolTableIfDesired: Succeded, " + strSummary));
    EXPECT_EQ(g_seams.traces.back().dwLevel, 0x10u);
    EXPECT_EQ(unit->symbolCount, 2u);
    EXPECT_EQ(unit->dataTypeCount, 1u);
    ASSERT_NE(unit->symbolIndex, nullptr);

    EXPECT_EQ(ReadBinary(CacheFile()), CacheBytes(1, 7, t.Info(), t));
    EXPECT_FALSE(fs::exists(CacheFile().string() + ".tmp"));
    // Taken away so that a second write would show.
    fs::remove(CacheFile());
    AfterBatch(true, true);
    EXPECT_FALSE(fs::exists(CacheFile())) << "written once per upload";
    EXPECT_EQ(ReadText(Dump("DataTypes")),
              "DataType\tSubItem\tSize\tDataType\tFlags\tType\n"
              "ST_X\t\t4\t65\t0\t\n"
              "\tA\t2\t2\t0\tINT\n"
              "\tB\t2\t65\t0\tST_Y\n");
    // The offset 0x80000000 comes out as -2147483648. The comment of GVL.B has no column.
    EXPECT_EQ(ReadText(Dump("Symbols")),
              "\nIndex\tName\tGroup\tOffset\tSize\tDataType\tFlags\tType\n"
              "0\tMAIN.A\t16416\t-2147483648\t2\t2\t8\tINT\n"
              "1\tGVL.B\t16416\t0\t4\t19\t0\tST_X\n");
}

// The two settings are switched off in turn. Without StoreSymbolTableFile the store does not even
// trace a line; without StoreAdsSymbolTable there are no dumps, while the cache file is still
// written.
TEST_F(SymbolUpload, EmptyProgramAndSettingsThatWriteNothing)
{
    Serve(Tables{});
    channel->StoreSymbolTableFile = 0;
    ASSERT_EQ(Upload(), 1);
    // Without symbols or types the dumps are still created and hold their heading lines only.
    EXPECT_EQ(ReadText(Dump("DataTypes")), "DataType\tSubItem\tSize\tDataType\tFlags\tType\n");
    EXPECT_EQ(ReadText(Dump("Symbols")), "\nIndex\tName\tGroup\tOffset\tSize\tDataType\tFlags\tType\n");
    EXPECT_FALSE(fs::exists(CacheFile()));
    for (const TraceLine& line : g_seams.traces)
        EXPECT_EQ(line.strText.find("StoreBinarySymbolTableIfDesired"), std::string::npos);

    fs::remove(Dump("Symbols"));
    fs::remove(Dump("DataTypes"));
    channel->StoreAdsSymbolTable = 0;
    channel->StoreSymbolTableFile = 1;
    ASSERT_EQ(Upload(), 1);
    EXPECT_FALSE(fs::exists(Dump("Symbols")));
    EXPECT_FALSE(fs::exists(Dump("DataTypes")));
    // The queue is not left empty in any of these calls, so their number alone has to bring the
    // file.
    for (uint32_t n = 0; n < kCacheFileDeferredCalls; ++n)
        AfterBatch(true, false);
    EXPECT_TRUE(fs::exists(CacheFile())) << "a unit that stays busy gets its file too";

    // A unit the host reads nothing from gets its file once it has been idle a while.
    fs::remove(CacheFile());
    ASSERT_EQ(Upload(), 1);
    // The first idle call starts the wait. The clock then moves by the whole kCacheFileIdleWaitMs,
    // one millisecond more than the step that left no file in the test above.
    AfterBatch(false, true);
    EXPECT_FALSE(fs::exists(CacheFile()));
    g_dwNowMs += kCacheFileIdleWaitMs;
    AfterBatch(false, true);
    EXPECT_TRUE(fs::exists(CacheFile()));

    // Tables released before their file was written leave none.
    fs::remove(CacheFile());
    ASSERT_EQ(Upload(), 1);
    // Releasing the tables also drops the pending write, so a batch that would otherwise store the
    // file has nothing to store.
    ReleaseSymbolTables(channel.get(), unit.get());
    AfterBatch(true, true);
    EXPECT_FALSE(fs::exists(CacheFile()));
}

// Each row begins with a good load and a resolved tag, so ExpectEmpty shows that a failed upload
// takes the old tables away and does not just leave out the new ones.
TEST_F(SymbolUpload, FailedUploadsLeaveNothing)
{
    Tables good = SampleProgram();
    Tables bad = good;
    bad.symbols.resize(bad.symbols.size() + 8, 0);   // entry lengths do not add up to the size

    struct Case {
        const char* pszWhat;
        std::function<void()> arrange;
        const char* pszReason;   // the line before "Failed", or null
    };
    const Case cases[] = {
        {"upload information fails", [&] { Serve(good); g_seams.plcErrors[kIgUploadInfo] = kAdsTimeout; }, nullptr},
        {"symbol table fails", [&] { Serve(good); g_seams.plcErrors[kIgSymbolTable] = kAdsNoConnection; }, nullptr},
        {"data-type table fails", [&] { Serve(good); g_seams.plcErrors[kIgDataTypeTable] = 0x706; }, nullptr},
        {"index rejects a table", [&] { Serve(bad); }, "GetAdsSymbolTableAndDataTypesFromPLC: PORT1: Erronous symbol table"},
        {"sizes beyond a frame", [&] {
             // One byte over the limit of 104857600. No tables are served with it, so the refusal
             // has to come from the sizes alone.
             UploadInfo info{1, kMaxSymbolTableSize + 1, 0, 0, {0, 0}};
             const auto* p = reinterpret_cast<const uint8_t*>(&info);
             g_seams.plcData[kIgUploadInfo] = Bytes(p, p + sizeof info); },
         "GetAdsSymbolTableAndDataTypesFromPLC: PORT1: Symbol tables too large (104857601/0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        g_seams.Clear();
        Serve(good);
        AddTag("MAIN.COUNTER", 1);
        ASSERT_EQ(Upload(), 1);
        ASSERT_NE(Request(1), nullptr);      // a resolved tag that the failed load must drop
        // Drops the traces and the reload count of the good load, so that what is checked below
        // belongs to the failing one. The PLC's answers go too; arrange sets them anew.
        g_seams.Clear();
        c.arrange();
        EXPECT_EQ(Upload(), 0);
        // A failed load counts as a reload as well: the tables the unit had before are gone.
        EXPECT_EQ(g_seams.nReloads, 1);
        ASSERT_FALSE(g_seams.traces.empty());
        EXPECT_EQ(g_seams.traces.back().strText, "GetAdsSymbolTableAndDataTypesFromPLC: Failed");
        EXPECT_EQ(g_seams.traces.back().dwLevel, 0x11u);
        if (c.pszReason) {
            // Where a reason is traced, it stands directly before the closing line.
            ASSERT_GE(g_seams.traces.size(), 2u);
            EXPECT_EQ(g_seams.traces[g_seams.traces.size() - 2].strText, c.pszReason);
        }
        ExpectEmpty();
    }

    g_seams.Clear();
    channel->tcp = 0;                  // no transport: nothing happens, nothing is counted
    EXPECT_EQ(Upload(), 0);
    EXPECT_EQ(FromFile(7), 0);
    EXPECT_EQ(StoreBinarySymbolTableIfDesired(channel.get(), unit.get(), good.Info()), 0);
    EXPECT_EQ(g_seams.nReloads, 0);
    EXPECT_TRUE(g_seams.traces.empty());
    EXPECT_TRUE(g_seams.readGroups.empty());
}

// Each row puts one thing in the cache file's place and asks for version 8. A refusal returns 0,
// counts one reload, leaves the unit empty and traces one line or, for a file too short for its
// head, none.
TEST_F(SymbolUpload, CacheFileRefusals)
{
    Tables t = SampleProgram();
    UploadInfo info = t.Info();
    Bytes valid = CacheBytes(1, 8, info, t);
    Tables broken = t;
    broken.symbols[0] = 0x10;          // the first entry's length no longer chains
    UploadInfo wrapping = info;
    // 0xFFFFFFF0 is 16 short of 2^32, and the other size is 0x10 too large, so in 32 bits the sum
    // comes out as the true one. Only a wider sum sees that the file is too short.
    wrapping.symbolSize = 0xFFFFFFF0u; // 29 + sizes wrap to the file's length in 32 bits
    wrapping.dataTypeSize = info.symbolSize + info.dataTypeSize + 0x10;

    UploadInfo moreSymbols = info;     // the same version byte, another program
    moreSymbols.symbolCount += 1;
    moreSymbols.symbolSize += 40;
    // In each pair the file's figure comes first and the PLC's second. One row keeps a pointer
    // into this string, so the string has to live as long as the table of cases.
    const std::string strDiffers = "GetAdsSymbolTableAndDataTypesFromFile: Failed (upload information was different (symbols "
        + std::to_string(info.symbolCount) + "/" + std::to_string(moreSymbols.symbolCount) + ", "
        + std::to_string(info.symbolSize) + "/" + std::to_string(moreSymbols.symbolSize) + " bytes, data types "
        + std::to_string(info.dataTypeCount) + "/" + std::to_string(info.dataTypeCount) + ", "
        + std::to_string(info.dataTypeSize) + "/" + std::to_string(info.dataTypeSize) + " bytes))";
    UploadInfo otherWords = info;      // the words after the sizes do not tell layouts apart
    otherWords.reserved[1] = 5;
    struct Case {
        const char* pszWhat;
        std::function<void(const fs::path&)> write;
        const char* pszTrace;           // null: no trace line at all
        std::function<void()> plc = {}; // what the PLC answers; default: the file's upload information
    };
    // The unchanged bytes in valid load at the end of this test, so in the rows built from them it
    // is the change, or the PLC's answer, that is refused. 28 bytes is one short of the 29-byte
    // head.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "GetAdsSymbolTableAndDataTypesFromFile: Failed (file not found or could not be opened)"},
        {"28 bytes", [&](const fs::path& p) { WriteBinary(p, Bytes(valid.begin(), valid.begin() + 28)); }, nullptr},
        {"file version 2", [&](const fs::path& p) { Bytes b = valid; b[0] = 2; WriteBinary(p, b); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (file version was wrong)"},
        {"stored at version 7", [&](const fs::path& p) { WriteBinary(p, CacheBytes(1, 7, info, t)); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (symbolversion was different (7/8))"},
        {"one byte longer", [&](const fs::path& p) { Bytes b = valid; b.push_back(0); WriteBinary(p, b); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (expected file size was wrong)"},
        {"one byte shorter", [&](const fs::path& p) { WriteBinary(p, Bytes(valid.begin(), valid.end() - 1)); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (expected file size was wrong)"},
        {"sizes that wrap in 32 bits", [&](const fs::path& p) { WriteBinary(p, CacheBytes(1, 8, wrapping, t)); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (expected file size was wrong)"},
        {"tables beyond a frame", [&](const fs::path& p) {
             UploadInfo big{1, kMaxSymbolTableSize + 1, 0, 0, {0, 0}};
             WriteBinary(p, CacheBytes(1, 8, big, Tables{}));
             // Stretches the file to the length its head claims, 29 + 104857600 + 1 bytes. The
             // length check then passes and the limit on table sizes is what refuses it.
             fs::resize_file(p, kCacheFileHeadSize + uint64_t{kMaxSymbolTableSize} + 1); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (symbol tables too large)"},
        {"erroneous table", [&](const fs::path& p) { WriteBinary(p, CacheBytes(1, 8, info, broken)); },
         "GetAdsSymbolTableAndDataTypesFromFile: PORT1: Erronous symbol table"},
        {"the PLC's upload information differs", [&](const fs::path& p) { WriteBinary(p, valid); }, strDiffers.c_str(),
         [&] { ServeUploadInfo(moreSymbols); }},
        {"the PLC's upload information cannot be read", [&](const fs::path& p) { WriteBinary(p, valid); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (upload information could not be read (0x745))",
         [&] { g_seams.plcErrors[kIgUploadInfo] = 0x745; }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (not a regular file)"},
#ifndef _WIN32
        // Opening a FIFO for reading would wait for a writer, under the channel lock.
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         "GetAdsSymbolTableAndDataTypesFromFile: Failed (not a regular file)"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // The row before may have left a file, a folder or a FIFO at this path.
        fs::remove_all(CacheFile());
        c.write(CacheFile());
        g_seams.Clear();
        // A row without an answer of its own gets the upload information out of its own file, so
        // the comparison with the PLC cannot be what refuses it.
        if (c.plc)
            c.plc();
        else
            ServeUploadInfo(ReadUploadInfo(CacheFile()));
        EXPECT_EQ(FromFile(8), 0);
        EXPECT_EQ(g_seams.nReloads, 1);
        if (c.pszTrace) {
            ASSERT_EQ(g_seams.traces.size(), 1u);
            EXPECT_EQ(g_seams.traces[0].strText, c.pszTrace);
            EXPECT_EQ(g_seams.traces[0].dwLevel, 0x11u);
        } else {
            EXPECT_TRUE(g_seams.traces.empty());
        }
        ExpectEmpty();
    }

    // Only the counts and sizes are compared.
    fs::remove_all(CacheFile());
    // The same file that is refused when the PLC's counts differ is accepted when the difference
    // lies in a reserved word.
    WriteBinary(CacheFile(), valid);
    ServeUploadInfo(otherWords);
    EXPECT_EQ(FromFile(8), 1);
}

// Goes once around: an upload stores the file, a load from it needs no table from the PLC, and
// after the version has moved on the file is refused and then replaced by the next upload.
TEST_F(SymbolUpload, ValidCacheFileReplacesTheUpload)
{
    Tables t = SampleProgram();
    Serve(t);
    ASSERT_EQ(UploadAndStore(), 1);               // stored at version 7
    Bytes stored = ReadBinary(CacheFile());
    fs::remove(Dump("Symbols"));

    // Clear takes the scripted tables away and only the upload information is served again, so a
    // load that asked the PLC for a table would get no table data.
    g_seams.Clear();
    ServeUploadInfo(t.Info());
    ASSERT_EQ(FromFile(7), 1);
    EXPECT_EQ(g_seams.readGroups, std::vector<uint32_t>{kIgUploadInfo}) << "the PLC's upload information only";
    ASSERT_NE(LoadedTables(unit.get()), nullptr);
    EXPECT_TRUE(LoadedTables(unit.get())->bFromFile);
    EXPECT_EQ(LoadedTables(unit.get())->nSymbolVersion, 7);
    EXPECT_EQ(g_seams.nReloads, 1);
    ASSERT_EQ(g_seams.traces.size(), 1u);         // no store: a file load never rewrites the file
    EXPECT_EQ(g_seams.traces[0].strText, "GetAdsSymbolTableAndDataTypesFromFile: Succeded, ADSSymbolCount: 16, ADSSymbolSize: "
                                             + std::to_string(t.symbols.size()));
    EXPECT_EQ(ReadBinary(CacheFile()), stored);
    EXPECT_TRUE(fs::exists(Dump("Symbols")));     // the dumps are written again
    // A tag on an array element resolves only if the data types were loaded along with the
    // symbols, so this tries both tables from the file.
    AddTag("MAIN.GRID[1,2]", 4);
    ASSERT_NE(Request(4), nullptr);
    EXPECT_EQ(Request(4)->valid, 1u);

    // The PLC's version moved on: the file is refused, and the upload rewrites it.
    unit->symbolVersion = 8;
    EXPECT_EQ(FromFile(8), 0);
    EXPECT_TRUE(g_seams.Traced("GetAdsSymbolTableAndDataTypesFromFile: Failed (symbolversion was different (7/8))"));
    Serve(t);
    ASSERT_EQ(UploadAndStore(), 1);
    EXPECT_EQ(ReadBinary(CacheFile()), CacheBytes(1, 8, t.Info(), t));
}

TEST_F(SymbolUpload, CacheFileThatCannotBeCreated)
{
    Serve(SampleProgram());
    // Without its folder the cache file cannot be created. That is traced, but the tables stay
    // loaded.
    fs::remove_all(dir / "ADS");
    EXPECT_EQ(UploadAndStore(), 1);               // the upload still succeeds
    EXPECT_TRUE(g_seams.Traced("StoreBinarySymbolTableIfDesired: Failed to create file"));
    EXPECT_NE(unit->symbolIndex, nullptr);
}

TEST_F(SymbolUpload, DeviceNameNamesAFileNotAFolder)
{
    // Backslash, slash and colon each become an underscore while the dots stay: ..\..\x/y:z turns
    // into .._.._x_y_z. With no separator left, the dots cannot lead out of the ADS folder.
    std::strcpy(unit->szIoDeviceName, "..\\..\\x/y:z");
    EXPECT_EQ(SymbolDumpPath(unit.get(), "Symbols"), g_settings.strData + "ADS\\.._.._x_y_z_Symbols.txt");
}

} // namespace

// Two symbols of one name (letter case ignored): a tag names the first in table order, and the
// load says once that the later ones serve no tag.
TEST_F(SymbolUpload, OfTwoSymbolsOfOneNameTheFirstServesAndTheLoadSaysSo)
{
    // Three of the four names are equal when letter case is ignored. The first, at offset 10,
    // serves the tag; the other two make up the count of 2 in the trace line, which names main.DUP
    // as the earlier of them in table order.
    Tables t;
    for (auto [pszName, dwOffset] : {std::pair{"MAIN.Dup", 10u}, {"MAIN.Other", 14u}, {"main.DUP", 20u}, {"MAIN.dup", 30u}}) {
        Symbol s;
        s.name = pszName;
        s.offset = dwOffset;
        t.Add(s);
    }
    Serve(t);
    ASSERT_EQ(Upload(), 1);
    const std::string strLine =
        "GetAdsSymbolTableAndDataTypesFromPLC: PORT1: 2 symbols have the name of an earlier symbol (the first: main.DUP);"
        " a tag names the earlier one";
    int nLines = 0;
    // Counted instead of just looked for, so a line repeated for each duplicate would fail the
    // test.
    for (const TraceLine& line : g_seams.traces)
        nLines += line.strText == strLine;
    EXPECT_EQ(nLines, 1);
    // The three symbols differ in offset, so the offset tells which one the tag was given.
    AddTag("MAIN.DUP", 1);
    ASSERT_NE(Request(1), nullptr);
    EXPECT_EQ(Request(1)->valid, 1u);
    EXPECT_EQ(Request(1)->offset, 10u);
}

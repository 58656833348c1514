// The dBase reader over tables shapelib wrote, and over damaged copies of them.
#include "project/DbaTable.h"

#include "tests/project/ProjectFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

namespace {

using fixture::Column;
using fixture::Row;

// Each test gets its own folder and one table path in it. strPath is built from folder, so folder
// has to stay declared before it. Inside the tests the name Column means the helper below, which
// hides fixture::Column; that is why columns are passed as plain braced lists.
class DbaTableTest : public ::testing::Test {
protected:
    fixture::TempFolder folder;
    std::string strPath = folder.Sub("") + "table.dbf";

    // The return code is dropped, so this relies on the reader storing a pointer even when it
    // fails: building a std::string from null is undefined.
    static std::string Text(uint32_t hTable, const char* pszField)
    {
        const char* pszText = nullptr;
        DbaFldNameGetDataPtr(hTable, pszField, &pszText);
        return pszText;
    }

    // Every live record's value of one field, read the way the project scan reads; the text in
    // place is the same.
    static std::vector<std::string> Column(uint32_t hTable, const char* pszField)
    {
        std::vector<std::string> values;
        // Starting at -1 makes the loop run zero times if DbaSize leaves the value alone, so the
        // caller's comparison fails instead of passing by luck.
        int32_t nRecords = -1;
        DbaSize(hTable, &nRecords);
        const int32_t nField = DbaFldNumber(hTable, pszField);
        int32_t nRead = 0;
        // The count bounds the walk in case DbaNextRec never reports the end. It includes deleted
        // records, so it can't cut off a live one.
        for (uint16_t w = DbaFirstRec(hTable); w == kDbaOk && nRead < nRecords; w = DbaNextRec(hTable), ++nRead) {
            values.push_back(Text(hTable, pszField));
            std::string_view inPlace;
            DbaFldGetText(hTable, nField, &inPlace);
            EXPECT_EQ(inPlace, values.back()) << "record " << nRead;
        }
        return values;
    }

    std::string Bytes() const
    {
        // Binary mode on both sides keeps line-ending translation from altering table bytes.
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Rewrite(const std::string& strBytes) const
    {
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the test opens the table.
        std::ofstream(strPath, std::ios::binary | std::ios::trunc) << strBytes;
    }
    void WriteNames(int nCount) const
    {
        std::vector<Row> rows;
        // Only NAME is given, and WriteTable fills VALUE with an empty text. A record is then 1 +
        // 10 + 6 = 17 bytes: the deletion flag and the two fields. The damage tests count on that
        // length.
        for (int i = 0; i < nCount; ++i) rows.push_back({{"N" + std::to_string(i)}});
        fixture::WriteTable(strPath, {{"NAME", 'C', 10}, {"VALUE", 'N', 6}}, rows);
    }
};

TEST_F(DbaTableTest, ReadsEveryFieldTypeAsItsTextAndSkipsDeletedRecords)
{
    // As long as the REMARK column is wide, so the stored field has no padding at its end.
    const std::string strWide(254, 'w');
    // Rows two and four are deleted. The walk therefore has to pass over a deleted record between
    // live ones and also end properly when the last record is a deleted one.
    fixture::WriteTable(strPath,
                        {{"NAME", 'C', 12}, {"COUNT", 'N', 8}, {"RATIO", 'N', 10, 3}, {"SINCE", 'D', 8},
                         {"ON", 'L', 1}, {"REMARK", 'C', 254}},
                        {{{"first", "851", "1.5", "20261218", "T", strWide}},
                         {{"gone", "1", "0", "20200101", "F", "x"}, true},
                         {{"  lead", "-7", "", "", "F", "tab\tinside"}},
                         {{"last", "0", "2", "19991231", "T", ""}, true}});
    uint32_t hTable = 0;
    // Opened through the backslash form, while the other tests mostly pass the native path; the
    // reader has to take both.
    ASSERT_EQ(DbaOpen(fixture::DriverPath(strPath).c_str(), &hTable, kDbaReadOnly), kDbaOk);
    ASSERT_NE(hTable, 0u);
    int32_t nRecords = 0;
    DbaSize(hTable, &nRecords);
    EXPECT_EQ(nRecords, 4); // deleted ones included

    EXPECT_EQ(Column(hTable, "NAME"), (std::vector<std::string>{"first", "  lead"}));
    // The name is given in lower case although the column is COUNT, so field names match without
    // regard to case.
    EXPECT_EQ(Column(hTable, "count"), (std::vector<std::string>{"     851", "      -7"})); // as stored, right-aligned
    // Column() left the table past its last record, so the single reads below need a new start.
    ASSERT_EQ(DbaFirstRec(hTable), kDbaOk);
    // 1.5 with three decimals is "1.500", five characters, and five blanks fill the width of 10.
    EXPECT_EQ(Text(hTable, "RATIO"), "     1.500");
    EXPECT_EQ(Text(hTable, "Since"), "20261218");
    EXPECT_EQ(Text(hTable, "ON"), "T");
    EXPECT_EQ(Text(hTable, "REMARK"), strWide);
    ASSERT_EQ(DbaNextRec(hTable), kDbaOk); // the deleted record is passed over
    EXPECT_EQ(Text(hTable, "REMARK"), "tab\tinside");
    EXPECT_NE(DbaNextRec(hTable), kDbaOk);
    // Asking again after the end has to report the end again, not start over or move on.
    EXPECT_NE(DbaNextRec(hTable), kDbaOk);

    const char* pszText = nullptr;
    // The table is past its end, so there is no current record. The pointer must still be set,
    // because callers such as Text() use it without looking at the code.
    EXPECT_EQ(DbaFldNameGetDataPtr(hTable, "NAME", &pszText), kDbaNoRecord);
    ASSERT_NE(pszText, nullptr);
    ASSERT_EQ(DbaFirstRec(hTable), kDbaOk);
    EXPECT_EQ(DbaFldNameGetDataPtr(hTable, "NOSUCH", &pszText), kDbaNoField);
    EXPECT_STREQ(pszText, "");

    // The descriptors in the file's order, with their widths and types, and nothing past the last.
    std::vector<std::tuple<std::string, int32_t, char>> fields;
    const char* pszName = nullptr;
    int32_t nWidth = 0;
    char cType = 0;
    // The index runs from 0 and the first refusal ends the loop, so a surplus descriptor would
    // show up as a seventh entry.
    for (int32_t n = 0; DbaFldInfo(hTable, n, &pszName, &nWidth, &cType) == kDbaOk; ++n)
        fields.emplace_back(pszName, nWidth, cType);
    EXPECT_EQ(fields, (std::vector<std::tuple<std::string, int32_t, char>>{
                          {"NAME", 12, 'C'}, {"COUNT", 8, 'N'}, {"RATIO", 10, 'N'}, {"SINCE", 8, 'D'}, {"ON", 1, 'L'},
                          {"REMARK", 254, 'C'}}));
    EXPECT_EQ(DbaFldInfo(hTable, -1, &pszName, &nWidth, &cType), kDbaNoField);
    EXPECT_STREQ(pszName, "");
    DbaClose(hTable);
    EXPECT_EQ(DbaFldInfo(hTable, 0, &pszName, &nWidth, &cType), kDbaBadHandle);
}

// Both pointers are taken from the first table before the second one is walked, and are compared
// only afterwards. A text buffer shared between tables would make them show "beta" or other bytes
// of the second table.
TEST_F(DbaTableTest, AFieldTextStaysWhileAnotherTableIsPositioned)
{
    WriteNames(3);
    const std::string strOther = folder.Sub("") + "other.dbf";
    fixture::WriteTable(strOther, {{"NAME", 'C', 30}}, {{{"alpha"}}, {{"beta"}}});
    uint32_t hFirst = 0, hSecond = 0;
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hFirst, kDbaReadOnly), kDbaOk);
    ASSERT_EQ(DbaOpen(strOther.c_str(), &hSecond, kDbaReadOnly), kDbaOk);
    EXPECT_NE(hFirst, hSecond);
    ASSERT_EQ(DbaFirstRec(hFirst), kDbaOk);
    const char* pszName = nullptr;
    const char* pszValue = nullptr;
    DbaFldNameGetDataPtr(hFirst, "NAME", &pszName);
    DbaFldNameGetDataPtr(hFirst, "VALUE", &pszValue);
    EXPECT_EQ(Column(hSecond, "NAME"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_STREQ(pszName, "N0");
    EXPECT_STREQ(pszValue, "");
    DbaClose(hSecond);
    DbaClose(hFirst);
}

// Many times the records read at once, every seventh deleted; a second walk sees the same.
TEST_F(DbaTableTest, ReadsManyRecords)
{
    std::vector<Row> rows;
    std::vector<std::string> live;
    for (int i = 0; i < 40000; ++i) {
        // Rows 3, 10, 17 and so on are deleted: 5714 of the 40000, which leaves 34286 names in
        // live.
        rows.push_back({{"N" + std::to_string(i)}, i % 7 == 3});
        if (!rows.back().bDeleted) live.push_back(rows.back().values[0]);
    }
    fixture::WriteTable(strPath, {{"NAME", 'C', 10}, {"VALUE", 'N', 6}}, rows);
    uint32_t hTable = 0;
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hTable, kDbaReadOnly), kDbaOk);
    EXPECT_EQ(Column(hTable, "NAME"), live);
    // The first walk ended past the last record, so this one also shows that DbaFirstRec goes back
    // to the beginning of the file.
    EXPECT_EQ(Column(hTable, "NAME"), live);
    DbaClose(hTable);
}

// Header offsets: the record count at 4, the header length at 8, the record length at 10.
void Put16(std::string& strBytes, size_t nAt, unsigned nValue)
{
    // Low byte first: 80 is stored as 0x50, 0x00. The value has to fit in 16 bits.
    strBytes[nAt] = static_cast<char>(nValue & 0xFF);
    strBytes[nAt + 1] = static_cast<char>(nValue >> 8);
}

// Each case changes one thing in a good table, and DbaOpen has to refuse it before any record is
// read. The good table has a 97-byte header and 17-byte records.
TEST_F(DbaTableTest, RefusesDamagedFilesWithoutReadingPastTheirEnd)
{
    WriteNames(5);
    const std::string strGood = Bytes();
    // char may be signed, so without the casts a byte above 127 would turn negative and spoil the
    // sum.
    const size_t nHeader = static_cast<unsigned char>(strGood[8]) | static_cast<unsigned char>(strGood[9]) << 8;
    ASSERT_EQ(nHeader, 32u + 2 * 32 + 1); // two descriptors and the end mark
    struct Damage {
        const char* pszWhat;
        std::string strBytes;
    };
    std::vector<Damage> damages;
    damages.push_back({"empty file", ""});
    damages.push_back({"header cut short", strGood.substr(0, 20)});
    damages.push_back({"descriptors cut short", strGood.substr(0, 50)});
    // Every edit below starts from a new copy of strGood; otherwise the damages would add up and a
    // case could be refused for the reason of an earlier one.
    std::string strBytes = strGood;
    // That makes 80, while the second descriptor occupies bytes 64 to 95.
    Put16(strBytes, 8, 32 + 48); // the second descriptor ends beyond the header
    damages.push_back({"descriptors overrun the header", strBytes});
    strBytes = strGood;
    strBytes[32 + 2 * 32] = 'X'; // no end mark: the byte after the descriptors starts a third one
    damages.push_back({"no end mark", strBytes});
    strBytes = strGood;
    // 18 where the flag and the fields add up to 17; the next case gives 11, as if VALUE were
    // missing.
    Put16(strBytes, 10, 1 + 10 + 6 + 1);
    damages.push_back({"record length larger than the fields", strBytes});
    strBytes = strGood;
    Put16(strBytes, 10, 1 + 10);
    damages.push_back({"record length smaller than the fields", strBytes});
    strBytes = strGood;
    Put16(strBytes, 8, 32);
    damages.push_back({"header without descriptors", strBytes});

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.pszWhat);
        Rewrite(damage.strBytes);
        // A value other than 0 beforehand, so the check below proves that a refused open clears
        // the handle.
        uint32_t hTable = 77;
        EXPECT_EQ(DbaOpen(strPath.c_str(), &hTable, kDbaReadOnly), kDbaBadFile);
        EXPECT_EQ(hTable, 0u);
    }
}

TEST_F(DbaTableTest, ReadsOnlyTheRecordsTheFileHolds)
{
    WriteNames(5);
    const std::string strGood = Bytes();
    std::string strBytes = strGood;
    // Only the lowest byte of the count is changed; for five records the higher ones are 0, so the
    // header now reads 200.
    strBytes[4] = static_cast<char>(200); // the header claims 200 records
    Rewrite(strBytes);
    uint32_t hTable = 0;
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hTable, kDbaReadOnly), kDbaOk);
    int32_t nRecords = 0;
    DbaSize(hTable, &nRecords);
    // The size is what the file's length allows, not what the header says, so callers that loop up
    // to it stay inside the file.
    EXPECT_EQ(nRecords, 5);
    EXPECT_EQ(Column(hTable, "NAME").size(), 5u);
    DbaClose(hTable);

    // The last record cut in the middle (with the end-of-file mark gone) is not a record.
    const size_t nRecordLength = 1 + 10 + 6;
    // The end-of-file mark is taken off only if the writer put one there, so nEnd is the end of
    // the last record either way.
    size_t nEnd = strGood.size() - (strGood.back() == '\x1a' ? 1 : 0);
    // 17 / 2 is 8, so 9 bytes of the fifth record remain. They still contain the whole text "N4",
    // yet the record must not be given out.
    Rewrite(strGood.substr(0, nEnd - nRecordLength / 2));
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hTable, kDbaReadOnly), kDbaOk);
    EXPECT_EQ(Column(hTable, "NAME"), (std::vector<std::string>{"N0", "N1", "N2", "N3"}));
    DbaClose(hTable);
}

TEST_F(DbaTableTest, NamesHandlesAndModes)
{
    uint32_t hTable = 5;
    // The handle held 5 before, so the zero checked next was written by the failed open.
    EXPECT_EQ(DbaOpen((folder.Sub("") + "missing.dbf").c_str(), &hTable, kDbaReadOnly), kDbaCannotOpen);
    EXPECT_EQ(hTable, 0u);

    // A name beyond the path limit is refused, not cut, even when the file exists.
    std::string strSub = std::string(40, 'd');
    while ((folder.Sub("") + strSub).size() < 300) strSub += "/" + std::string(40, 'd');
    // Sub() creates the nested folders, so the table really exists and only the length of its name
    // can be the reason for the refusal.
    const std::string strLong = folder.Sub(strSub) + "table.dbf";
    fixture::WriteTable(strLong, {{"NAME", 'C', 10}}, {{{"deep"}}});
    EXPECT_EQ(DbaOpen(strLong.c_str(), &hTable, kDbaReadOnly), kDbaCannotOpen);

    WriteNames(2);
    EXPECT_EQ(DbaOpen(strPath.c_str(), &hTable, 2), kDbaBadMode);
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hTable, kDbaReadOnly), kDbaOk);
    DbaClose(hTable);
    // Set to 9 to show that a closed handle gives a size of 0 rather than an untouched variable.
    int32_t nRecords = 9;
    DbaSize(hTable, &nRecords);
    EXPECT_EQ(nRecords, 0);
    EXPECT_EQ(DbaFirstRec(hTable), kDbaBadHandle);
    // 0 is what a failed open leaves in the handle, so it must never name a table.
    EXPECT_EQ(DbaNextRec(0), kDbaBadHandle);
    DbaClose(hTable); // twice is harmless
    // Opening and reading once more shows that the second close did not disturb the reader's
    // handles.
    uint32_t hAgain = 0;
    ASSERT_EQ(DbaOpen(strPath.c_str(), &hAgain, kDbaReadOnly), kDbaOk);
    EXPECT_EQ(Column(hAgain, "NAME"), (std::vector<std::string>{"N0", "N1"}));
    DbaClose(hAgain);
}

} // namespace

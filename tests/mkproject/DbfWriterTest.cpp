// Our dBase writer (what the Windows build writes projects with) against shapelib's.
// Our writer, compiled from DbfWriterOwn.cpp under the namespace own_writer (CMakeLists.txt), is
// declared by the header under that name; shapelib's keeps its own, declared below as the header
// declares it (a header is included once).
#define mkproject own_writer
#include "tools/mkproject/DbfWriter.h"
#undef mkproject

#include "tools/mkproject/ProjectWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mkproject {
struct DbfColumn {
    const char* pszName;
    int nWidth;
    char chType = 'C';
    int nDecimals = 0;
};
bool WriteDbfTable(const std::filesystem::path& path, const std::vector<DbfColumn>& columns,
                   const std::vector<std::vector<std::string>>& rows, std::string& strError,
                   const std::vector<bool>& deleted = {});
} // namespace mkproject

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TableCase {
    const char* pszName;
    std::vector<own_writer::DbfColumn> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> deleted = {};
};

class DbfWriters : public ::testing::TestWithParam<TableCase> {};

TEST_P(DbfWriters, WriteTheSameTableButForTheDate)
{
    const TableCase& table = GetParam();
    fs::path folder = fs::temp_directory_path() / ("dbf-writer-test-" + std::string(table.pszName));
    fs::create_directories(folder);
    std::string strError;
    std::vector<mkproject::DbfColumn> columns;
    for (const own_writer::DbfColumn& column : table.columns)
        columns.push_back({column.pszName, column.nWidth, column.chType, column.nDecimals});
    ASSERT_TRUE(mkproject::WriteDbfTable(folder / "shapelib.dbf", columns, table.rows, strError, table.deleted)) << strError;
    ASSERT_TRUE(own_writer::WriteDbfTable(folder / "own.dbf", table.columns, table.rows, strError, table.deleted)) << strError;
    std::string strTheirs = ReadFile(folder / "shapelib.dbf"), strOurs = ReadFile(folder / "own.dbf");
    ASSERT_EQ(strTheirs.size(), strOurs.size());
    ASSERT_GT(strOurs.size(), 4u);
    strOurs.replace(1, 3, strTheirs.substr(1, 3)); // the date of the last change
    EXPECT_EQ(strTheirs, strOurs);
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Tables, DbfWriters, ::testing::Values(
    TableCase{"NoRecords", {{"NAME", 32}}, {}},
    TableCase{"Project", {{"NAME", 32}, {"OPTIONS", 128}, {"ADDR", 254}},
              {{"PLC1", "AMS5.1.2.3.1.1", "MAIN.Counter"}, {"", "", ""}, {"Pump 2", "a \"quoted\" text", "GVL.x:[4]"}}},
    TableCase{"FullWidth", {{"OID", 4}, {"TYPE", 1}}, {{"0x12", "D"}}},
    // The column types and the deleted rows of the reader's fixtures on Windows, and host text.
    TableCase{"TypesAndDeletedRows", {{"NAME", 12}, {"NUMBER", 11, 'N'}, {"RATIO", 8, 'N', 3}, {"ADDED", 8, 'D'}, {"ON", 1, 'L'}},
              {{"Dr\xFC" "ck", "         42", "   1.500", "20261218", "T"}, {"Gone", "  x", "", "", "F"}},
              {false, true}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.pszName); });

// Cut to its column, a text would name another PLC or symbol: the project is refused instead.
TEST(ProjectWriter, RefusesATextLongerThanItsColumn)
{
    mkproject::ProjectDescription desc;
    std::string strError;
    ASSERT_TRUE(mkproject::ParseDescription("port P1 options=AMS" + std::string(130, '1') + "\n", desc, strError)) << strError;
    fs::path folder = fs::temp_directory_path() / "dbf-writer-test-long";
    EXPECT_FALSE(mkproject::WriteProject(desc, folder.string(), strError));
    EXPECT_NE(std::string::npos, strError.find("longer than the 128 characters of column OPTIONS of ports.dbf")) << strError;
    fs::remove_all(folder);
}

} // namespace

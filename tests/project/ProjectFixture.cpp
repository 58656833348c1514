/*
 * Builds on disk what the project tests read: dBase tables, a settings file and temporary folders,
 * and reads the trace log back. The table helpers for single project tables put their rows into
 * column order, fill in constant columns and pass everything to WriteTable, which formats each
 * value, checks its width and calls mkproject's writer. Failures in writing a table are thrown, so
 * a test stops at the bad fixture instead of at a puzzling scan result. TempFolder owns the
 * folders, and paths taken from it are valid only while it lives.
 */
#include "tests/project/ProjectFixture.h"

#include "tools/mkproject/DbfWriter.h"

#include <cstdio>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <filesystem>
#include <stdexcept>

namespace fixture {
namespace {

// A number only if strtod reads the text to its end: "12" and " 12" are, "abc" and "12x" are not.
// The empty text needs its own check, because strtod stops at once there and *pEnd is 0 as well.
bool IsNumber(const std::string& strValue, double& dValue)
{
    char* pEnd = nullptr;
    dValue = std::strtod(strValue.c_str(), &pEnd);
    return !strValue.empty() && *pEnd == 0;
}

// A field's text as shapelib writes a value: a number right-aligned with the column's decimals,
// anything else as it stands (a numeric field's text that is no number included).
std::string FieldText(const Column& column, const std::string& strValue)
{
    double dValue = 0;
    if (column.chType != 'N' || !IsNumber(strValue, dValue)) return strValue;
    char sz[256];
    // The width is a minimum: 851 in a width of 11 gets eight blanks in front, while a longer
    // number comes out whole and is left for WriteTable's width check to refuse.
    std::snprintf(sz, sizeof sz, "%*.*f", column.nWidth, column.nDecimals, dValue);
    return sz;
}

} // namespace

// Through mkproject's table writer: shapelib where Debian's package is found (an independent
// writer), else the project's own, which writes the same bytes (mkproject_writer_test).
void WriteTable(const std::string& strPath, const std::vector<Column>& columns, const std::vector<Row>& rows)
{
    // The names go in as pointers into columns, which the caller keeps alive for the whole call.
    std::vector<mkproject::DbfColumn> dbfColumns;
    for (const Column& column : columns)
        dbfColumns.push_back({column.strName.c_str(), column.nWidth, column.chType, column.nDecimals});
    std::vector<std::vector<std::string>> texts;
    std::vector<bool> deleted;
    for (const Row& row : rows) {
        std::vector<std::string> fields;
        for (size_t nField = 0; nField < columns.size(); ++nField) {
            // A row may be shorter than the column list; the missing fields are written as empty
            // text. Surplus values are ignored.
            std::string strText = FieldText(columns[nField], nField < row.values.size() ? row.values[nField] : "");
            // Tests write what fits: a text cut to its column would be another text.
            if (strText.size() > size_t(columns[nField].nWidth))
                throw std::runtime_error("the value '" + strText + "' does not fit " + columns[nField].strName);
            fields.push_back(strText);
        }
        texts.push_back(std::move(fields));
        // Flag and texts are matched by position, so both must be added once per row.
        deleted.push_back(row.bDeleted);
    }
    // Tests write the same table several times; the old file goes first so nothing of it can
    // remain. A missing file is no error here.
    std::filesystem::remove(strPath);
    std::string strError;
    if (!mkproject::WriteDbfTable(strPath, dbfColumns, texts, strError, deleted)) throw std::runtime_error(strError);
}

void WriteMaster(const std::string& strFolder, const std::vector<MasterRow>& rows)
{
    std::vector<Row> table;
    for (const MasterRow& r : rows) table.push_back({{r.strName, r.strPath, "project"}});
    WriteTable(strFolder + "Master.dbf", {{"NAME", 'C', 20}, {"PATH", 'C', 200}, {"DESCR", 'C', 40}}, table);
}

void WriteIncludes(const std::string& strFolder, const std::vector<std::string>& names)
{
    std::vector<Row> table;
    for (const std::string& strName : names) table.push_back({{strName, "20261218"}});
    // A NAME field narrower than Master's: the padding must not keep a name from matching.
    WriteTable(strFolder + "include.dbf", {{"NAME", 'C', 16}, {"ADDED", 'D', 8}}, table);
}

void WriteUnits(const std::string& strFolder, const std::vector<UnitRow>& rows)
{
    std::vector<Row> table;
    // UnitRow begins with the protocol but the table with NAME, so the order changes here. Values
    // are matched to columns by position alone, and a swap between text columns would go unnoticed
    // as long as the texts fit.
    for (const UnitRow& r : rows)
        table.push_back({{r.strName, r.strProtocol, r.strServer, "PORT1", r.strNumber, r.strAddr, "T"}, r.bDeleted});
    // NUMBER and ADDR are numeric, so "1" is stored right-aligned, while a text such as "abc" gets
    // in as it stands.
    WriteTable(strFolder + "units.dbf",
               {{"NAME", 'C', 30}, {"PROTOCOL", 'C', 10}, {"SERVER", 'C', 20}, {"PORT", 'C', 20},
                {"NUMBER", 'N', 11}, {"ADDR", 'N', 11}, {"ENABLED", 'L', 1}},
               table);
}

void WriteTags(const std::string& strFolder, const std::vector<TagRow>& rows)
{
    std::vector<Row> table;
    // TagRow starts with the unit and the table with NAME, so these two trade places as well.
    for (const TagRow& r : rows)
        table.push_back({{r.strName, r.strUnit, "LONG", r.strAddr, r.strOID, "a tag of the line"}, r.bDeleted});
    WriteTable(strFolder + "variable.dbf",
               {{"NAME", 'C', 40}, {"UNIT", 'C', 30}, {"TYPE", 'C', 10}, {"ADDR", 'C', 120}, {"OID", 'C', 12},
                {"COMMENT", 'C', 254}},
               table);
}

void WritePorts(const std::string& strFolder, const std::vector<PortRow>& rows)
{
    std::vector<Row> table;
    for (const PortRow& r : rows) table.push_back({{r.strName, r.strServer, "ADS", r.strOptions, r.strComment}});
    WriteTable(strFolder + "ports.dbf",
               {{"NAME", 'C', 20}, {"SERVER", 'C', 20}, {"PROTOCOL", 'C', 10}, {"OPTIONS", 'C', 80}, {"COMMENT", 'C', 254}},
               table);
}

std::string DriverPath(const std::string& strNative)
{
    std::string strPath = strNative;
    for (char& c : strPath)
        if (c == '/') c = '\\';
    return strPath;
}

} // namespace fixture

namespace fixture {

TempFolder::TempFolder()
{
    // The counter separates folders made by one process, the random number those of test processes
    // running side by side.
    static int s_nCount = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("ads_project_" + std::to_string(std::random_device{}()) + "_" + std::to_string(++s_nCount));
    std::filesystem::create_directories(path);
    m_strRoot = path.string() + "/";
}

TempFolder::~TempFolder()
{
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do; a folder that can't be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(m_strRoot, ec);
}

std::string TempFolder::Sub(const std::string& strName) const
{
    if (strName.empty()) return m_strRoot;
    std::filesystem::create_directories(m_strRoot + strName);
    return m_strRoot + strName + "/";
}

void WriteIni(const std::string& strPath, const std::vector<IniSection>& sections)
{
    std::ofstream out(strPath, std::ios::trunc);
    for (const auto& [strSection, keys] : sections) {
        out << "[" << strSection << "]\n";
        for (const auto& [strKey, strValue] : keys) out << strKey << "=" << strValue << "\n";
    }
}

std::vector<std::string> ReadTraceTexts(const std::string& strLogPath)
{
    std::vector<std::string> texts;
    // A log that does not exist gives an empty list, the same as one without matching lines.
    std::ifstream in(strLogPath);
    for (std::string strLine; std::getline(in, strLine);) {
        // The file may end its lines with CR LF, and getline takes off only the LF on systems that
        // don't translate it.
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        size_t nStart = 0; // after the date, the time and the port column
        int nTabs = 0;
        // Moves nStart behind the third tab: "date, tab, time, tab, port, tab, a, tab, b" gives
        // "a, tab, b", so tabs inside the text survive. A line with fewer than three tabs is
        // skipped.
        for (size_t nTab; nTabs < 3 && (nTab = strLine.find('\t', nStart)) != std::string::npos; ++nTabs) nStart = nTab + 1;
        if (nTabs == 3) texts.push_back(strLine.substr(nStart));
    }
    return texts;
}

} // namespace fixture

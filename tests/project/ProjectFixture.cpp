#include "tests/project/ProjectFixture.h"

#include <shapefil.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <filesystem>
#include <stdexcept>

namespace fixture {
namespace {

bool IsInteger(const std::string& strValue, int& nValue)
{
    auto [pEnd, ec] = std::from_chars(strValue.data(), strValue.data() + strValue.size(), nValue);
    return ec == std::errc() && pEnd == strValue.data() + strValue.size();
}

bool IsNumber(const std::string& strValue, double& dValue)
{
    char* pEnd = nullptr;
    dValue = std::strtod(strValue.c_str(), &pEnd);
    return !strValue.empty() && *pEnd == 0;
}

void WriteValue(DBFHandle hDbf, int nRow, int nField, char chType, const std::string& strValue)
{
    int nValue = 0;
    int nOk = 0;
    double dValue = 0;
    if (chType == 'N' && IsInteger(strValue, nValue))
        nOk = DBFWriteIntegerAttribute(hDbf, nRow, nField, nValue);
    else if (chType == 'N' && IsNumber(strValue, dValue))
        nOk = DBFWriteDoubleAttribute(hDbf, nRow, nField, dValue);
    else if (chType == 'L' && strValue.size() == 1)
        nOk = DBFWriteLogicalAttribute(hDbf, nRow, nField, strValue[0]);
    else if (chType == 'C')
        nOk = DBFWriteStringAttribute(hDbf, nRow, nField, strValue.c_str());
    else
        nOk = DBFWriteAttributeDirectly(hDbf, nRow, nField, const_cast<char*>(strValue.c_str()));
    // shapelib reports a string cut to the field's width as a failure; tests write what fits.
    if (!nOk) throw std::runtime_error("shapelib refused the value '" + strValue + "'");
}

} // namespace

void WriteTable(const std::string& strPath, const std::vector<Column>& columns, const std::vector<Row>& rows)
{
    std::filesystem::remove(strPath);
    DBFHandle hDbf = DBFCreate(strPath.c_str());
    if (!hDbf) throw std::runtime_error("shapelib cannot create " + strPath);
    for (const Column& column : columns)
        if (DBFAddNativeFieldType(hDbf, column.strName.c_str(), column.chType, column.nWidth, column.nDecimals) < 0)
            throw std::runtime_error("shapelib refused the field " + column.strName);
    for (size_t nRow = 0; nRow < rows.size(); ++nRow) {
        const Row& row = rows[nRow];
        for (size_t nField = 0; nField < columns.size(); ++nField)
            WriteValue(hDbf, static_cast<int>(nRow), static_cast<int>(nField), columns[nField].chType,
                       nField < row.values.size() ? row.values[nField] : std::string());
        if (row.bDeleted) DBFMarkRecordDeleted(hDbf, static_cast<int>(nRow), 1);
    }
    DBFClose(hDbf);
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
    for (const UnitRow& r : rows)
        table.push_back({{r.strName, r.strProtocol, r.strServer, "PORT1", r.strNumber, r.strAddr, "T"}, r.bDeleted});
    WriteTable(strFolder + "units.dbf",
               {{"NAME", 'C', 30}, {"PROTOCOL", 'C', 10}, {"SERVER", 'C', 20}, {"PORT", 'C', 20},
                {"NUMBER", 'N', 11}, {"ADDR", 'N', 11}, {"ENABLED", 'L', 1}},
               table);
}

void WriteTags(const std::string& strFolder, const std::vector<TagRow>& rows)
{
    std::vector<Row> table;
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
    static int s_nCount = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("ads_project_" + std::to_string(std::random_device{}()) + "_" + std::to_string(++s_nCount));
    std::filesystem::create_directories(path);
    m_strRoot = path.string() + "/";
}

TempFolder::~TempFolder()
{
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
    std::ifstream in(strLogPath);
    for (std::string strLine; std::getline(in, strLine);) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        size_t nStart = 0; // after the date, the time and the port column
        int nTabs = 0;
        for (size_t nTab; nTabs < 3 && (nTab = strLine.find('\t', nStart)) != std::string::npos; ++nTabs) nStart = nTab + 1;
        if (nTabs == 3) texts.push_back(strLine.substr(nStart));
    }
    return texts;
}

} // namespace fixture

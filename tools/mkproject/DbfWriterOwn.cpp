// A dBase III table as shapelib writes one, but for the date of the last change (today's here):
// the 32-byte header, one 32-byte descriptor per column, 0x0D, the records (a deletion flag, blank
// or '*', then each text padded with blanks to its column's width) and 0x1A at the end.
#include "tools/mkproject/DbfWriter.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>

namespace mkproject {
namespace {

constexpr char kAnsiCodePage = 0x57; // the language driver byte: Windows ANSI, as shapelib marks it

void PutLE(std::string& out, uint32_t dwValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) out += static_cast<char>(dwValue >> (8 * i) & 0xFF);
}

std::string Header(const std::vector<DbfColumn>& columns, size_t nRecords, size_t nRecordLength)
{
    std::time_t now = std::time(nullptr);
    std::tm date = *std::localtime(&now);
    std::string out;
    out += '\x03';
    out += static_cast<char>(date.tm_year % 100);
    out += static_cast<char>(date.tm_mon + 1);
    out += static_cast<char>(date.tm_mday);
    PutLE(out, static_cast<uint32_t>(nRecords), 4);
    PutLE(out, static_cast<uint32_t>(32 + 32 * columns.size() + 1), 2);
    PutLE(out, static_cast<uint32_t>(nRecordLength), 2);
    out.append(17, '\0');
    out += kAnsiCodePage;
    out.append(2, '\0');
    for (const DbfColumn& column : columns) {
        char szName[11] = {};
        std::strncpy(szName, column.pszName, 10);
        out.append(szName, 11);
        out += column.chType;
        out.append(4, '\0');
        out += static_cast<char>(column.nWidth);
        out += static_cast<char>(column.nDecimals);
        out.append(14, '\0');
    }
    out += '\x0D';
    return out;
}

} // namespace

bool WriteDbfTable(const std::filesystem::path& path, const std::vector<DbfColumn>& columns,
                   const std::vector<std::vector<std::string>>& rows, std::string& strError,
                   const std::vector<bool>& deleted)
{
    size_t nRecordLength = 1;
    for (const DbfColumn& column : columns) {
        if (column.nWidth < 1 || column.nWidth > 254 || std::strlen(column.pszName) > 10) {
            strError = std::string("cannot add column ") + column.pszName + " to " + path.string();
            return false;
        }
        nRecordLength += static_cast<size_t>(column.nWidth);
    }
    std::string table = Header(columns, rows.size(), nRecordLength);
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r];
        table += r < deleted.size() && deleted[r] ? '*' : ' ';
        for (size_t c = 0; c < columns.size(); ++c) {
            std::string strText = c < row.size() ? row[c].substr(0, static_cast<size_t>(columns[c].nWidth)) : std::string();
            table += strText;
            table.append(static_cast<size_t>(columns[c].nWidth) - strText.size(), ' ');
        }
    }
    table += '\x1A';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(table.data(), static_cast<std::streamsize>(table.size())) || !out.flush()) {
        strError = "cannot create " + path.string();
        return false;
    }
    return true;
}

} // namespace mkproject

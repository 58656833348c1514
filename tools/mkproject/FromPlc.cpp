/*
 * Turns the variables that a browse of a PLC selects into new rows of the project's variable.dbf.
 * RunFromPlc opens a session, loads the device's tables, browses them and has SelectTags pick the
 * variables that become tags. AppendTagRows then reads the whole table into memory, adds a row
 * with a new name and OID for each address not yet there, writes a copy and renames it over the
 * table. One list of notes runs through both steps, and the counts printed at the end come from
 * its length before and after the second.
 */
#include "tools/mkproject/FromPlc.h"

#include "platform/Process.h"

#include "platform/Files.h"
#include "platform/Text.h"
#include "project/DbaTable.h"
#include "tools/iohost/Browse.h"
#include "tools/iohost/PlcTables.h"
#include "tools/iohost/Session.h"
#include "tools/mkproject/DbfWriter.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace mkproject {
namespace {

// An upper limit only: a narrower NAME column lowers it in AppendTagRows.
constexpr size_t kMaxTagName = 64;
constexpr uint32_t kOidStep = 0x1000; // array tags take the OIDs after theirs

std::string Upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The set must hold names in upper case, as MakeTagName and AppendTagRows insert them; a name put
// in as written would not be found.
bool Taken(const std::unordered_set<std::string>& taken, const std::string& strName)
{
    return taken.count(Upper(strName)) != 0;
}

// The path's parts, an element of an array member (ARR.ARR[2]) as one part (ARR[2]).
std::vector<std::string> PathParts(const std::string& strPath)
{
    std::vector<std::string> parts;
    std::string strPart;
    // The loop runs one step past the last character, so that the end of the path closes the last
    // part just as a dot does.
    for (size_t i = 0; i <= strPath.size(); ++i) {
        if (i < strPath.size() && strPath[i] != '.') {
            strPart += strPath[i];
            continue;
        }
        size_t nOpen = strPart.find('[');
        // An element repeats the name of its array, so the part before it goes:
        // MAIN.ST.ARR.ARR[1,-2] gives MAIN, ST and ARR[1,-2]. Without this the tag name would hold
        // ARR twice.
        if (nOpen != std::string::npos && !parts.empty() && Upper(parts.back()) == Upper(strPart.substr(0, nOpen)))
            parts.pop_back();
        parts.push_back(strPart);
        strPart.clear();
    }
    return parts;
}

// A table read whole through the driver's own reader: its columns as the field descriptors give
// them, and the texts of its live records (the reader drops only the blanks that pad them, so a
// row written back through these columns is the row that was read).
struct TextTable {
    std::vector<std::string> names;
    std::vector<int> widths;
    std::vector<std::vector<std::string>> rows;
};

// The table is written back with text columns only, so a table with a column of another type is
// refused rather than changed (strError says which column).
bool ReadTextTable(const std::string& strFile, TextTable& table, std::string& strError)
{
    uint32_t hTable = 0;
    // From here on the handle is open, so each way out of the function has to close it.
    if (DbaOpen(strFile.c_str(), &hTable, kDbaReadOnly) != kDbaOk) {
        strError = "cannot read " + strFile;
        return false;
    }
    const char* pszName = "";
    int32_t nWidth = 0;
    char cType = 0;
    // The number of columns is not asked for: the loop ends at the first index for which the
    // reader has no field.
    for (int32_t n = 0; DbaFldInfo(hTable, n, &pszName, &nWidth, &cType) == kDbaOk; ++n) {
        if (cType != 'C') {
            strError = strFile + ": column " + pszName + " is of dBase type '" + cType +
                       "'; tags are added only to a table of text columns";
            DbaClose(hTable);
            return false;
        }
        table.names.push_back(pszName);
        table.widths.push_back(nWidth);
    }
    for (uint16_t wStatus = DbaFirstRec(hTable); wStatus == kDbaOk; wStatus = DbaNextRec(hTable)) {
        std::vector<std::string> row;
        for (const std::string& strName : table.names) {
            // Set anew for each field, so a field for which the call sets no pointer gives an
            // empty text, not the one before it.
            const char* pszText = "";
            DbaFldNameGetDataPtr(hTable, strName.c_str(), &pszText);
            row.push_back(pszText);
        }
        table.rows.push_back(std::move(row));
    }
    DbaClose(hTable);
    return true;
}

// A column's place in a row and its width; nIndex stays -1 when the table has no such column, and
// the index must be checked before Field uses it.
struct Column {
    int nIndex = -1;
    int nWidth = 0;
};

// pszName in upper case.
Column FindColumn(const TextTable& table, const char* pszName)
{
    Column c;
    // The first match ends the search, so of two columns with one name the left one counts.
    for (size_t i = 0; i < table.names.size() && c.nIndex < 0; ++i) {
        if (Upper(table.names[i]) == pszName) c = {int(i), table.widths[i]};
    }
    return c;
}

// Trailing white space is dropped so that names, addresses and units compare by their text alone.
// The row itself is not changed and is written back as it was read.
std::string Field(const std::vector<std::string>& row, const Column& c)
{
    std::string s = row[size_t(c.nIndex)];
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string Hex(uint32_t dw)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%x", dw);
    return sz;
}

// Counts bytes, as the widths of the table do.
bool Fits(const std::string& strText, const Column& c) { return strText.size() <= size_t(c.nWidth); }

} // namespace

std::string MakeTagName(const std::string& strPath, size_t nMaxLength, std::unordered_set<std::string>& taken)
{
    // MAIN.Lines[2].Speed is built as MAIN, '_', Lines, '_' for the opening bracket, 2, nothing
    // for the closing one, '_' and Speed. A minus becomes 'm', so that the elements -2 and 2 get
    // different names.
    std::string strBase;
    for (const std::string& strPart : PathParts(strPath)) {
        if (!strBase.empty()) strBase += '_';
        for (char c : strPart) {
            if (std::isalnum(static_cast<unsigned char>(c))) strBase += c;
            else if (c == '-') strBase += 'm';
            else if (c != ']' && (strBase.empty() || strBase.back() != '_')) strBase += '_';
        }
    }
    while (!strBase.empty() && strBase.back() == '_') strBase.pop_back();
    // A name neither starts with a digit nor is empty: a path 1st gives T_1st. This comes before
    // the cut, so the two added characters count towards nMaxLength.
    if (strBase.empty() || std::isdigit(static_cast<unsigned char>(strBase[0]))) strBase = "T_" + strBase;
    std::string strName = strBase.substr(0, nMaxLength);
    // The suffix takes the place of the last characters instead of making the name longer. With
    // nMaxLength 10, MAIN_Counter is cut to MAIN_Count; if that is taken, the next try is
    // MAIN_Cou_2, then MAIN_Cou_3.
    for (int n = 2; Taken(taken, strName); ++n) {
        std::string strSuffix = "_" + std::to_string(n);
        strName = strBase.substr(0, nMaxLength > strSuffix.size() ? nMaxLength - strSuffix.size() : 0) + strSuffix;
    }
    taken.insert(Upper(strName));
    return strName;
}

// nAdded counts the rows as they are built, before anything is written, so it holds only when the
// result is true. The table itself is not touched until the rename at the end; a failure before
// that leaves it as it was.
bool AppendTagRows(const std::string& strTable, const std::string& strDevice, const std::vector<ImportedTag>& tags,
                   size_t& nAdded, std::vector<std::string>& notes, std::string& strError)
{
    namespace fs = std::filesystem;
    nAdded = 0;
    // The copy keeps the extension: shapelib names a table by its base name.
    fs::path table = plat::PathFromNarrow(plat::NativePath(strTable.c_str())), copy = table;
    copy.replace_extension(".new.dbf");
    TextTable t;
    if (!ReadTextTable(strTable, t, strError)) return false;
    Column name = FindColumn(t, "NAME"), unit = FindColumn(t, "UNIT"), addr = FindColumn(t, "ADDR"),
           oid = FindColumn(t, "OID"), type = FindColumn(t, "TYPE");
    // The indexes are tested first, as a missing column has width 0 and no place in a row. What is
    // the same for all new rows, the device name, is checked once here; addresses and OIDs are
    // checked tag by tag below.
    if (name.nIndex < 0 || unit.nIndex < 0 || addr.nIndex < 0 || oid.nIndex < 0 || type.nIndex < 0 ||
        !Fits(strDevice, unit) || !Fits("DIGITAL", type)) {
        strError = plat::NarrowPath(table) + " is not a tag table with NAME, UNIT, ADDR, OID and TYPE wide enough for these rows";
        return false;
    }

    // Names are gathered from the rows of all devices, as a tag name must be unlike every other in
    // the table. Addresses are gathered for this device only, since another device may have a
    // variable of the same path.
    std::unordered_set<std::string> names, addresses; // upper case; addresses of the device's rows
    uint32_t dwMaxOid = 0;
    for (const std::vector<std::string>& row : t.rows) {
        names.insert(Upper(Field(row, name)));
        if (Upper(Field(row, unit)) == Upper(strDevice)) addresses.insert(Upper(Field(row, addr)));
        std::string strOid = Field(row, oid);
        // rfind from position 0 tests whether the text starts with 0x, and the + 2 skips that
        // prefix.
        if (strOid.rfind("0x", 0) == 0) dwMaxOid = std::max(dwMaxOid, uint32_t(std::strtoul(strOid.c_str() + 2, nullptr, 16)));
    }
    // The next multiple of the step above the highest OID: 0x3000 and 0x3005 both lead to 0x4000,
    // and a table without OIDs starts at 0x1000. The sum is made in 64 bits, so that a highest OID
    // near 0xFFFFFFFF goes past the range, where the loop sees it, and does not wrap round to
    // small values.
    uint64_t nNextOid = (uint64_t(dwMaxOid) / kOidStep + 1) * kOidStep;
    for (const ImportedTag& tag : tags) {
        // No note is made here: RunFromPlc takes the tags that are neither added nor noted as
        // those that had a row already.
        if (addresses.count(Upper(tag.strAddress))) continue;
        if (!Fits(tag.strAddress, addr)) {
            notes.push_back(tag.strAddress + ": longer than the ADDR column (" + std::to_string(addr.nWidth) + ")");
            continue;
        }
        std::string strOid = nNextOid > 0xFFFFFFFFull ? "" : Hex(uint32_t(nNextOid));
        // A refused OID is not stepped over, so all later new tags are refused as well. With an
        // OID column of 6 characters 0xf000 is the last that fits, as 0x10000 needs 7.
        if (!Fits(strOid, oid) || strOid.empty()) {
            notes.push_back(tag.strAddress + ": no OID left above the table's highest" +
                            (strOid.empty() ? "" : " that fits the OID column (" + std::to_string(oid.nWidth) + ")"));
            continue;
        }
        // Columns other than the five set below stay empty and are written as blanks.
        std::vector<std::string> row(t.names.size());
        // The count of an array tag is no part of its name: MAIN.Values:[10] is named from
        // MAIN.Values. The call also puts the new name into names, so the next tag cannot get it
        // again.
        row[size_t(name.nIndex)] = MakeTagName(tag.strAddress.substr(0, tag.strAddress.find(':')),
                                               std::min<size_t>(kMaxTagName, name.nWidth), names);
        row[size_t(unit.nIndex)] = strDevice;
        row[size_t(addr.nIndex)] = tag.strAddress;
        row[size_t(oid.nIndex)] = strOid;
        row[size_t(type.nIndex)] = tag.strType;
        t.rows.push_back(std::move(row));
        // Makes a second tag of the same address in this run count as already there.
        addresses.insert(Upper(tag.strAddress));
        nNextOid += kOidStep;
        ++nAdded;
    }

    std::vector<DbfColumn> columns;
    // The columns point into the strings of t.names, so t.names must not change until the table is
    // written. The type is left at its default C, which is why ReadTextTable refuses others.
    for (size_t i = 0; i < t.names.size(); ++i) columns.push_back({t.names[i].c_str(), t.widths[i]});
    std::error_code ec;
    if (!WriteDbfTable(copy, columns, t.rows, strError)) {
        fs::remove(copy, ec);
        return false;
    }
    // The writer has closed the copy by the time it returns, so the rename puts a finished table
    // in place of the old one.
    if (!plat::RenameFile(plat::NarrowPath(copy).c_str(), plat::NarrowPath(table).c_str())) {
        fs::remove(copy, ec);
        strError = "cannot replace " + plat::NarrowPath(table);
        return false;
    }
    return true;
}

namespace {

// The variables a browse selects that become tags: those with a host type, except the elements
// of an array that became one array tag.
std::vector<ImportedTag> SelectTags(const iohost::BrowseResult& result, std::vector<std::string>& notes)
{
    std::vector<ImportedTag> tags;
    // Tells for each row whether an array tag above it already holds its value.
    std::vector<bool> covered(result.rows.size(), false);
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const iohost::BrowseRow& row = result.rows[i];
        // Done before any row is skipped, so that the mark passes through unselected rows and
        // structures to the members below them. It needs a parent to stand before its children in
        // result.rows.
        if (row.nParent >= 0) covered[i] = covered[size_t(row.nParent)];
        if (!row.bSelected || covered[i] || row.bStruct) continue;
        if (!row.import) {
            // An array without a host type of its own gets no note and covers nothing, so its
            // elements are still looked at one by one.
            if (row.dwElements == 0) notes.push_back(row.strPath + ": " + row.strWhy);
            continue;
        }
        // The name stays empty, as AppendTagRows makes it from the address once it knows the names
        // in the table.
        tags.push_back({"", row.strAddress, iohost::TagTypeName(*row.import)});
        covered[i] = row.dwElements != 0;
    }
    return tags;
}

// What the rows do not cover, counted, so that a long list of notes above is not all one learns.
void PrintLeftOut(size_t nNoType, size_t nNoRow, const iohost::BrowseResult& browsed, const iohost::BrowseOptions& browsing)
{
    if (nNoType + nNoRow + browsed.nCutArrays + browsed.nCutDepth == 0) return;
    std::cout << "left out: " << nNoType << " variables without a host type, " << nNoRow
              << " that do not fit the table, " << browsed.nCutArrays << " arrays beyond --elements " << browsing.nElements
              << ", " << browsed.nCutDepth << " variables with members below --depth " << browsing.nDepth << "\n";
}

} // namespace

// Returns 0 when the table is written, 1 when the device's tables cannot be loaded, and 2 when the
// session, the device or the writing fails; a command line that ends the run gives its own code.
int RunFromPlc(int argc, char** argv)
{
    CLI::App app{"mkproject --from-plc: adds tag rows to the project's variable.dbf for the variables of a PLC\n"
                 "runtime that `iohost browse PORT DEVICE [PATTERN]` lists, each with the host type that\n"
                 "holds it; rows of other devices, and rows already there, stay as they are."};
    iohost::SessionOptions options;
    options.bKeepSymbolTables = true;
    std::string strPort, strDevice;
    iohost::BrowseOptions browsing;
    bool bFromPlc = false;
    app.add_flag("--from-plc", bFromPlc, "make tags from the PLC's variables")->required();
    app.add_option("--ini", options.strIni, "the host configuration file")->capture_default_str();
    app.add_option("--server", options.strServer, "the I/O server name (default: SERVER of the first ports.dbf row)");
    app.add_option("--driver", options.strDriver, "the driver library (default: the one built beside mkproject)");
    app.add_option("--timeout", options.dwTimeoutMs, "ms to wait for the device")->capture_default_str();
    app.add_option("--depth", browsing.nDepth, "levels of members and elements below a symbol")->capture_default_str();
    app.add_option("--elements", browsing.nElements, "elements per array")->capture_default_str();
    app.add_option("PORT", strPort, "the port (ports.dbf)")->required();
    app.add_option("DEVICE", strDevice, "the I/O device (units.dbf), by name or AMS port")->required();
    app.add_option("PATTERN", browsing.strPattern, "only paths matching this glob (* and ?, letter case ignored)");
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;
    // The port, the device and the pattern are host text, as the tables hold them.
    for (std::string* pText : {&strPort, &strDevice, &browsing.strPattern, &options.strServer})
        *pText = plat::ArgumentToHost(*pText);

    // A long upload or a big table shows what happens now on a terminal.
    const bool bProgress = plat::IsTerminal(stderr);
    // Each message goes back to the start of the line and clears it, so progress stays on one
    // line. It goes to stderr, which keeps stdout for the result.
    if (bProgress) options.progress = [](const std::string& strWhat) { std::cerr << "\r\x1b[K" << strWhat << " ..." << std::flush; };
    auto say = [&](const std::string& strWhat) { if (options.progress) options.progress(strWhat); };
    std::vector<ImportedTag> tags;
    std::vector<std::string> notes;
    std::string strError, strTable, strDeviceName;
    iohost::BrowseResult browsed;
    {
        // The session and the loader live only in this block. What is needed later is copied into
        // the variables declared before it, as pDevice and pTables are not to be used after the
        // block.
        iohost::CSession session(options);
        if (!session.Open(strError)) {
            std::cerr << "mkproject: " << strError << "\n";
            return 2;
        }
        const iohost::DeviceRow* pDevice = iohost::FindPortDevice(session, strPort, strDevice);
        if (!pDevice) {
            std::cerr << "mkproject: no ADS I/O device '" << strDevice << "' on port '" << strPort << "'\n";
            return 2;
        }
        iohost::CPlcTables loader(session);
        const iohost::PlcTables* pTables = loader.Load(*pDevice, strError);
        if (!pTables) {
            std::cerr << "mkproject: " << strError << "\n";
            return 1;
        }
        say("listing the variables");
        browsed = iohost::BrowseVariables(*pTables, browsing);
        tags = SelectTags(browsed, notes);
        strTable = session.Project().RunFolder() + "variable.dbf";
        // The name from the device's row, not the argument, which may be an AMS port: the UNIT
        // column must hold the name.
        strDeviceName = pDevice->strName;
    }
    size_t nAdded = 0;
    // Taken before AppendTagRows adds its own notes, so that the two kinds can be told apart. With
    // 10 tags, 6 added and 1 new note, 3 had a tag already.
    const size_t nNoType = notes.size();
    say("writing " + std::to_string(tags.size()) + " rows into " + strTable);
    const bool bWritten = AppendTagRows(strTable, strDeviceName, tags, nAdded, notes, strError);
    // Clears the last progress text before errors and notes are printed.
    if (bProgress) std::cerr << "\r\x1b[K";
    if (!bWritten) {
        std::cerr << "mkproject: " << strError << "\n";
        return 2;
    }
    for (const std::string& strNote : notes) std::cerr << "mkproject: left out " << strNote << "\n";
    std::cout << "added " << nAdded << " tags of I/O device " << strDeviceName << " to " << strTable << " ("
              << tags.size() - nAdded - (notes.size() - nNoType) << " variables had a tag already)\n";
    PrintLeftOut(nNoType, notes.size() - nNoType, browsed, browsing);
    return 0;
}

} // namespace mkproject

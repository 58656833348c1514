/*
 * Reads a project's port, unit and tag tables into rows and turns a tag with an optional selector
 * into the fields of a driver request. Load must succeed first: it reads all three tables, refuses
 * duplicate tag names, sets aside tags it cannot serve together with the reason, and then builds
 * the name indexes. The Find methods answer from those rows, mostly through the indexes, and
 * ignore letter case. ParseTagSelector and MakeDcbFields follow for each request: the first splits
 * the text, the second checks it against the tag and computes type, address and length.
 */
#include "tools/iohost/HostProject.h"

#include "project/DbaTable.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace iohost {
namespace {

std::string Trimmed(const char* psz)
{
    // Table fields are padded with blanks to their fixed width, so untrimmed names would never
    // match. A null pointer reads as empty text.
    std::string s = psz ? psz : "";
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    size_t first = s.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : s.substr(first);
}

bool SameText(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The key under which names compare without regard to letter case, as strcasecmp does.
std::string Folded(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The zero character keeps the two parts apart: without it "ab" on "c" and "a" on "bc" would share
// one key.
std::string DeviceKey(const std::string& strName, const std::string& strServer)
{
    return Folded(strName) + '\0' + Folded(strServer);
}

// Asks for the columns by index until the table reports no further one, which is how the loop
// ends.
bool HasColumn(uint32_t hTable, const char* pszColumn)
{
    const char* pszName = "";
    int32_t nWidth = 0;
    char cType = 0;
    for (int32_t n = 0; DbaFldInfo(hTable, n, &pszName, &nWidth, &cType) == kDbaOk; ++n)
        if (SameText(pszName, pszColumn)) return true;
    return false;
}

// Every live record of a table as its named columns' texts. The first nNeeded columns must be in
// the table; another column the table lacks reads "".
bool ReadTable(const std::string& strFile, const std::vector<const char*>& columns, size_t nNeeded,
               std::vector<std::vector<std::string>>& rows, std::string& strError)
{
    uint32_t hTable = 0;
    if (DbaOpen(strFile.c_str(), &hTable, kDbaReadOnly) != kDbaOk) {
        strError = "cannot read " + strFile;
        return false;
    }
    // Checked before any record is read, because a missing column would otherwise look like one
    // that is empty in every row.
    for (size_t n = 0; n < nNeeded && n < columns.size(); ++n) {
        if (HasColumn(hTable, columns[n])) continue;
        strError = strFile + " has no column " + columns[n] + ", which every row needs";
        DbaClose(hTable);
        return false;
    }
    for (uint16_t wStatus = DbaFirstRec(hTable); wStatus == kDbaOk; wStatus = DbaNextRec(hTable)) {
        std::vector<std::string> row;
        for (const char* pszColumn : columns) {
            // Reset for each column, so that one the table lacks yields empty text and not the
            // text of the column before it.
            const char* pszText = "";
            DbaFldNameGetDataPtr(hTable, pszColumn, &pszText);
            row.push_back(Trimmed(pszText));
        }
        rows.push_back(std::move(row));
    }
    DbaClose(hTable);
    return true;
}

std::optional<TagType> ParseTagType(const std::string& strType)
{
    static const std::pair<const char*, TagType> kTypes[] = {
        {"DIGITAL", TagType::Digital}, {"INT", TagType::Int}, {"REAL", TagType::Real},
        {"LONG", TagType::Long}, {"STRING", TagType::String}, {"BYTE", TagType::Byte}};
    for (const auto& [pszName, eType] : kTypes)
        if (SameText(strType, pszName)) return eType;
    return std::nullopt;
}

// 0 means an ordinary address; no special code has that value, so callers can test it as a flag.
uint32_t SpecialCode(const std::string& strAddress)
{
    static const std::pair<const char*, uint32_t> kSpecial[] = {
        {"@DeviceVersion", 0x10000000}, {"@DeviceName", 0x11000000}, {"@SymbolCount", 0x12000000},
        {"@SymbolSize", 0x13000000}, {"@SymbolReload", 0x16000000}};
    for (const auto& [pszName, dwCode] : kSpecial)
        if (SameText(strAddress, pszName)) return dwCode;
    return 0;
}

// An array tag's address holds a colon and, after it, the count between "[" and "]".
int ArrayCount(const std::string& strAddress)
{
    size_t colon = strAddress.find(':');
    if (colon == std::string::npos) return 0;
    // Both brackets are searched from the colon on, so an index in the path before it is not taken
    // for the count: "a[3].b:ARRAY[20]" gives 20. 0 stands for a scalar tag, also when no number
    // follows the bracket.
    size_t open = strAddress.find('[', colon), close = strAddress.find(']', colon);
    if (open == std::string::npos || close == std::string::npos || close < open) return 0;
    return std::atoi(strAddress.c_str() + open + 1);
}

// These numbers go into the request, both as nRawType and shifted into the unit type. They are not
// the order of TagType, so the enum must not be cast instead.
int RawTypeOf(TagType eType)
{
    switch (eType) {
    case TagType::Digital: return 0;
    case TagType::Int: return 1;
    case TagType::Real: return 2;
    case TagType::Long: return 4;
    case TagType::String: return 7;
    case TagType::Byte: return 8;
    }
    return 0;
}

// Bytes of one array element or scalar. The 1 for STRING is not its length: MakeDcbFields puts 256
// there.
int ElementSize(TagType eType)
{
    switch (eType) {
    case TagType::Int: return 2;
    case TagType::Real:
    case TagType::Long: return 4;
    default: return 1;
    }
}

int BitWidthOf(TagType eType)
{
    switch (eType) {
    case TagType::Digital: return 1;
    case TagType::Int: return 16;
    case TagType::Real:
    case TagType::Long: return 32;
    default: return 8;
    }
}

// A tag name is the host's key of a tag: two rows of one name (letter case ignored) leave it
// undecided which one a request means.
bool RefuseDuplicateNames(const std::string& strFile, const std::vector<std::vector<std::string>>& rows, std::string& strError)
{
    std::unordered_map<std::string, size_t> firstRow;
    for (size_t i = 0; i < rows.size(); ++i) {
        // emplace leaves an existing entry alone, so the iterator then points to the earlier row
        // and the message can name both. Rows count from 1 in the order they were read.
        auto [it, bNew] = firstRow.emplace(Folded(rows[i][0]), i);
        if (bNew) continue;
        strError = strFile + ": column NAME holds '" + rows[i][0] + "' in rows " + std::to_string(it->second + 1) + " and " +
                   std::to_string(i + 1) + "; a tag's name must be unique";
        return false;
    }
    return true;
}

} // namespace

// The names stand in the order of the enum's values, which serve as the index; a new TagType needs
// its name at the same place.
const char* TagTypeName(TagType eType)
{
    static const char* const kNames[] = {"DIGITAL", "INT", "REAL", "LONG", "STRING", "BYTE"};
    return kNames[static_cast<int>(eType)];
}

// The folder is joined to the file names as it stands, so it must end with a separator. Rows are
// appended to the members, so call this once per object. When it returns false, no row has been
// stored yet.
bool CHostProject::Load(const std::string& strRunFolder, std::string& strError)
{
    m_strRunFolder = strRunFolder;
    std::vector<std::vector<std::string>> ports, units, tags;
    // The position of a name in each list is the index used on the rows below. The number after
    // the list says how many leading columns are required: a ports table may lack COMMENT and
    // BOARD, the other two tables need all of theirs.
    if (!ReadTable(strRunFolder + "ports.dbf", {"NAME", "SERVER", "OPTIONS", "COMMENT", "BOARD"}, 3, ports, strError) ||
        !ReadTable(strRunFolder + "units.dbf", {"PROTOCOL", "NAME", "SERVER", "NUMBER", "ADDR", "PORT"}, 6, units, strError) ||
        !ReadTable(strRunFolder + "variable.dbf", {"NAME", "UNIT", "ADDR", "OID", "TYPE"}, 5, tags, strError))
        return false;
    // Runs before the types are looked at, so a tag that will not be served also blocks a second
    // one of its name.
    if (!RefuseDuplicateNames(strRunFolder + "variable.dbf", tags, strError)) return false;
    for (auto& r : ports) m_ports.push_back({r[0], r[1], r[2], r[3], r[4]});
    for (auto& r : units)
        if (SameText(r[0], "ADS")) m_devices.push_back({r[1], r[2], r[5], std::atoi(r[3].c_str()), r[4]});
    for (auto& r : tags) {
        std::optional<TagType> eType = ParseTagType(r[4]);
        // A bad row does not fail the load; it is kept with its reason for WhyNotServed. The
        // prefix must be a lower-case "0x", and an unsupported type is reported before a bad OID.
        if (!eType || r[3].rfind("0x", 0) != 0) {
            m_unserved.emplace_back(r[0], !eType ? "unsupported TYPE '" + r[4] + "' for tag " + r[0]
                                                 : "OID '" + r[3] + "' of tag " + r[0] + " is not a hex number 0x...");
            continue;
        }
        // The two characters skipped are the "0x" checked above.
        TagRow tag{r[0], r[1], r[2], *eType, static_cast<uint32_t>(std::strtoul(r[3].c_str() + 2, nullptr, 16))};
        tag.dwSpecialCode = SpecialCode(tag.strAddress);
        if (!tag.dwSpecialCode) tag.nArrayCount = ArrayCount(tag.strAddress);
        m_tags.push_back(tag);
    }
    IndexRows();
    return true;
}

// The maps hold positions in the vectors, not pointers, and must be built after the last row is
// added. Where a key occurs twice, as it may for devices, emplace keeps the first row.
void CHostProject::IndexRows()
{
    for (size_t i = 0; i < m_tags.size(); ++i) {
        m_tagsByName.emplace(m_tags[i].strName, i);
        m_tagsByFoldedName.emplace(Folded(m_tags[i].strName), i);
    }
    for (size_t i = 0; i < m_unserved.size(); ++i) m_unservedByFoldedName.emplace(Folded(m_unserved[i].first), i);
    for (size_t i = 0; i < m_devices.size(); ++i)
        m_devicesByFoldedKey.emplace(DeviceKey(m_devices[i].strName, m_devices[i].strServer), i);
}

// The server of the first row in the ports table, or empty text without ports; the order of that
// table therefore matters.
std::string CHostProject::DefaultServer() const
{
    return m_ports.empty() ? std::string() : m_ports.front().strServer;
}

// The pointer leads into the project's own rows, so it is valid only as long as the project lives
// and its rows stay unchanged.
const TagRow* CHostProject::FindTag(const std::string& strName) const
{
    // The exact spelling is tried first, which spares folding the name in the usual case.
    if (auto it = m_tagsByName.find(strName); it != m_tagsByName.end()) return &m_tags[it->second];
    auto it = m_tagsByFoldedName.find(Folded(strName));
    return it == m_tagsByFoldedName.end() ? nullptr : &m_tags[it->second];
}

// Empty text means the name was not set aside: the tag is either served or not in the table at
// all.
std::string CHostProject::WhyNotServed(const std::string& strName) const
{
    auto it = m_unservedByFoldedName.find(Folded(strName));
    return it == m_unservedByFoldedName.end() ? std::string() : m_unserved[it->second].second;
}

// A unit name alone is not enough, since the same name may occur on several servers; both parts go
// into the key.
const DeviceRow* CHostProject::FindDevice(const std::string& strName, const std::string& strServer) const
{
    auto it = m_devicesByFoldedKey.find(DeviceKey(strName, strServer));
    return it == m_devicesByFoldedKey.end() ? nullptr : &m_devices[it->second];
}

const PortRow* CHostProject::FindPort(const std::string& strName) const
{
    for (const PortRow& p : m_ports)
        if (SameText(p.strName, strName)) return &p;
    return nullptr;
}

std::vector<PortRow> CHostProject::PortsOf(const std::string& strServer) const
{
    std::vector<PortRow> result;
    for (const PortRow& p : m_ports)
        if (SameText(p.strServer, strServer)) result.push_back(p);
    return result;
}

std::vector<DeviceRow> CHostProject::DevicesOn(const std::string& strPort, const std::string& strServer) const
{
    std::vector<DeviceRow> result;
    for (const DeviceRow& d : m_devices)
        if (SameText(d.strPort, strPort) && SameText(d.strServer, strServer)) result.push_back(d);
    return result;
}

// Accepts "Tag", "Tag[3]" for one element and "Tag[2:5]" for five elements from index 2. Only the
// form is checked here; whether the tag is an array and long enough is left to MakeDcbFields.
std::optional<TagSelector> ParseTagSelector(const std::string& strText)
{
    TagSelector sel;
    size_t open = strText.find('[');
    // Without a bracket open is npos, and substr then takes the whole text as the name.
    sel.strName = strText.substr(0, open);
    if (sel.strName.empty()) return std::nullopt;
    if (open == std::string::npos) return sel;
    if (strText.back() != ']') return std::nullopt;
    std::string strInside = strText.substr(open + 1, strText.size() - open - 2);
    size_t colon = strInside.find(':');
    char* pszEnd = nullptr;
    long nFirst = std::strtol(strInside.c_str(), &pszEnd, 10);
    // strtol leaves pszEnd at the start when it finds no digits, which refuses "Tag[]" and
    // "Tag[:5]".
    if (pszEnd == strInside.c_str() || nFirst < 0) return std::nullopt;
    sel.nFirst = static_cast<int>(nFirst);
    if (colon == std::string::npos) {
        if (*pszEnd != '\0') return std::nullopt;
        sel.nCount = 1;
        // Sets "Tag[3]" apart from "Tag[3:1]": both ask for one element, but the first is a single
        // value and the second an array of one.
        sel.bElement = true;
        return sel;
    }
    long nCount = std::strtol(strInside.c_str() + colon + 1, &pszEnd, 10);
    // An empty count as in "Tag[2:]" parses as 0 and is refused by the lower limit.
    if (*pszEnd != '\0' || nCount < 1) return std::nullopt;
    sel.nCount = static_cast<int>(nCount);
    return sel;
}

// On false strError says why and the fields are only partly filled, so they must not be sent.
bool MakeDcbFields(const TagRow& tag, const TagSelector& sel, DcbFields& fields, std::string& strError)
{
    host::TagRequest& f = fields.request;
    int nRaw = RawTypeOf(tag.eType);
    f.nRawType = static_cast<int8_t>(nRaw);
    f.nBitWidth = static_cast<int16_t>(BitWidthOf(tag.eType));
    // Tests whether an index was given, not its value, so "Tag[0]" on a scalar is refused too.
    if (tag.nArrayCount <= 0 && sel.nFirst) {
        strError = "'" + tag.strName + "' is not an array tag";
        return false;
    }
    if (tag.dwSpecialCode || tag.nArrayCount <= 0) {
        // The raw type sits in the digit after the leading 3: a REAL, raw type 2, gives
        // 0x32000000. A special address sends its own code instead.
        f.dwUnitType = tag.dwSpecialCode ? tag.dwSpecialCode : 0x30000000u + (static_cast<uint32_t>(nRaw) << 24);
        f.dwUnitAddress = tag.dwOid;
        f.nDataLength = static_cast<int16_t>(tag.eType == TagType::String ? 256 : ElementSize(tag.eType));
        return true;
    }
    if (tag.eType == TagType::Digital || tag.eType == TagType::String) {
        strError = "array tags of type " + std::string(TagTypeName(tag.eType)) + " are not served";
        return false;
    }
    int nFirst = sel.nFirst.value_or(0);
    // Without a count the request runs to the end of the array; without a selector that is the
    // whole array.
    int nCount = sel.nCount.value_or(tag.nArrayCount - nFirst);
    // Of 10 elements, [8:2] passes because 8 + 2 is 10, while [8:3] is refused.
    if (nFirst + nCount > tag.nArrayCount || nCount < 1) {
        strError = "'" + tag.strName + "' has " + std::to_string(tag.nArrayCount) + " elements";
        return false;
    }
    // The low 22 bits carry the array's own OID, while the address below moves on to the first
    // element wanted. For an INT array with OID 0x100, [2:5] gives type 0x41000100, address 0x102,
    // count 5 and length 10 bytes.
    f.dwUnitType = 0x40000000u + (static_cast<uint32_t>(nRaw) << 24) + (tag.dwOid & 0x3FFFFF);
    f.dwUnitAddress = tag.dwOid + static_cast<uint32_t>(nFirst);
    f.nUnitCount = static_cast<int16_t>(nCount);
    f.nDataLength = static_cast<int16_t>(nCount * ElementSize(tag.eType));
    fields.nElements = nCount;
    fields.bArrayValue = !sel.bElement;
    return true;
}

} // namespace iohost

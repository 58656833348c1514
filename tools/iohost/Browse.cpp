/*
 * Walks a PLC's symbol table depth first and turns what it finds into rows. BrowseVariables starts
 * CWalk at each symbol; Visit checks that the path leads back to the listed place, has the address
 * and host types worked out, appends the row and then goes on to the children. Rows name their
 * parent by index, so a parent has to be appended before its children and the rows must keep their
 * order. The walk also counts what its bounds left out, which BoundsNote words for both outputs.
 * RunBrowse ties this to a session: find the device, load its tables, walk, print.
 */
#include "tools/iohost/Browse.h"

#include "symbols/SymbolTables.h"
#include "symbols/TagResolve.h"
#include "tools/iohost/HostFit.h"
#include "tools/iohost/Output.h"

#include <cctype>
#include <cstdio>

namespace iohost {
namespace {

constexpr int kMaxDepth = 64;          // a table whose types name each other ends here
constexpr size_t kMaxRows = 1000000;

// A path can resolve and still lead elsewhere than the table entry it was built from, so Visit
// compares the two places.
bool SamePlace(const COIDvsSymbol& r, const SymbolInfo& item)
{
    return r.group == item.group && r.offset == item.offset && r.size == item.size && r.dataType == item.dataType;
}

// A text tag holds a number exactly, but as text: numbers are offered number tags only.
std::vector<TagType> Holders(uint32_t dwAdsType, uint32_t dwSize)
{
    std::vector<TagType> holders;
    for (TagType eHost : ScalarHostTypes())
        if ((eHost == TagType::String) == (dwAdsType == kAdsTypeString) && FitOf(dwAdsType, dwSize, eHost).bHolds)
            holders.push_back(eHost);
    return holders;
}

// The string test comes first: strings of 8 bytes each would otherwise be reported as a 64-bit
// type.
std::string NoElementSizeWhy(uint32_t dwAdsType, uint32_t dwElementSize)
{
    if (dwAdsType == kAdsTypeString) return "an array of strings";
    if (dwElementSize == 8) return "an array of a 64-bit type";
    return "its elements have no size the driver converts";
}

// An array: one array tag when the whole array fits one, in the first host type that holds its
// elements and whose values fit the value area.
void DescribeArray(const PlcTables& tables, const DataTypeEntry* pType, BrowseRow& row)
{
    std::string strAddress = row.strPath + ":[" + std::to_string(row.dwElements) + "]";
    std::string strCut = strAddress;
    COIDvsSymbol r;
    // An array type of 40 bytes with 10 elements gives 4. The size serves the failure texts only,
    // and the test keeps an empty array from dividing by zero.
    uint32_t dwElementSize = row.dwElements ? pType->size / row.dwElements : 0;
    switch (ResolveTagAddress(*tables.index, tables.dwMaxArraySize, true, strCut, &r)) {
    case AddressOutcome::Resolved: break;
    case AddressOutcome::ArrayTooBig:
        row.strWhy = std::to_string(row.dwElements) + " elements: an array tag has at most MaxArraySize (" +
                     std::to_string(tables.dwMaxArraySize) + ")";
        return;
    case AddressOutcome::ArrayTypeNotSupported: row.strWhy = NoElementSizeWhy(r.dataType, dwElementSize); return;
    default:
        row.strWhy = row.strPath.back() == ']' ? "no array tag reaches an array inside an array"
                                               : NoElementSizeWhy(row.item.dataType, dwElementSize);
        return;
    }
    uint32_t dwPlcElement = AdsTypeElementSize(r.dataType);
    bool bFits = false;
    for (TagType eHost : ArrayHostTypes()) {
        // The product is formed in 64 bits: 0x40000000 elements of 4 bytes would wrap to 0 in 32
        // bits and pass as fitting.
        if (uint64_t(HostValueSize(eHost)) * row.dwElements > kValueAreaSize) continue;
        bFits = true;
        if (FitOf(r.dataType, dwPlcElement, eHost).bHolds) row.host.push_back(eHost);
    }
    if (!row.host.empty()) {
        row.import = row.host.front();
        row.strAddress = strAddress;
    } else if (bFits) {
        row.strWhy = "no array tag type holds every element (LONG " + FitOf(r.dataType, dwPlcElement, TagType::Long).strLoss + ")";
    } else {
        row.strWhy = std::to_string(row.dwElements) + " elements do not fit one tag's value area (" +
                     std::to_string(kValueAreaSize) + " bytes)";
    }
}

void DescribeScalar(const PlcTables& tables, BrowseRow& row)
{
    std::string strPath = row.strPath;
    COIDvsSymbol r;
    if (ResolveTagAddress(*tables.index, tables.dwMaxArraySize, false, strPath, &r) != AddressOutcome::Resolved) {
        row.strWhy = row.item.size == 8 ? "a 64-bit type" : "the driver converts no " + AdsTypeName(row.item.dataType) +
                                                               " of " + std::to_string(row.item.size) + " bytes";
        return;
    }
    row.strAddress = row.strPath;
    row.host = Holders(r.dataType, r.size);
    // Holders leaves String out for numbers, so it is tried here as a last resort. strWhy is then
    // filled along with host, so a reason does not imply an empty host list.
    if (row.host.empty() && r.dataType != kAdsTypeString && FitOf(r.dataType, r.size, TagType::String).bHolds) {
        row.host.push_back(TagType::String);
        row.strWhy = "no number tag holds every value (LONG " + FitOf(r.dataType, r.size, TagType::Long).strLoss +
                     "); a STRING tag holds it as text";
    }
    if (!row.host.empty()) {
        row.import = row.host.front();
        return;
    }
    // From here host stays empty while strAddress and import are set: a tag can be made for it,
    // but with a loss.
    row.import = TagType::String; // a text longer than a host string: its start is served
    row.strWhy = std::string("no host type holds every value; STRING ") + FitOf(r.dataType, r.size, TagType::String).strLoss;
}

class CWalk {
public:
    CWalk(const PlcTables& tables, const BrowseOptions& options, BrowseResult& result)
        : m_tables(tables), m_index(*tables.index), m_options(options), m_result(result) {}

    void Visit(const SymbolInfo& item, const std::string& strPath, int nDepth, int nParent)
    {
        COIDvsSymbol r;
        // The row bound is tested first, so past it no path is looked up. A refused item counts
        // once and its children are not visited, so nUnreachable leaves out what lies below it.
        if (m_result.rows.size() >= kMaxRows || !LocateSymbolPath(m_index, strPath.c_str(), &r) || !SamePlace(r, item)) {
            ++m_result.nUnreachable;
            return;
        }
        const DataTypeEntry* pType = m_index.FindDataType(item.typeName.c_str());
        BrowseRow row;
        row.strPath = strPath;
        row.item = item;
        row.nParent = nParent;
        // The pattern only marks rows. Those that do not match are kept, because their children
        // may match and refer to them by index.
        row.bSelected = m_options.strPattern.empty() || GlobMatch(m_options.strPattern, strPath);
        row.bStruct = pType && pType->subItemCount != 0;
        uint32_t dwChildren = pType ? m_index.GetChildCount(pType) : 0;
        if (row.bStruct) {
            row.strWhy = "a structure: its members are listed";
        } else if (pType && pType->arrayDimensions != 0) {
            row.dwElements = dwChildren;
            DescribeArray(m_tables, pType, row);
        } else {
            DescribeScalar(m_tables, row);
        }
        // Taken before the append, this is the new row's own index, handed to the children as
        // nParent. It stays good when the vector grows, which a pointer would not.
        int nRow = int(m_result.rows.size());
        m_result.rows.push_back(std::move(row));
        if (dwChildren == 0) return;
        // With a bound of 2, rows at depths 0, 1 and 2 are listed, and a variable at depth 2 that
        // has children counts as cut. kMaxDepth applies even if the caller asks for more, which
        // keeps the recursion finite.
        if (nDepth >= std::min(m_options.nDepth, kMaxDepth)) {
            ++m_result.nCutDepth;
            return;
        }
        VisitChildren(item, strPath, pType, dwChildren, nDepth, nRow);
    }

private:
    // A member is named after its parent's path; an element of a symbol (or of its elements) by
    // the child's own name, the parent's name with the index; an element of a member by the
    // member's path, a dot and the child's name.
    void VisitChildren(const SymbolInfo& item, const std::string& strPath, const DataTypeEntry* pType,
                       uint32_t dwChildren, int nDepth, int nRow)
    {
        bool bArray = pType->subItemCount == 0;
        uint32_t dwListed = dwChildren;
        // A negative bound becomes 0 before the cast, which would otherwise make it a huge count.
        // With 64, an array of 100 gives children 0 to 63 and counts once; the members of a
        // structure are not limited.
        if (bArray && dwChildren > uint32_t(std::max(m_options.nElements, 0))) {
            dwListed = uint32_t(std::max(m_options.nElements, 0));
            ++m_result.nCutArrays;
        }
        for (uint32_t k = 0; k < dwListed; ++k) {
            SymbolInfo child;
            if (!m_index.GetChild(item, k, child)) continue;
            // A symbol's name equals its path, so MAIN.ARR gives MAIN.ARR[2]. A member ARR of
            // MAIN.ST has the path MAIN.ST.ARR but the name ARR, so its element becomes
            // MAIN.ST.ARR.ARR[2].
            std::string strChild = bArray && item.name == strPath ? child.name : strPath + "." + child.name;
            Visit(child, strChild, nDepth + 1, nRow);
        }
    }

    const PlcTables& m_tables;
    const CAdsParseSymbols& m_index;
    const BrowseOptions& m_options;
    BrowseResult& m_result;
};

std::string HostText(const BrowseRow& row)
{
    std::string strText;
    for (TagType eHost : row.host) strText += (strText.empty() ? "" : " ") + std::string(TagTypeName(eHost));
    if (!row.strWhy.empty()) strText += (strText.empty() ? "" : "; ") + row.strWhy;
    return strText;
}

std::string Hex(uint32_t dw)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%X", dw);
    return sz;
}

// What the bounds and the path rules left out of the list.
std::string BoundsNote(const BrowseResult& result)
{
    // Each part starts with a semicolon and a blank, so PrintBrowse can append the note straight
    // to its count. It stays empty when nothing was left out.
    std::string strNote;
    if (result.nCutArrays)
        strNote += "; " + std::to_string(result.nCutArrays) + " arrays list only their first elements (--elements)";
    if (result.nCutDepth)
        strNote += "; " + std::to_string(result.nCutDepth) + " variables are not expanded below the depth bound (--depth)";
    if (result.nUnreachable)
        strNote += "; " + std::to_string(result.nUnreachable) + " items have no tag path the driver resolves";
    return strNote;
}

} // namespace

bool GlobMatch(const std::string& strPattern, const std::string& strText)
{
    // nStar is the last '*' met and nResume the text position where its match currently ends. For
    // a*c on abcc the star first takes b and c matches, but one character is left over; the retry
    // lets the star take bc, and the final c matches. Only the last star needs widening, as an
    // earlier one could gain nothing by taking more.
    size_t p = 0, t = 0, nStar = std::string::npos, nResume = 0;
    auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
    while (t < strText.size()) {
        // A '*' in the pattern is kept out of the literal comparison; otherwise a '*' in the text
        // would use it up as an ordinary character.
        if (p < strPattern.size() && (strPattern[p] == '?' || (strPattern[p] != '*' && same(strPattern[p], strText[t])))) {
            ++p;
            ++t;
        } else if (p < strPattern.size() && strPattern[p] == '*') {
            nStar = p++;
            nResume = t;
        } else if (nStar != std::string::npos) {
            p = nStar + 1;
            t = ++nResume;
        } else {
            return false;
        }
    }
    while (p < strPattern.size() && strPattern[p] == '*') ++p;
    // Nothing but trailing stars may be left over, so MAIN* matches MAIN. An empty pattern matches
    // only empty text, which is why Visit tests for it separately.
    return p == strPattern.size();
}

BrowseResult BrowseVariables(const PlcTables& tables, const BrowseOptions& options)
{
    BrowseResult result;
    CWalk walk(tables, options, result);
    for (uint32_t i = 0, n = tables.index->GetSymbolCount(); i < n; ++i) {
        SymbolInfo item;
        if (tables.index->GetSymbolInfo(i, item)) walk.Visit(item, item.name, 0, -1);
    }
    return result;
}

Json BrowseRowJson(const BrowseRow& row)
{
    Json j;
    j["path"] = row.strPath;
    if (!row.strAddress.empty()) j["address"] = row.strAddress;
    j["typeName"] = row.item.typeName;
    j["adsType"] = row.item.dataType;
    j["size"] = row.item.size;
    j["group"] = row.item.group;
    j["offset"] = row.item.offset;
    if (row.dwElements) j["elements"] = row.dwElements;
    j["host"] = Json::array();
    for (TagType eHost : row.host) j["host"].push_back(TagTypeName(eHost));
    if (row.import) j["import"] = TagTypeName(*row.import);
    if (!row.strWhy.empty()) j["why"] = row.strWhy;
    return j;
}

void PrintBrowse(const BrowseResult& result)
{
    std::vector<std::vector<std::string>> table;
    for (const BrowseRow& row : result.rows) {
        if (!row.bSelected) continue;
        table.push_back({row.strAddress.empty() ? row.strPath : row.strAddress,
                         row.item.typeName + " (" + std::to_string(row.item.dataType) + ")", std::to_string(row.item.size),
                         Hex(row.item.group), std::to_string(row.item.offset), HostText(row)});
    }
    PrintTable({"tag path", "ADS type", "size", "group", "offset", "host types"}, table);
    std::printf("\n  %zu variable%s%s\n", table.size(), table.size() == 1 ? "" : "s", BoundsNote(result).c_str());
}

} // namespace iohost

namespace iohost {

const DeviceRow* FindPortDevice(const CSession& session, const std::string& strPort, const std::string& strDevice)
{
    const CHostProject& project = session.Project();
    const DeviceRow* pNamed = project.FindDevice(strDevice, session.Server());
    if (pNamed && EqualNoCase(pNamed->strPort, strPort)) return pNamed;
    // The number is compared as decimal text, so 0851 does not find port 851. The row is looked up
    // again by name, so the pointer returned comes from FindDevice and not from this loop's list.
    for (const DeviceRow& d : project.DevicesOn(strPort, session.Server()))
        if (std::to_string(AmsPortOf(d)) == strDevice) return project.FindDevice(d.strName, session.Server());
    return nullptr;
}

int RunBrowse(CSession& session, const std::string& strPort, const std::string& strDevice,
              const BrowseOptions& options, bool bJson, const std::function<void()>& beforeOutput)
{
    const DeviceRow* pDevice = FindPortDevice(session, strPort, strDevice);
    if (!pDevice) {
        std::fprintf(stderr, "iohost: no ADS I/O device '%s' on port '%s' of I/O server '%s'\n", strDevice.c_str(),
                     strPort.c_str(), session.Server().c_str());
        return 2;
    }
    CPlcTables loader(session);
    std::string strError;
    const PlcTables* pTables = loader.Load(*pDevice, strError);
    // Runs after the load and ahead of both the error and the listing, so neither lands on a
    // progress line.
    beforeOutput();
    if (!pTables) {
        std::fprintf(stderr, "iohost: %s\n", strError.c_str());
        return 1;
    }
    BrowseResult result = BrowseVariables(*pTables, options);
    if (!bJson) {
        PrintBrowse(result);
        return 0;
    }
    for (const BrowseRow& row : result.rows)
        if (row.bSelected) std::printf("%s\n", JsonLine(BrowseRowJson(row)).c_str());
    std::string strNote = BoundsNote(result);
    // The note goes to stderr to keep stdout to JSON lines alone; + 1 skips its leading semicolon.
    if (!strNote.empty()) std::fprintf(stderr, "iohost: left out%s\n", strNote.c_str() + 1);
    return 0;
}

} // namespace iohost

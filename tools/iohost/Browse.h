// Browsing a PLC's variables: every symbol, structure member and array element as a tag path,
// each one resolved through the driver's own path rules and kept only when it resolves to the
// very place it was listed at, with the host types that hold it.
#pragma once

#include "symbols/SymbolIndex.h"
#include "tools/iohost/HostProject.h"
#include "tools/iohost/PlcTables.h"
#include "tools/iohost/Values.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace iohost {

struct BrowseOptions {
    std::string strPattern;   // glob (* and ?), letter case ignored; empty: every variable
    int nDepth = 8;           // levels of members and elements below a symbol
    int nElements = 64;       // elements listed per array
};

struct BrowseRow {
    std::string strPath;       // a path the driver resolves to this place
    SymbolInfo item;           // place, size, ADS type as the table gives it, type name
    int nParent = -1;          // the row of the enclosing variable; -1 for a symbol
    uint32_t dwElements = 0;   // arrays: the element count
    bool bStruct = false;
    std::string strAddress;    // a tag's ADDR for it: the path, or PATH:[n] for an array tag
    std::vector<TagType> host; // host types that hold every value, best first
    std::optional<TagType> import; // the host type a tag gets: host[0], else the widest served
    std::string strWhy;        // why no host type holds it
    bool bSelected = false;    // matches the pattern
};

struct BrowseResult {
    std::vector<BrowseRow> rows;
    size_t nUnreachable = 0;   // listed by the table but no tag path leads there
    size_t nCutArrays = 0;     // arrays with more elements than listed
    size_t nCutDepth = 0;      // variables whose members or elements lie below the depth bound
};

BrowseResult BrowseVariables(const PlcTables& tables, const BrowseOptions& options);

// Glob match, letter case ignored: '*' any text, '?' one character, everything else literal.
bool GlobMatch(const std::string& strPattern, const std::string& strText);

Json BrowseRowJson(const BrowseRow& row);
void PrintBrowse(const BrowseResult& result);

} // namespace iohost

namespace iohost {

// The device named on the port: by its name, or by its AMS port; null when it is not there.
const DeviceRow* FindPortDevice(const CSession& session, const std::string& strPort, const std::string& strDevice);

// iohost browse: 0 listed, 1 the device's tables could not be had, 2 no such port or device.
// beforeOutput runs before anything is printed (it clears the progress line).
int RunBrowse(CSession& session, const std::string& strPort, const std::string& strDevice,
              const BrowseOptions& options, bool bJson, const std::function<void()>& beforeOutput);

} // namespace iohost

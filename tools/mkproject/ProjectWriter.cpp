/*
 * Reads a project description and writes the project folder it describes. ParseDescription cuts
 * the text into lines and words and has ParseStatement add each statement to the description, then
 * checks the tags' names and devices once all lines are read. WriteProject takes such a checked
 * description, makes the folders run and data, fills the five tables in run and writes Varnek.INI
 * beside them. It repeats none of the parser's checks; only the widths of the columns are tested,
 * in WriteTable, on the text as converted for the host.
 */
#include "tools/mkproject/ProjectWriter.h"

#include "tools/mkproject/DbfWriter.h"

#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace mkproject {
namespace {

// This text goes out as it stands and is not tied to the parser: a statement or key added in
// ParseStatement has to be added here too.
const char* const kHelp = R"(A project description is a text of one statement per line; '#' starts a comment.
Values with blanks are written in double quotes.

  server NAME                        the I/O server name (default IOSERVER)
  port NAME options=TEXT [comment=TEXT] [board=NAME] [server=NAME]
                                     a port; options carry the target, e.g. AMS5.12.33.4.1.1
  device NAME port=PORT number=N addr=AMSPORT [protocol=ADS] [server=NAME]
                                     an I/O device: one PLC runtime (AMS port) on a port
  tag NAME device=DEVICE addr=PATH type=TYPE [oid=0xHEX]
                                     TYPE is DIGITAL, INT, REAL, LONG, STRING or BYTE; PATH is
                                     the PLC symbol path (MAIN.Counter), an array tag's path
                                     ends in :[COUNT] (MAIN.Values:[10]), a special tag's is
                                     @DeviceVersion, @DeviceName, @SymbolCount, @SymbolSize or
                                     @SymbolReload
  ini SECTION KEY=VALUE              a line of Varnek.INI, e.g. ini ADS DriverType=TCP

Example (the driver's own AMS address, LocalAmsAddress, is one the router has a route for):
  server IOSRV
  port PLC1 options=AMS127.0.0.1.1.1 comment="line 3"
  device Press port=PLC1 number=1 addr=851
  tag Counter device=Press addr=MAIN.Counter type=LONG
  ini ADS DriverType=TCP
  ini ADS AMS127.0.0.1.1.1=127.0.0.1:48898
  ini ADS LocalAmsAddress=127.0.0.1.1.1:32905
)";

// The types are also spelled out in kHelp and in the error message of ParseStatement, so a change
// belongs in all three places.
const char* const kTagTypes[] = {"DIGITAL", "INT", "REAL", "LONG", "STRING", "BYTE"};

bool SameText(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal gets no end for b and would read past a
    // shorter one. The casts are needed as toupper is not defined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

bool IsTagType(const std::string& strType)
{
    return std::any_of(std::begin(kTagTypes), std::end(kTagTypes), [&](const char* p) { return SameText(strType, p); });
}

bool HasDevice(const ProjectDescription& desc, const std::string& strName)
{
    return std::any_of(desc.devices.begin(), desc.devices.end(), [&](const DeviceRow& d) { return SameText(d.name, strName); });
}

std::vector<std::string> SplitWords(const std::string& strLine)
{
    std::vector<std::string> words;
    std::string word;
    // bInWord tells an empty word from no word: "" gives an empty word, while a run of blanks
    // gives none.
    bool bQuoted = false, bInWord = false;
    for (char c : strLine) {
        if (c == '"') { bQuoted = !bQuoted; bInWord = true; continue; }
        if (!bQuoted && (c == ' ' || c == '\t')) {
            if (bInWord) words.push_back(word);
            word.clear();
            bInWord = false;
            continue;
        }
        word += c;
        bInWord = true;
    }
    if (bInWord) words.push_back(word);
    return words;
}

using KeyValues = std::map<std::string, std::string>;

// Only the first '=' splits, so a value may hold more of them. An empty value is accepted, an
// empty key is not, and of a key given twice the last value stays.
bool SplitKeyValues(const std::vector<std::string>& words, size_t nFirst, KeyValues& kv, std::string& strWhy)
{
    for (size_t i = nFirst; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            strWhy = "expected KEY=VALUE, got '" + words[i] + "'";
            return false;
        }
        kv[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

// Only checks the keys and leaves kv as it is. It runs before the values are read, because reading
// a missing key with kv[...] adds it to the map.
bool TakeKeys(KeyValues& kv, const std::vector<std::string>& allowed, std::string& strWhy)
{
    for (const auto& [key, value] : kv) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            strWhy = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

bool ParseNumber(const std::string& strText, int& nValue)
{
    try {
        size_t used = 0;
        // Base 0 takes the base from the prefix: 851 and 0x353 are the same number, and 010 is 8.
        // An empty text or one out of range throws and ends as false.
        nValue = std::stoi(strText, &used, 0);
        // Refuses a number with something behind it, such as 851x; nValue is already changed then,
        // so the caller must not use it after false.
        return used == strText.size();
    } catch (...) {
        return false;
    }
}

// words must hold at least one word. On success exactly one thing is set or added in desc; on
// false desc is as it was and strWhy holds the reason without the line number, which
// ParseDescription puts in front.
bool ParseStatement(const std::vector<std::string>& words, ProjectDescription& desc, std::string& strWhy)
{
    const std::string& verb = words[0];
    if (verb == "server") {
        if (words.size() != 2) { strWhy = "server takes one name"; return false; }
        // Holds for the ports and devices that follow: each copies the name when its own line is
        // read, so a server line further down does not change them.
        desc.server = words[1];
        return true;
    }
    if (verb == "ini") {
        if (words.size() != 3 || words[2].find('=') == std::string::npos) {
            strWhy = "ini takes SECTION KEY=VALUE";
            return false;
        }
        size_t eq = words[2].find('=');
        // Lines of one section are gathered under it wherever they stand, in their order in the
        // text. Section names are compared exactly, letter case included.
        auto it = std::find_if(desc.ini.begin(), desc.ini.end(), [&](const auto& s) { return s.first == words[1]; });
        // insert may move the sections, so the search result is replaced by the place it returns.
        if (it == desc.ini.end()) it = desc.ini.insert(desc.ini.end(), {words[1], {}});
        it->second.push_back({words[2].substr(0, eq), words[2].substr(eq + 1)});
        return true;
    }
    if (words.size() < 2) { strWhy = verb + " needs a name"; return false; }
    KeyValues kv;
    if (!SplitKeyValues(words, 2, kv, strWhy)) return false;
    if (verb == "port") {
        if (!TakeKeys(kv, {"options", "comment", "board", "server"}, strWhy)) return false;
        // count comes before the lookup, since kv["server"] alone would add the key and hide that
        // it was not given. The other keys may be missing and are then empty.
        desc.ports.push_back({words[1], kv.count("server") ? kv["server"] : desc.server, kv["options"], kv["comment"], kv["board"]});
        return true;
    }
    if (verb == "device") {
        if (!TakeKeys(kv, {"port", "number", "addr", "protocol", "server"}, strWhy)) return false;
        DeviceRow row{words[1], kv.count("server") ? kv["server"] : desc.server, kv["port"], kv.count("protocol") ? kv["protocol"] : "ADS"};
        // A missing key reads as an empty text, which ParseNumber refuses, so one message serves
        // for missing and for bad numbers.
        if (!ParseNumber(kv["number"], row.number) || !ParseNumber(kv["addr"], row.addr)) {
            strWhy = "device needs number=N and addr=AMSPORT";
            return false;
        }
        desc.devices.push_back(row);
        return true;
    }
    if (verb == "tag") {
        if (!TakeKeys(kv, {"device", "addr", "type", "oid"}, strWhy)) return false;
        if (kv["device"].empty() || kv["addr"].empty() || kv["type"].empty()) {
            strWhy = "tag needs device=, addr= and type=";
            return false;
        }
        if (!IsTagType(kv["type"])) {
            strWhy = "tag " + words[1] + ": unknown type '" + kv["type"] + "' (DIGITAL, INT, REAL, LONG, STRING or BYTE)";
            return false;
        }
        desc.tags.push_back({words[1], kv["device"], kv["addr"], kv["type"], kv["oid"]});
        return true;
    }
    strWhy = "unknown statement '" + verb + "'";
    return false;
}

// A text too long for its column is refused, not cut: the project would name another thing.
bool WriteTable(const std::filesystem::path& path, const std::vector<DbfColumn>& columns,
                const std::vector<std::vector<std::string>>& rows, std::string& strError)
{
    // All rows are checked before the writer is called, so a refused table leaves an earlier file
    // of that name untouched.
    for (const std::vector<std::string>& row : rows) {
        for (size_t c = 0; c < columns.size() && c < row.size(); ++c) {
            if (row[c].size() > static_cast<size_t>(columns[c].nWidth)) {
                strError = "'" + row[c] + "' is longer than the " + std::to_string(columns[c].nWidth) +
                           " characters of column " + columns[c].pszName + " of " + path.filename().string();
                return false;
            }
        }
    }
    return WriteDbfTable(path, columns, rows, strError);
}

std::string Hex(unsigned long v)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "0x%lx", v);
    return sz;
}

// The driver appends its own separator to the INI's folders; a Master PATH is used as it stands.
std::string FolderText(const std::filesystem::path& p, bool bTrailingSeparator)
{
    std::string s = plat::NarrowPath(p);
    // Both the table and the INI get forward slashes: on Windows C:\p\run becomes C:/p/run.
    std::replace(s.begin(), s.end(), char(std::filesystem::path::preferred_separator), '/');
    return s + (bTrailingSeparator ? "/" : "");
}

// The tables hold host text; a description is mostly written in UTF-8.
std::vector<std::string> HostRow(std::vector<std::string> row)
{
    // Done before WriteTable measures the texts, as the conversion can change their length in
    // bytes.
    for (std::string& s : row) s = plat::FileTextToHost(s);
    return row;
}

} // namespace

const char* DescriptionHelp() { return kHelp; }

// Stops at the first error, and desc then keeps the statements read up to there, so it is to be
// used only when the result is true.
bool ParseDescription(const std::string& strText, ProjectDescription& desc, std::string& strError)
{
    std::istringstream in(strText);
    std::string line;
    std::vector<int> tagLines; // the line of each tag, for the device check at the end
    for (int n = 1; std::getline(in, line); ++n) {
        size_t hash = line.find('#');
        // A '#' with an odd number of quotes before it lies inside a quoted value and stays: in
        // comment="line #3" one quote precedes it.
        if (hash != std::string::npos && std::count(line.begin(), line.begin() + hash, '"') % 2 == 0) line.erase(hash);
        std::vector<std::string> words = SplitWords(line);
        if (words.empty()) continue;
        std::string strWhy;
        if (!ParseStatement(words, desc, strWhy)) {
            strError = "line " + std::to_string(n) + ": " + strWhy;
            return false;
        }
        tagLines.resize(desc.tags.size(), n);
    }
    // A tag's name is the host's key of the tag: two of one name (letter case ignored) are refused.
    std::map<std::string, size_t> firstOfName;
    for (size_t i = 0; i < desc.tags.size(); ++i) {
        std::string strKey = desc.tags[i].name;
        for (char& c : strKey) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (auto [it, bNew] = firstOfName.emplace(strKey, i); !bNew) {
            strError = "line " + std::to_string(tagLines[i]) + ": tag " + desc.tags[i].name + ": the name of the tag of line " +
                       std::to_string(tagLines[it->second]) + " already";
            return false;
        }
    }
    // Devices may be declared after their tags, so the check waits for the whole text.
    for (size_t i = 0; i < desc.tags.size(); ++i) {
        if (!HasDevice(desc, desc.tags[i].device)) {
            strError = "line " + std::to_string(tagLines[i]) + ": tag " + desc.tags[i].name + ": no device '" +
                       desc.tags[i].device + "' (declare it with a device statement)";
            return false;
        }
    }
    return true;
}

// Works in the order folders, tables, INI and stops at the first failure; what was written before
// it stays on disk.
bool WriteProject(const ProjectDescription& desc, const std::string& strFolder, std::string& strError)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Made absolute because this path is written into Master.dbf and the INI, where it must not
    // depend on the folder the tool was started in.
    fs::path root = fs::absolute(plat::PathFromNarrow(strFolder), ec);
    fs::path run = root / "run", data = root / "data";
    fs::create_directories(run, ec);
    fs::create_directories(data, ec);
    // Asks for the result and not for ec, so folders that were there before are as good as new
    // ones, while a file of that name is refused.
    if (!fs::is_directory(run) || !fs::is_directory(data)) {
        strError = "cannot make the folders in " + plat::NarrowPath(root);
        return false;
    }

    std::vector<std::vector<std::string>> ports, units, tags;
    // The values stand in the order of the column lists below; the two are matched by position
    // only, so a column moved there must be moved here too. The same goes for units and tags.
    for (const PortRow& p : desc.ports) ports.push_back(HostRow({p.name, p.server, p.options, p.comment, p.board}));
    for (const DeviceRow& d : desc.devices)
        units.push_back(HostRow({d.protocol, d.name, d.server, std::to_string(d.number), std::to_string(d.addr), d.port}));
    unsigned long nextOid = 0x1000;
    for (const TagRow& t : desc.tags) {
        // The counter steps on for each tag, also for one with its own OID, so a tag's OID follows
        // from its place: three tags of which the second has oid=0x50 get 0x1000, 0x50 and 0x3000.
        std::string oid = t.oid.empty() ? Hex(nextOid) : t.oid;
        nextOid += 0x1000;
        tags.push_back(HostRow({t.name, t.device, t.addr, oid, t.type}));
    }
    // The chain ends at the first table that fails, so strError is that table's reason.
    // include.dbf is written with its column but no rows.
    bool ok = WriteTable(run / "Master.dbf", {{"NAME", 32}, {"PATH", 254}}, {{"RUN", FolderText(run, true)}}, strError) &&
              WriteTable(run / "include.dbf", {{"NAME", 32}}, {}, strError) &&
              WriteTable(run / "ports.dbf", {{"NAME", 32}, {"SERVER", 32}, {"OPTIONS", 128}, {"COMMENT", 128}, {"BOARD", 32}}, ports, strError) &&
              WriteTable(run / "units.dbf", {{"PROTOCOL", 16}, {"NAME", 64}, {"SERVER", 32}, {"NUMBER", 8}, {"ADDR", 16}, {"PORT", 32}}, units, strError) &&
              WriteTable(run / "variable.dbf", {{"NAME", 64}, {"UNIT", 64}, {"ADDR", 254}, {"OID", 12}, {"TYPE", 10}}, tags, strError);
    if (!ok) return false;

    // An existing Varnek.INI is replaced, not added to.
    std::ofstream ini(root / "Varnek.INI");
    ini << "[VKEDIT]\nRUN=" << FolderText(run, false) << "\nUSER=" << FolderText(run, false) << "\nDATA="
        << FolderText(data, false) << "\n";
    for (const auto& [section, keys] : desc.ini) {
        ini << "\n[" << section << "]\n";
        for (const auto& [key, value] : keys) ini << key << "=" << plat::FileTextToNarrow(value) << "\n";
    }
    // A failed open or a failed write above leaves the stream in its failed state, so one test
    // here is enough for them.
    if (!ini) {
        strError = "cannot write " + plat::NarrowPath(root / "Varnek.INI");
        return false;
    }
    return true;
}

} // namespace mkproject

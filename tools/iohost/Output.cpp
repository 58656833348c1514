/*
 * Turns tag outcomes, driver counters and plain tables into JSON lines or aligned text, and
 * outcomes into the exit status. JSON and table texts stay host text while a line is put together;
 * JsonLine and PrintText convert the finished line as the last step. FailureText words a failure
 * for both forms, so that they agree.
 */
#include "tools/iohost/Output.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdio>

namespace iohost {
namespace {

// Recurses through arrays and objects and converts keys as well as string values; numbers,
// booleans and null pass unchanged. dump() needs valid UTF-8, which host text with an umlaut is
// not.
Json Utf8Json(const Json& j)
{
    if (j.is_string()) return plat::HostToUtf8(j.get_ref<const std::string&>());
    if (j.is_array()) {
        Json a = Json::array();
        for (const Json& e : j) a.push_back(Utf8Json(e));
        return a;
    }
    if (j.is_object()) {
        Json o = Json::object();
        for (const auto& [strKey, value] : j.items()) o[plat::HostToUtf8(strKey)] = Utf8Json(value);
        return o;
    }
    return j;
}

} // namespace

std::string JsonLine(const Json& j)
{
    return Utf8Json(j).dump();
}

void PrintText(FILE* pFile, const std::string& strHostText)
{
    std::fprintf(pFile, "%s\n", plat::HostToConsole(strHostText).c_str());
}

std::string FailureText(const TagOutcome& o)
{
    std::string strText;
    // These cases come first because the driver never answered such a request, so dwError says
    // nothing about it. strWhy is then the whole message.
    if (o.bBadValue || !o.bKnown) strText = o.strWhy.empty() ? "unknown tag" : o.strWhy;
    else if (o.bTimedOut) strText = "no answer in time (cancelled)";
    else strText = "error " + std::to_string(o.dwError) + ": " + DriverErrorText(o.dwError);
    if (o.bKnown && !o.strWhy.empty()) strText += ": " + o.strWhy;
    return strText;
}

std::string OutcomeJson(const TagOutcome& o, bool bWrite)
{
    Json j;
    j["tag"] = o.strTag;
    if (o.Ok()) j[bWrite ? "written" : "value"] = o.value;
    if (o.bBadValue) j["error"] = "bad value";
    else if (!o.bKnown) j["error"] = "unknown tag";
    else if (o.bTimedOut) j["error"] = "timeout";
    else j["error"] = o.dwError;
    if (!o.Ok()) j["message"] = FailureText(o);
    // Null unless the read-back found a different value, so the key is absent after a read or a
    // write kept as given.
    if (!o.held.is_null()) j["held"] = o.held;
    return JsonLine(j);
}

std::string HeldNotice(const TagOutcome& o)
{
    return o.strTag + ": written " + ValueText(o.value) + ", but the PLC holds " + ValueText(o.held) +
           " (the value as the PLC variable's type keeps it: saturated, cut, or without its fraction)";
}

// Widths count bytes of host text, one per character, so the padding has to be done before
// PrintText converts the line.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                const std::string& strIndent)
{
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    auto printRow = [&](const std::vector<std::string>& row) {
        std::string line = strIndent;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // In a column 5 wide, "Flow" gets 5 - 4 + 2 = 3 spaces. The last cell gets none, and
            // trailing blanks are dropped.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
            else while (!line.empty() && line.back() == ' ') line.pop_back();
        }
        PrintText(stdout, line);
    };
    printRow(header);
    std::vector<std::string> rule;
    for (size_t w : widths) rule.push_back(std::string(w, '-'));
    printRow(rule);
    for (const auto& row : rows) printRow(row);
}

void PrintOutcomes(const std::vector<TagOutcome>& outcomes, bool bWrite, const CHostProject& project)
{
    std::vector<std::vector<std::string>> rows;
    for (const TagOutcome& o : outcomes) {
        // strTag is the text as given, perhaps Flow[2:3], so the bare name is parsed out for the
        // lookup. If that fails, symbol and type stay blank.
        std::optional<TagSelector> sel = ParseTagSelector(o.strTag);
        const TagRow* pTag = sel ? project.FindTag(sel->strName) : nullptr;
        std::string strResult = o.Ok() ? ValueText(o.value) : FailureText(o);
        if (!o.held.is_null()) strResult += " (the PLC holds " + ValueText(o.held) + ")";
        rows.push_back({o.strTag, pTag ? pTag->strAddress : "", pTag ? TagTypeName(pTag->eType) : "", strResult});
    }
    PrintTable({"tag", "PLC symbol", "type", bWrite ? "written" : "value"}, rows);
}

void PrintStatistics(const std::vector<PortStatistics>& stats)
{
    std::printf("  the counters of the driver this iohost run loaded (not those of another host's driver)\n");
    for (const PortStatistics& s : stats) {
        std::printf("  port %s\n", s.strPort.c_str());
        if (s.counters.empty()) {
            std::printf("    %s\n", s.strWhy.empty() ? "(not open)" : s.strWhy.c_str());
            continue;
        }
        std::vector<std::vector<std::string>> rows;
        for (const auto& [strName, nValue] : s.counters) rows.push_back({strName, std::to_string(nValue)});
        PrintTable({"counter", "value"}, rows, "    ");
    }
}

int ExitStatus(const std::vector<TagOutcome>& outcomes)
{
    // An empty list gives 0, since all_of is true for an empty range.
    return std::all_of(outcomes.begin(), outcomes.end(), [](const TagOutcome& o) { return o.Ok(); }) ? 0 : 1;
}

} // namespace iohost

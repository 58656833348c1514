/*
 * Works on settings text held in memory: it neither opens a file nor keeps state between calls.
 * SplitLines cuts the text into offset pairs, ParseLine classifies one line at a time, and
 * FindPlace walks the lines to locate a key or the spot where it would go. FindIniValue and
 * SetIniValue both rest on FindPlace, so a write changes the very line a read takes its value
 * from. Parsed names and values are views into the caller's text and are copied only on return.
 */
#include "host/IniFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>
#include <vector>

namespace host {
namespace {

struct Line {
    size_t nBegin, nEnd; // the line's text, without its line break
};

std::vector<Line> SplitLines(const std::string& strText)
{
    std::vector<Line> vLines;
    size_t nPos = 0;
    while (nPos < strText.size()) {
        size_t nBreak = strText.find('\n', nPos);
        size_t nNext = nBreak == std::string::npos ? strText.size() : nBreak + 1;
        size_t nEnd = nBreak == std::string::npos ? strText.size() : nBreak;
        // Leaves a CR out of the line but not out of the count: in "A=1\r\nB=2" the first line is
        // 0 to 3 and the second begins at 5.
        if (nEnd > nPos && strText[nEnd - 1] == '\r')
            --nEnd;
        vLines.push_back({nPos, nEnd});
        nPos = nNext;
    }
    return vLines;
}

std::string_view Trim(std::string_view sv)
{
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 are where
    // char is signed.
    while (!sv.empty() && isspace(static_cast<unsigned char>(sv.front())))
        sv.remove_prefix(1);
    while (!sv.empty() && isspace(static_cast<unsigned char>(sv.back())))
        sv.remove_suffix(1);
    return sv;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What one line of the file is.
struct Parsed {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name, value;
};

Parsed ParseLine(std::string_view svLine)
{
    std::string_view sv = Trim(svLine);
    if (sv.empty() || sv.front() == ';')
        return {};
    if (sv.front() == '[') {
        size_t nClose = sv.find(']');
        if (nClose == std::string_view::npos)
            return {};
        // Whatever follows the bracket is ignored. In "[COM1] x" nClose is 5, so four characters
        // from index 1 give COM1.
        return {Parsed::Section, Trim(sv.substr(1, nClose - 1)), {}};
    }
    // Splits at the first '=', so "A=b=c" has the value "b=c".
    size_t nEqual = sv.find('=');
    if (nEqual == std::string_view::npos)
        return {};
    return {Parsed::Key, Trim(sv.substr(0, nEqual)), Trim(sv.substr(nEqual + 1))};
}

std::string_view Unquote(std::string_view sv)
{
    // The size check keeps a lone quote from matching itself. One pair at most is removed, and
    // unequal quotes stay.
    if (sv.size() >= 2 && (sv.front() == '"' || sv.front() == '\'') && sv.back() == sv.front())
        return sv.substr(1, sv.size() - 2);
    return sv;
}

// Where a key is, or where it would go.
struct Place {
    bool bKeyFound = false;
    size_t nKeyLine = 0;     // the key's line
    bool bSectionFound = false;
    size_t nInsertAfter = 0; // the last section or key line of the first matching section
};

Place FindPlace(const std::string& strText, const std::vector<Line>& vLines, std::string_view svSection,
                std::string_view svKey)
{
    Place place;
    bool bInSection = false;
    bool bFirstSection = false;
    for (size_t i = 0; i < vLines.size(); ++i) {
        Parsed parsed = ParseLine(std::string_view(strText).substr(vLines[i].nBegin, vLines[i].nEnd - vLines[i].nBegin));
        if (parsed.kind == Parsed::Section) {
            bInSection = EqualNoCase(parsed.name, svSection);
            // A later section of the same name gets false here, which freezes nInsertAfter in the
            // first one.
            bFirstSection = bInSection && !place.bSectionFound;
            if (bFirstSection) {
                place.bSectionFound = true;
                place.nInsertAfter = i;
            }
        } else if (parsed.kind == Parsed::Key && bInSection) {
            // Blank and comment lines don't move the point, so a new key lands above those that
            // end the section.
            if (bFirstSection)
                place.nInsertAfter = i;
            if (EqualNoCase(parsed.name, svKey)) {
                place.bKeyFound = true;
                place.nKeyLine = i;
                return place;
            }
        }
    }
    return place;
}

} // namespace

std::optional<std::string> FindIniValue(const std::string& strText, const char* pszSection, const char* pszKey)
{
    if (!pszSection || !pszKey)
        return std::nullopt;
    std::vector<Line> vLines = SplitLines(strText);
    Place place = FindPlace(strText, vLines, Trim(pszSection), Trim(pszKey));
    if (!place.bKeyFound)
        return std::nullopt;
    const Line& line = vLines[place.nKeyLine];
    // Parsed again because Place holds the line's number, not its value.
    Parsed parsed = ParseLine(std::string_view(strText).substr(line.nBegin, line.nEnd - line.nBegin));
    return std::string(Unquote(parsed.value));
}

// A null name counts as an empty one, which matches only a "[]" header. Names are compared without
// regard to case before adding, so the first of several equal keys keeps its value.
std::vector<std::pair<std::string, std::string>> ReadIniSection(const std::string& strText, const char* pszSection)
{
    std::vector<std::pair<std::string, std::string>> vEntries;
    std::string_view svSection = Trim(pszSection ? pszSection : "");
    bool bInSection = false;
    for (const Line& line : SplitLines(strText)) {
        Parsed parsed = ParseLine(std::string_view(strText).substr(line.nBegin, line.nEnd - line.nBegin));
        if (parsed.kind == Parsed::Section)
            bInSection = EqualNoCase(parsed.name, svSection);
        else if (parsed.kind == Parsed::Key && bInSection &&
                 std::none_of(vEntries.begin(), vEntries.end(), [&](const auto& e) { return EqualNoCase(e.first, parsed.name); }))
            vEntries.emplace_back(parsed.name, Unquote(parsed.value));
    }
    return vEntries;
}

std::string SetIniValue(const std::string& strText, const char* pszSection, const char* pszKey,
                        const std::string& strValue)
{
    std::string_view svSection = Trim(pszSection ? pszSection : "");
    std::string_view svKey = Trim(pszKey ? pszKey : "");
    std::vector<Line> vLines = SplitLines(strText);
    Place place = FindPlace(strText, vLines, svSection, svKey);
    // A single CRLF anywhere makes CRLF the break for added lines; existing breaks are not
    // converted.
    const char* pszBreak = strText.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string strKeyLine = std::string(svKey) + "=" + strValue;
    if (place.bKeyFound) {
        const Line& line = vLines[place.nKeyLine];
        // Finds the same '=' ParseLine split at. Everything from there to the line's end is
        // replaced, including spaces and quotes: "Key = 5 " set to 7 becomes "Key =7".
        size_t nValue = strText.find('=', line.nBegin) + 1;
        return strText.substr(0, nValue) + strValue + strText.substr(line.nEnd);
    }
    if (place.bSectionFound) {
        const Line& line = vLines[place.nInsertAfter];
        // Inserting before the old line's break lets that break end the new line, so this also
        // works when the last line has none: "[A]\nx=1" becomes "[A]\nx=1\ny=2".
        return strText.substr(0, line.nEnd) + pszBreak + strKeyLine + strText.substr(line.nEnd);
    }
    std::string strResult = strText;
    // Without this break the header would be glued to an unfinished last line.
    if (!strResult.empty() && strResult.back() != '\n')
        strResult += pszBreak;
    return strResult + "[" + std::string(svSection) + "]" + pszBreak + strKeyLine + pszBreak;
}

int32_t ReadIntLikeAtoi(const char* psz)
{
    if (!psz)
        return 0;
    while (isspace(static_cast<unsigned char>(*psz)))
        ++psz;
    bool bNegative = *psz == '-';
    if (*psz == '-' || *psz == '+')
        ++psz;
    // The cap in the loop keeps this at 2147483648 or less, so the next digit gives at most
    // 21474836489, far inside 64 bits.
    int64_t nValue = 0;
    for (; isdigit(static_cast<unsigned char>(*psz)); ++psz) {
        nValue = nValue * 10 + (*psz - '0');
        if (nValue > int64_t(INT32_MAX) + 1)
            nValue = int64_t(INT32_MAX) + 1; // held there; more digits change nothing
    }
    if (bNegative)
        nValue = -nValue;
    // The cap is one above INT32_MAX, because its negative is exactly INT32_MIN; only the positive
    // side needs lowering.
    if (nValue > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(nValue);
}

} // namespace host

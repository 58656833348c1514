/*
 * Checks a project's tags in two stages. CheckTags first judges each tag against the PLC's symbol
 * tables: CheckAddress finds out whether the address resolves, and CheckResolved whether the host
 * type and the value area can carry the value. Tags left without a problem are then read once
 * through the session, and a failed read becomes a problem too. An empty problems list is what
 * lets a tag into the second stage, and outcomes are matched to checks by order alone. RunCheck
 * prints the result and returns 1 when there is any problem.
 */
#include "tools/iohost/Check.h"

#include "symbols/SymbolTables.h"
#include "symbols/TagResolve.h"
#include "tools/iohost/HostFit.h"
#include "tools/iohost/Output.h"

#include <algorithm>
#include <optional>
#include <cstdio>

namespace iohost {
namespace {

std::string Describe(const std::string& strPath, const COIDvsSymbol& raw)
{
    return strPath + " is " + AdsTypeName(raw.dataType) + " (" + std::to_string(raw.size) + " bytes)";
}

bool Resolves(const CAdsParseSymbols& index, const std::string& strPath)
{
    COIDvsSymbol r;
    return LocateSymbolPath(index, strPath.c_str(), &r) != 0;
}

// The usual slips: blanks inside an index, and an element of an array member named without the
// member's name once more (MAIN.ST.ARR[2] for MAIN.ST.ARR.ARR[2]).
std::string Suggestion(const CAdsParseSymbols& index, const std::string& strPath)
{
    std::string strNoBlanks;
    for (char c : strPath)
        if (c != ' ') strNoBlanks += c;
    if (strNoBlanks != strPath && Resolves(index, strNoBlanks)) return strNoBlanks;
    // Without any dot, npos + 1 wraps to 0 and the second search finds nothing either. The first
    // two parts are later copied as they are: an element of a symbol, such as MAIN.ARR[2], needs
    // no repeated name.
    size_t nSecond = strNoBlanks.find('.', strNoBlanks.find('.') + 1);
    if (nSecond == std::string::npos) return "";
    std::string strMembers = strNoBlanks.substr(0, nSecond), strPart;
    // Running up to size() itself flushes the last part, which has no dot after it. For
    // MAIN.ST.ARR[2], strMembers starts as MAIN.ST, the part ARR[2] has its bracket at 3, and the
    // result is MAIN.ST.ARR.ARR[2].
    for (size_t i = nSecond + 1; i <= strNoBlanks.size(); ++i) {
        if (i < strNoBlanks.size() && strNoBlanks[i] != '.') {
            strPart += strNoBlanks[i];
            continue;
        }
        size_t nOpen = strPart.find('[');
        strMembers += "." + (nOpen != std::string::npos && nOpen > 0 ? strPart.substr(0, nOpen) + "." + strPart : strPart);
        strPart.clear();
    }
    return strMembers != strNoBlanks && Resolves(index, strMembers) ? strMembers : "";
}

void Add(TagCheck& c, const std::string& strKind, const std::string& strText)
{
    c.problems.push_back({strKind, strText});
}

// A write that loses what the tag's type holds is a slip of the project only where another host
// type reads and writes the PLC type exactly; where none does (a SINT, a STRING(40)), iohost's
// write says what the PLC then holds.
std::optional<TagType> HoldsBothWays(uint32_t dwAdsType, uint32_t dwSize, bool bArray)
{
    for (TagType eHost : bArray ? ArrayHostTypes() : ScalarHostTypes())
        if (FitOf(dwAdsType, dwSize, eHost).bHolds && WriteFitOf(dwAdsType, dwSize, eHost).bHolds) return eHost;
    return std::nullopt;
}

void CheckResolved(const TagRow& tag, const COIDvsSymbol& r, const COIDvsSymbol& raw, const std::string& strPath, TagCheck& c)
{
    bool bArray = tag.nArrayCount > 0;
    // For an array one element is compared, since the tag's host type describes an element and not
    // the whole.
    HostFit fit = FitOf(r.dataType, bArray ? AdsTypeElementSize(r.dataType) : r.size, tag.eType);
    if (!fit.bHolds) Add(c, fit.strKind, Describe(strPath, raw) + ": a host " + TagTypeName(tag.eType) + " " + fit.strLoss);
    const uint32_t dwSize = bArray ? AdsTypeElementSize(r.dataType) : r.size;
    HostFit write = WriteFitOf(r.dataType, dwSize, tag.eType);
    // A write loss is looked at only when reading is exact; otherwise the read problem already
    // names the mismatch.
    std::optional<TagType> eBetter = fit.bHolds && !write.bHolds ? HoldsBothWays(r.dataType, dwSize, bArray) : std::nullopt;
    if (eBetter)
        Add(c, write.strKind, Describe(strPath, raw) + ": a value written from a host " + TagTypeName(tag.eType) + " " +
                                  write.strLoss + " (a host " + TagTypeName(*eBetter) + " holds it both ways)");
    if (!bArray) return;
    DcbFields fields;
    std::string strWhy;
    TagSelector whole;
    whole.strName = tag.strName;
    // 100 values of 4 bytes take 400. The size is tested only once MakeDcbFields accepts the tag,
    // so at most one of the two array problems is added.
    int nBytes = tag.nArrayCount * HostValueSize(tag.eType);
    if (!MakeDcbFields(tag, whole, fields, strWhy))
        Add(c, "array", strWhy);
    else if (nBytes > kValueAreaSize)
        Add(c, "array", std::to_string(tag.nArrayCount) + " " + TagTypeName(tag.eType) + " values take " + std::to_string(nBytes) +
                            " bytes; a tag's value area holds " + std::to_string(kValueAreaSize));
}

void CheckAddress(const PlcTables& tables, const TagRow& tag, TagCheck& c)
{
    bool bArray = tag.nArrayCount > 0;
    std::string strPath = tag.strAddress;
    COIDvsSymbol r, raw;
    std::string strWhy;
    AddressOutcome eOutcome = ResolveTagAddress(*tables.index, tables.dwMaxArraySize, bArray, strPath, &r, &strWhy);
    // This second lookup goes by the path alone, so a tag refused above can still have its PLC
    // place reported. bResolved therefore means that the path exists, not that the tag can be
    // served.
    c.bResolved = LocateSymbolPath(*tables.index, strPath.c_str(), &raw) != 0;
    if (c.bResolved) {
        c.dwGroup = raw.group;
        c.dwOffset = raw.offset;
        c.dwSize = raw.size;
        c.dwAdsType = raw.dataType;
        c.strTypeName = AdsTypeName(raw.dataType);
    }
    switch (eOutcome) {
    case AddressOutcome::Resolved: CheckResolved(tag, r, raw, strPath, c); return;
    case AddressOutcome::ArrayTooBig:
        Add(c, "array", "count " + std::to_string(r.varnekArraySize) + " is above MaxArraySize (" +
                            std::to_string(tables.dwMaxArraySize) + ")");
        return;
    case AddressOutcome::ArrayTypeNotSupported:
        Add(c, "array", Describe(strPath, raw) + ": the driver serves no array tag of it");
        return;
    case AddressOutcome::ArrayBiggerThanPlc:
        Add(c, "array", "count " + std::to_string(r.varnekArraySize) + ", but the PLC array " + strPath + " has " +
                            std::to_string(r.adsArraySize) + " elements");
        return;
    case AddressOutcome::OutsideParent:
        Add(c, "path", strPath + " is refused: " + strWhy);
        return;
    // The reasons are sorted out below: no such path, a path that exists but is not written as an
    // array address, or a type that is not served. bResolved is tested first because the last text
    // describes raw, which needs a located path.
    case AddressOutcome::NotFound: break;
    }
    if (!c.bResolved) {
        std::string strBetter = Suggestion(*tables.index, strPath);
        Add(c, "path", strPath + " does not resolve on the PLC" + (strBetter.empty() ? "" : " (it would as " + strBetter + ")"));
    } else if (bArray) {
        Add(c, "array", "an array tag's address is PATH:[COUNT], its path not an element (" + tag.strAddress + ")");
    } else {
        Add(c, "type", Describe(strPath, raw) + ": the driver serves no " +
                           (raw.size == 8 ? std::string("64-bit type") : "value of this type and size"));
    }
}

} // namespace

std::vector<TagCheck> CheckTags(CSession& session, const std::vector<std::string>& tags)
{
    const CHostProject& project = session.Project();
    std::vector<std::string> names = tags;
    // With no names given, the tags on this I/O server's devices are checked, plus the rows the
    // project does not serve, so that these are reported too. Tags of other servers are passed
    // over here, while one named by the caller is reported as a device problem.
    if (names.empty()) {
        for (const TagRow& t : project.Tags())
            if (project.FindDevice(t.strUnit, session.Server())) names.push_back(t.strName);
        for (const auto& [strName, strWhy] : project.UnservedRows()) names.push_back(strName);
    }

    CPlcTables tables(session);
    std::vector<TagCheck> checks;
    std::vector<std::string> reads;
    for (const std::string& strName : names) {
        TagCheck c;
        c.strTag = strName;
        c.pTag = project.FindTag(strName);
        const DeviceRow* pDevice = c.pTag ? project.FindDevice(c.pTag->strUnit, session.Server()) : nullptr;
        std::string strError;
        const PlcTables* pTables = nullptr;
        // Each branch needs the pointer secured by the one before, so the first failure ends the
        // chain. A tag with a special code skips the address check, but its device's tables must
        // still load and it is read like the rest.
        if (!c.pTag) {
            std::string strWhy = project.WhyNotServed(strName);
            Add(c, "unknown tag", !strWhy.empty() ? strWhy : "no tag '" + strName + "' in " + project.RunFolder() + "variable.dbf");
        }
        else if (!pDevice)
            Add(c, "device", "its I/O device '" + c.pTag->strUnit + "' is not an ADS device of I/O server '" + session.Server() + "'");
        else if (!(pTables = tables.Load(*pDevice, strError)))
            Add(c, "device", strError);
        else if (!c.pTag->dwSpecialCode)
            CheckAddress(*pTables, *c.pTag, c);
        // Has to come before the move, which takes the problems out of c. reads thus holds the
        // problem-free names in the order of checks.
        if (c.problems.empty()) reads.push_back(strName);
        checks.push_back(std::move(c));
    }
    // What the analysis passed is read once through the driver, which has the last word: in rounds
    // of a few passes' worth, each with the whole time-out, so that a project of any size gets no
    // false time-out, and with a progress line.
    constexpr size_t kReadsPerRound = 2000;
    std::vector<TagOutcome> outcomes;
    // 4500 names make three rounds: 1 to 2000, 2001 to 4000 and 4001 to 4500. A stop request is
    // seen between rounds and can leave fewer outcomes than reads.
    for (size_t nFirst = 0; nFirst < reads.size() && !session.StopRequested(); nFirst += kReadsPerRound) {
        size_t nEnd = std::min(reads.size(), nFirst + kReadsPerRound);
        session.Say("reading tags " + std::to_string(nFirst + 1) + " to " + std::to_string(nEnd) + " of " +
                    std::to_string(reads.size()));
        std::vector<TagOutcome> round = session.Read({reads.begin() + long(nFirst), reads.begin() + long(nEnd)});
        outcomes.insert(outcomes.end(), round.begin(), round.end());
    }
    // n moves on only for checks that were read: with A and C free of problems and B not, outcomes
    // 0 and 1 belong to A and C. A problem added to a check between the first loop and this one
    // would shift the pairing.
    for (size_t i = 0, n = 0; i < checks.size(); ++i) {
        if (!checks[i].problems.empty()) continue;
        // Once the outcomes run out n stays put, so each remaining problem-free check is marked as
        // not read instead of passing.
        if (n == outcomes.size()) {
            Add(checks[i], "read", "not read: iohost was stopped");
            continue;
        }
        const TagOutcome& o = outcomes[n++];
        if (o.Ok()) continue;
        Add(checks[i], "read", o.bTimedOut ? "the read was not answered in time"
                                           : "reads with error " + std::to_string(o.dwError) + ": " + DriverErrorText(o.dwError));
    }
    return checks;
}

// The place depends on bResolved, so it may appear next to problems; the problems key is present
// even when the list is empty.
Json TagCheckJson(const TagCheck& c)
{
    Json j;
    j["tag"] = c.strTag;
    if (c.pTag) {
        j["address"] = c.pTag->strAddress;
        j["type"] = TagTypeName(c.pTag->eType);
    }
    if (c.bResolved) {
        j["adsType"] = c.dwAdsType;
        j["typeName"] = c.strTypeName;
        j["size"] = c.dwSize;
        j["group"] = c.dwGroup;
        j["offset"] = c.dwOffset;
    }
    j["problems"] = Json::array();
    for (const CheckProblem& p : c.problems) j["problems"].push_back({{"kind", p.strKind}, {"text", p.strText}});
    return j;
}

namespace {

struct Summary {
    size_t nProblems = 0, nTags = 0; // problems, and tags with any
};

// Tags with 0, 2 and 1 problems give nProblems 3 and nTags 2.
Summary Summarise(const std::vector<TagCheck>& checks)
{
    Summary s;
    for (const TagCheck& c : checks) {
        s.nProblems += c.problems.size();
        s.nTags += c.problems.empty() ? 0 : 1;
    }
    return s;
}

} // namespace

void PrintChecks(const std::vector<TagCheck>& checks)
{
    for (const TagCheck& c : checks)
        for (const CheckProblem& p : c.problems) PrintText(stdout, "  " + c.strTag + ": " + p.strText);
    Summary s = Summarise(checks);
    if (s.nProblems == 0)
        std::printf("  checked %zu tags: no problems\n", checks.size());
    else
        std::printf("\n  checked %zu tags: %zu problems in %zu tags\n", checks.size(), s.nProblems, s.nTags);
}

int RunCheck(CSession& session, const std::vector<std::string>& tags, bool bJson, const std::function<void()>& beforeOutput)
{
    std::vector<TagCheck> checks = CheckTags(session, tags);
    // CheckTags reports progress while it reads, so this has to run after it and before the first
    // result is printed.
    beforeOutput();
    Summary s = Summarise(checks);
    if (bJson) {
        for (const TagCheck& c : checks) std::printf("%s\n", JsonLine(TagCheckJson(c)).c_str());
        Json summary;
        // The closing line has the one key summary, by which a reader tells it from the tag lines.
        summary["summary"] = {{"tags", checks.size()}, {"problems", s.nProblems}, {"tagsWithProblems", s.nTags}};
        std::printf("%s\n", JsonLine(summary).c_str());
    } else {
        PrintChecks(checks);
    }
    // Tags left unread by a stop count as problems, so a check cut short that way returns 1.
    return s.nProblems == 0 ? 0 : 1;
}

} // namespace iohost

// iohost: a command-line I/O server. It serves a project's tags through the real driver, from a
// terminal or a script: read, write, watch, statistics, and a self-contained demo.
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tools/iohost/Browse.h"
#include "tools/iohost/Check.h"
#include "tools/iohost/Demo.h"
#include "tools/iohost/Output.h"
#include "tools/iohost/Session.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <thread>

namespace {

// The raw string keeps its line breaks and indents, so it is laid out here as the help shows it.
// The exit statuses it promises are produced in main and Watch; a change to them there has to be
// repeated here.
const char* const kFooter = R"(
The project: --ini names the host's Varnek.INI (default: Varnek.INI here). Its section [VKEDIT]
names the folders RUN (the project's dBase tables: ports.dbf, units.dbf, variable.dbf, ...), USER
and DATA (where the driver writes ADS\ADS.log); relative folders are taken relative to the INI
file's folder. The driver's own settings are in [ADS] and, per port, in [ADS.<port>]:
  DriverType=TCP              the driver speaks AMS/TCP itself (else it uses TcAdsDll)
  AMS<netid>=host[:port]      where the AMS router of that Net Id listens, e.g.
                              AMS5.12.33.4.1.1=192.168.10.20:48898 (a port's special options
                              name its Net Id: AMS5.12.33.4.1.1)
  LocalAmsAddress=a.b.c.d.e.f:port, TimeOut, Delay, WatchTime, TraceLevel, TraceToLogFile=1
A tag is named as in variable.dbf; an array tag as NAME (all), NAME[i] or NAME[i:n].
Exit status: 0 all answered without error, 1 some error or time-out or unknown tag, 2 could not
run or was given wrongly.)";

// A table redrawn in place and a progress line need escape sequences; without them, plain lines.
bool Interactive(bool bJson) { return !bJson && plat::EnableTerminalEscapes(stdout) && plat::EnableTerminalEscapes(stderr); }

// Ctrl+C: the first ends the work after its current round, so that the ports are closed and the
// driver unloaded as a host would; a second ends iohost at once.
std::atomic<bool> g_bStopRequested{false};
// Counted from the first Ctrl+C. It is shorter than the default --timeout of 60000 ms, so with the
// defaults a round still waiting for answers can be cut off by it.
constexpr uint32_t kStopGraceMs = 10000;

// Must run before other threads are started: on POSIX a new thread inherits its creator's signal
// mask, so blocking first keeps the quit signals for the thread that waits for them. The first
// request only sets the flag; the working code has to look at it and return.
void WatchForStopRequests()
{
    plat::BlockQuitSignals();
    std::thread([] {
        plat::WaitForQuitRequest();
        g_bStopRequested = true;
        // Two things now race to end a run that does not finish by itself: the timer thread below
        // and the wait for a second Ctrl+C. Both threads are detached, so a main that returns in
        // time does not wait for either.
        std::fprintf(stderr, "\niohost: stopping (closing the ports; Ctrl+C again ends at once)\n");
        // A round that waits for its answers ends within --timeout; a stop is not kept waiting that long.
        std::thread([] {
            plat::SleepMs(kStopGraceMs);
            std::fprintf(stderr, "iohost: the ports did not close within %u s; ending\n", unsigned(kStopGraceMs / 1000));
            // Ends the process without running destructors, since the session's own closing may be
            // what hangs. 130 is the shell's customary status for an interrupt, 128 + 2.
            std::_Exit(130);
        }).detach();
        plat::WaitForQuitRequest();
        std::_Exit(130);
    }).detach();
}

// Sleeps the interval in short steps, so that a stop request ends the wait.
void PauseUnlessStopped(uint32_t dwMs)
{
    constexpr uint32_t kStepMs = 50;
    // The last step is cut to what is left: 120 ms is slept as 50, 50 and 20. A stop request is
    // noticed after at most about one step, and 0 ms returns at once.
    for (uint32_t dwSlept = 0; dwSlept < dwMs && !g_bStopRequested; dwSlept += kStepMs)
        plat::SleepMs(std::min(kStepMs, dwMs - dwSlept));
}

// Parses the name first, so that NAME[i] finds the row of NAME. Gives null when the text does not
// parse, the tag is not in the project or its unit has no device for this server.
const iohost::DeviceRow* DeviceOf(const iohost::CSession& session, const std::string& strTag)
{
    std::optional<iohost::TagSelector> sel = iohost::ParseTagSelector(strTag);
    const iohost::TagRow* pTag = sel ? session.Project().FindTag(sel->strName) : nullptr;
    return pTag ? session.Project().FindDevice(pTag->strUnit, session.Server()) : nullptr;
}

// Standard error, for the person: why each tag failed (once per cause), what the PLC holds after a
// write it did not keep as written, and for a port whose requests failed, what the driver said of
// its settings when it opened it.
void TellWhatHappened(const std::vector<iohost::TagOutcome>& outcomes, bool bWrite, bool bJson, const iohost::CSession& session)
{
    // told holds the reasons already printed, so twenty tags failing for one reason give one line,
    // naming the first of them. ports gathers the ports of known tags that failed, so each port's
    // remarks come once, after the tags.
    std::set<std::string> told, ports;
    for (const auto& o : outcomes) {
        if (bJson && !o.Ok() && !o.strWhy.empty() && told.insert(o.strWhy).second)
            iohost::PrintText(stderr, "iohost: " + o.strTag + ": " + o.strWhy);
        if (bWrite && !o.held.is_null()) iohost::PrintText(stderr, "iohost: " + iohost::HeldNotice(o));
        if (o.bKnown && !o.Ok())
            if (const iohost::DeviceRow* pDevice = DeviceOf(session, o.strTag)) ports.insert(pDevice->strPort);
    }
    for (const std::string& strPort : ports)
        for (const std::string& strRemark : session.SettingRemarks(strPort))
            std::fprintf(stderr, "iohost: %s\n", strRemark.c_str());
}

void ShowProgress(const std::string& strWhat)
{
    // Returns to column one and clears the line, so a shorter text leaves nothing of a longer one.
    // No newline is written; the next call draws over the same line.
    std::fprintf(stderr, "\r\x1b[K%s ...", strWhat.c_str());
    std::fflush(stderr);
}

// Call it before printing results, or they would start behind the progress text. bShown has to be
// the value that decided whether progress was installed, so that no escape sequences reach a file
// or a pipe.
void EndProgress(bool bShown)
{
    if (bShown) std::fprintf(stderr, "\r\x1b[K");
}

// Results go to standard output and are flushed before the explanations go to standard error,
// which keeps the two in order on a terminal and leaves standard output to the results alone.
void PrintOutcomesAs(const std::vector<iohost::TagOutcome>& outcomes, bool bWrite, bool bJson, const iohost::CSession& session)
{
    if (bJson) {
        for (const auto& o : outcomes) std::printf("%s\n", iohost::OutcomeJson(o, bWrite).c_str());
        std::fflush(stdout);
    } else {
        iohost::PrintOutcomes(outcomes, bWrite, session.Project());
    }
    std::fflush(stdout);
    TellWhatHappened(outcomes, bWrite, bJson, session);
}

std::string Clock()
{
    std::time_t t = std::time(nullptr);
    char sz[16];
    std::strftime(sz, sizeof sz, "%H:%M:%S", std::localtime(&t));
    return sz;
}

// A table line's state between rounds. strValue keeps the last good value while reads fail; the
// failures show only in nErrors and strLastError.
struct WatchRow {
    std::string strValue = "-", strChanged = "-";
    int nErrors = 0;
    std::string strLastError;
};

// Reads the tags every interval; prints each change (a line each, or a table redrawn in place).
int Watch(iohost::CSession& session, const std::vector<std::string>& tags, uint32_t dwIntervalMs, int nCount, bool bJson)
{
    // A tag no read can serve, or whose first read fails, is told once and nothing is watched.
    std::vector<iohost::TagOutcome> unservable = session.Unservable(tags);
    if (unservable.empty()) {
        // This trial read is not counted by --count and its values are not shown: --count 3 reads
        // four times in all. The loop below then starts without a pause.
        for (const iohost::TagOutcome& o : session.Read(tags))
            if (!o.Ok()) unservable.push_back(o);
    }
    if (!unservable.empty()) {
        PrintOutcomesAs(unservable, false, bJson, session);
        return 1;
    }
    bool bRedraw = Interactive(bJson);
    std::map<std::string, WatchRow> rows;
    std::map<std::string, std::string> last;
    int nStatus = 0, nDrawn = 0;
    // A count of 0 or less runs until a stop is requested. The flag is looked at again after the
    // pause, so that a stop during the wait does not start another round.
    for (int n = 0; (nCount <= 0 || n < nCount) && !g_bStopRequested; ++n) {
        if (n > 0) PauseUnlessStopped(dwIntervalMs);
        if (g_bStopRequested) break;
        std::vector<iohost::TagOutcome> outcomes = session.Read(tags);
        // The status accumulates: one failed round leaves it non-zero even if all later rounds
        // succeed.
        nStatus |= iohost::ExitStatus(outcomes);
        for (const auto& o : outcomes) {
            // A failure's text is compared like a value, so going into and out of a failure both
            // count as changes. Reads of 5, 5, time-out, time-out, 5 print three lines, yet
            // nErrors ends at 2, because errors are counted before unchanged results are skipped.
            std::string strNow = o.Ok() ? iohost::ValueText(o.value) : iohost::FailureText(o);
            WatchRow& row = rows[o.strTag];
            if (!o.Ok()) {
                ++row.nErrors;
                row.strLastError = o.bKnown ? (o.bTimedOut ? "timeout" : "error " + std::to_string(o.dwError)) : "unknown tag";
            }
            if (last.count(o.strTag) && last[o.strTag] == strNow) continue;
            last[o.strTag] = strNow;
            if (o.Ok()) {
                row.strValue = strNow;
                row.strChanged = Clock();
            }
            if (bRedraw) continue;
            if (bJson) std::printf("%s\n", iohost::OutcomeJson(o, false).c_str());
            else iohost::PrintText(stdout, Clock() + "  " + o.strTag + " = " + strNow);
        }
        if (bRedraw) {
            // Moves the cursor up over the previous table. The first round must skip this, as
            // terminals take a count of 0 as 1.
            if (nDrawn) std::printf("\x1b[%dA", nDrawn);
            std::vector<std::vector<std::string>> table;
            // Goes through tags rather than rows, because the map is sorted by name and the table
            // should keep the order of the command line.
            for (const std::string& t : tags) {
                const WatchRow& r = rows[t];
                table.push_back({t, r.strValue, r.strChanged, std::to_string(r.nErrors), r.strLastError});
            }
            iohost::PrintTable({"tag", "value", "changed", "errors", "last error"}, table);
            // Has to equal the number of lines PrintTable writes, one per tag and two more: 3 tags
            // make 5. A wrong count would make the table creep up or down the screen.
            nDrawn = static_cast<int>(tags.size()) + 2;
        }
        std::fflush(stdout);
    }
    return nStatus;
}

} // namespace

// Parses and checks the command line, opens one session, hands it to the chosen command and
// returns that command's status. The session is a local whose destructor closes the ports, so code
// after Open should return rather than call exit.
int main(int argc, char** argv)
{
    WatchForStopRequests();
    iohost::SessionOptions options;
    options.stopRequested = [] { return g_bStopRequested.load(); };
    bool bJson = false;
    CLI::App app{"iohost: serves a project's tags through the ADS driver, as the host's I/O server does."};
    app.footer(kFooter);
    app.require_subcommand(0, 1); // none is told below, after an unknown flag or command is named
    app.add_option("--ini", options.strIni, "the host configuration file")->capture_default_str();
    app.add_option("--server", options.strServer, "the I/O server name the host acts as (default: SERVER of the first ports.dbf row)");
    app.add_option("--driver", options.strDriver, "the driver library (default: the one built beside iohost)");
    app.add_flag("--json", bJson, "one JSON object per line on standard output, nothing else");
    app.add_option("--timeout", options.dwTimeoutMs, "ms to wait for all answers; what is not answered then is cancelled")->capture_default_str();

    // read, watch and check all fill the same tags vector. That works because require_subcommand
    // lets at most one command be given.
    std::vector<std::string> tags, assignments, ports;
    uint32_t dwInterval = 1000;
    int nCount = 0;
    CLI::App* read = app.add_subcommand("read", "read each tag once");
    read->add_option("TAG", tags, "tags: NAME, or for an array tag NAME[i] or NAME[i:n]")->required();
    CLI::App* write = app.add_subcommand("write", "write each value once");
    write->add_option("ASSIGNMENT", assignments, "TAG=VALUE; an array's values comma-separated")->required();
    CLI::App* watch = app.add_subcommand("watch", "read repeatedly and print each change");
    watch->add_option("--interval", dwInterval, "ms between reads")->capture_default_str();
    watch->add_option("--count", nCount, "number of reads (0: until interrupted)")->capture_default_str();
    watch->add_option("TAG", tags, "tags")->required();
    CLI::App* stats = app.add_subcommand("stats", "the statistics block of a port (every port without one), as counted by the driver this run loads");
    stats->add_option("PORT", ports, "port names");
    std::string strPort, strDevice;
    iohost::BrowseOptions browsing;
    CLI::App* browse = app.add_subcommand("browse", "list a PLC's variables as tag paths the driver resolves");
    browse->add_option("PORT", strPort, "the port (ports.dbf)")->required();
    browse->add_option("DEVICE", strDevice, "the I/O device on it (units.dbf), by name or AMS port")->required();
    browse->add_option("PATTERN", browsing.strPattern, "only paths matching this glob (* and ?, letter case ignored)");
    browse->add_option("--depth", browsing.nDepth, "levels of members and elements listed below a symbol")->capture_default_str();
    browse->add_option("--elements", browsing.nElements, "elements listed per array")->capture_default_str();
    CLI::App* check = app.add_subcommand("check", "check the project's tags (or the named ones) against the PLC");
    check->add_option("TAG", tags, "tags (default: every tag of the server's ADS devices)");
    CLI::App* demo = app.add_subcommand("demo", "a self-contained run with the bundled PLC simulator and a sample project");
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;
    if (app.get_subcommands().empty()) {
        std::fprintf(stderr, "iohost: a command is required: read, write, watch, stats, browse, check or demo (iohost --help)\n");
        return 2;
    }

    // The demo takes only the driver's name from the options, so it branches off before a session
    // is made and needs no INI file.
    if (demo->parsed()) return iohost::RunDemo(options.strDriver);
    // Tag names, values and device names are host text, as the tables hold them.
    for (std::vector<std::string>* pTexts : {&tags, &assignments, &ports})
        for (std::string& strText : *pTexts) strText = plat::ArgumentToHost(strText);
    // --ini and --driver are left out of this conversion: they are file paths, not names to be
    // looked up in the tables.
    for (std::string* pText : {&strPort, &strDevice, &browsing.strPattern, &options.strServer})
        *pText = plat::ArgumentToHost(*pText);
    // Checked for every assignment before the driver is loaded: with "A=1 B" the run ends with
    // status 2 and A is not written either. Only the presence of '=' is tested here; the tag and
    // its value are judged by the session.
    for (const std::string& strAssignment : assignments) {
        if (strAssignment.find('=') == std::string::npos) {
            std::fprintf(stderr, "iohost: write takes TAG=VALUE, not '%s'\n", strAssignment.c_str());
            return 2;
        }
    }

    // The options must be complete before the session is constructed, since it takes them by value
    // and later changes would not reach it.
    options.bKeepSymbolTables = browse->parsed() || check->parsed();
    bool bProgress = Interactive(bJson) && !watch->parsed(); // watch redraws the terminal itself
    if (bProgress) options.progress = ShowProgress;
    iohost::CSession session(options);
    std::string strError;
    if (!session.Open(strError)) {
        // Open may already have drawn a progress line, which has to go before the reason is
        // printed.
        EndProgress(bProgress);
        std::fprintf(stderr, "iohost: %s\n", strError.c_str());
        return 2;
    }
    if (!session.DataFolderProblem().empty()) iohost::PrintText(stderr, "iohost: " + session.DataFolderProblem());
    int nStatus = 0;
    if (browse->parsed() || check->parsed()) {
        // Browse and check print their own results, so they are given the means to clear the
        // progress line at the moment they need it.
        auto endProgress = [bProgress] { EndProgress(bProgress); };
        nStatus = browse->parsed() ? iohost::RunBrowse(session, strPort, strDevice, browsing, bJson, endProgress)
                                   : iohost::RunCheck(session, tags, bJson, endProgress);
    } else if (read->parsed()) {
        auto outcomes = session.Read(tags);
        EndProgress(bProgress);
        PrintOutcomesAs(outcomes, false, bJson, session);
        nStatus = iohost::ExitStatus(outcomes);
    } else if (write->parsed()) {
        auto outcomes = session.Write(assignments);
        EndProgress(bProgress);
        PrintOutcomesAs(outcomes, true, bJson, session);
        nStatus = iohost::ExitStatus(outcomes);
    } else if (watch->parsed()) {
        nStatus = Watch(session, tags, dwInterval, nCount, bJson);
    } else if (stats->parsed()) {
        auto blocks = session.Statistics(ports);
        EndProgress(bProgress);
        if (bJson) {
            for (const auto& s : blocks) {
                iohost::Json j;
                j["port"] = s.strPort;
                // Set to an empty object first, so that a port without counters prints {} and not
                // null. The JSON type keeps insertion order, so the counters come out in the order
                // of the block.
                j["counters"] = iohost::Json::object();
                for (const auto& [strName, nValue] : s.counters) j["counters"][strName] = nValue;
                std::printf("%s\n", iohost::JsonLine(j).c_str());
            }
        } else {
            iohost::PrintStatistics(blocks);
        }
        // The reasons follow in a loop of their own, after all blocks. One port without counters
        // is enough for status 1, even when the others have theirs.
        for (const auto& s : blocks)
            if (!s.strWhy.empty()) std::fprintf(stderr, "iohost: %s\n", s.strWhy.c_str());
        for (const auto& s : blocks) nStatus |= s.counters.empty() ? 1 : 0;
    }
    // A watch ended by Ctrl+C also arrives here and returns the status of the rounds it completed,
    // so 130 is left to runs that were cut off.
    return nStatus;
}

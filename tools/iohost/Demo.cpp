/*
 * Runs a scripted demonstration from start to end: a simulated PLC is started, a project that
 * points at it is written to a temporary folder, and a session reads, writes, browses and checks
 * its tags through the driver. The order matters, since the project needs the simulator's port,
 * the session needs the project, and the later steps need the program change of step 8. RunDemo
 * gathers the result of the steps in one flag, and some steps count as good only when given tags
 * fail.
 */
#include "tools/iohost/Demo.h"

#include "tools/iohost/Browse.h"
#include "tools/iohost/Check.h"
#include "tools/iohost/Output.h"
#include "tools/iohost/Session.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"
#include "platform/Process.h"
#include "platform/Time.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace iohost {
namespace {

constexpr uint16_t kAmsPort = 851;
constexpr const char* kNetId = "5.1.2.3.1.1";

// The sample project: one port, one PLC runtime, tags of every kind.
const char* const kProjectTags = R"(
tag Counter      device=Press addr=MAIN.Counter               type=LONG
tag Enable       device=Press addr=MAIN.Enable                type=DIGITAL
tag Mode         device=Press addr=MAIN.Mode                  type=BYTE
tag Trim         device=Press addr=MAIN.Trim                  type=INT
tag Level        device=Press addr=MAIN.Level                 type=INT
tag Flow         device=Press addr=MAIN.Flow                  type=INT
tag Total        device=Press addr=MAIN.Total                 type=LONG
tag Temperature  device=Press addr=MAIN.Temperature           type=REAL
tag Pressure     device=Press addr=MAIN.Pressure              type=REAL
tag Message      device=Press addr=MAIN.Message               type=STRING
tag MotorSpeed   device=Press addr=MAIN.Motor.Speed           type=INT
tag MotorLabel   device=Press addr=MAIN.Motor.Label           type=STRING
tag PositionX    device=Press addr=MAIN.Motor.Position.X      type=REAL
tag Setpoints    device=Press addr=MAIN.Motor.Setpoints:[4]   type=LONG
tag GridCell     device=Press addr=MAIN.Grid[1,0]             type=INT
tag Line2Speed   device=Press addr=MAIN.Lines[2].Speed        type=INT
tag Alarm        device=Press addr=GVL.Alarm                  type=DIGITAL
tag DeviceVersion device=Press addr=@DeviceVersion            type=STRING
tag DeviceName   device=Press addr=@DeviceName                type=STRING
tag SymbolCount  device=Press addr=@SymbolCount               type=LONG
tag SymbolSize   device=Press addr=@SymbolSize                type=LONG
tag Reload       device=Press addr=@SymbolReload              type=DIGITAL
)";

// The tags with ordinary PLC addresses, read together in step 3. The tags whose address starts
// with @ are left out here and read on their own in step 6. A tag added to the project text must
// be added here as well to be read in step 3.
const std::vector<std::string> kPlainTags = {"Counter", "Enable", "Mode", "Trim", "Level", "Flow", "Total",
                                             "Temperature", "Pressure", "Message", "MotorSpeed", "MotorLabel",
                                             "PositionX", "Setpoints", "GridCell", "Line2Speed", "Alarm"};

void Step(int n, const std::string& strText)
{
    std::printf("\n%d. %s\n", n, strText.c_str());
    // Flushed so that the heading is visible while the step it announces is still running.
    std::fflush(stdout);
}

void Note(const std::string& strText)
{
    std::printf("   %s\n", strText.c_str());
}

// Prints the outcomes and returns true only when ExitStatus gives 0 for them. bWrite tells the
// printer whether they come from a write or a read.
bool Show(CSession& session, const std::vector<TagOutcome>& outcomes, bool bWrite)
{
    PrintOutcomes(outcomes, bWrite, session.Project());
    std::fflush(stdout);
    return ExitStatus(outcomes) == 0;
}

std::string DescribeProject(uint16_t wRouterPort)
{
    return "server DEMO\n"
           "port PLC1 options=AMS" + std::string(kNetId) + " comment=\"press line\"\n"
           "device Press port=PLC1 number=1 addr=" + std::to_string(kAmsPort) + "\n" + kProjectTags +
           "ini ADS DriverType=TCP\n"
           "ini ADS AMS" + std::string(kNetId) + "=127.0.0.1:" + std::to_string(wRouterPort) + "\n"
           "ini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
           "ini ADS SymbolVersionCheckIdleInterval=300\n"
           "ini ADS SymbolVersionCheckBusyInterval=300\n"
           "ini ADS TraceToLogFile=1\n";
}

// Returns the first counter of that name in any of the given ports, or -1 when there is none. Step
// 8 compares two such values, so a missing counter gives -1 both times and shows up as no reload.
int32_t Counter(const std::vector<PortStatistics>& stats, const std::string& strName)
{
    for (const auto& s : stats)
        for (const auto& [n, v] : s.counters)
            if (n == strName) return v;
    return -1;
}

// The program after an edit: a new array at the start of MAIN moves every other variable.
std::string EditedProgram()
{
    std::string strProgram = kDemoProgram;
    // The text must match the sample program exactly, line ends included. Otherwise nothing is
    // inserted and no variable moves. The added array takes 64 times 4, so 256 bytes.
    const std::string strAnchor = "PROGRAM MAIN\nVAR\n";
    size_t at = strProgram.find(strAnchor);
    if (at != std::string::npos) strProgram.insert(at + strAnchor.size(), "    Added : ARRAY [0..63] OF DINT;\n");
    return strProgram;
}

// Steps 9 and 10: what the changed program has, and what it means for the project's tags.
bool ShowBrowseAndCheck(CSession& session)
{
    Step(9, "Finding tags: the motor's variables in the changed program, as `iohost browse PLC1 Press 'MAIN.Motor*'` lists them");
    Note("(each path resolves through the driver to the place shown; the first host type is what `mkproject --from-plc` writes):");
    // A new table object is made here, after the program change, so the browse works from what the
    // driver holds by then.
    CPlcTables tables(session);
    std::string strError;
    const DeviceRow* pDevice = session.Project().FindDevice("Press", session.Server());
    // Without a device, Load is not called and strError stays empty, so the message below ends
    // after its colon.
    const PlcTables* pTables = pDevice ? tables.Load(*pDevice, strError) : nullptr;
    if (!pTables) {
        Note("the tables could not be read: " + strError);
        return false;
    }
    BrowseOptions browsing;
    browsing.strPattern = "MAIN.Motor*";
    PrintBrowse(BrowseVariables(*pTables, browsing));

    Step(10, "Checking the project's tags against the PLC, as `iohost check` does after a program change:");
    // The empty list asks for every tag of the server's devices, so the special tags are checked
    // along with the plain ones.
    std::vector<TagCheck> checks = CheckTags(session, {});
    PrintChecks(checks);
    Note("(Counter and Flow are unsigned on the PLC and would saturate in their host types; Pressure is an LREAL.)");
    size_t nWithProblems = 0;
    for (const TagCheck& c : checks) nWithProblems += c.problems.empty() ? 0 : 1;
    // Tags are counted here, not problems. The three are Counter, Flow and Pressure, so a change
    // to the sample tags or to the program that adds or removes a misfit must change this number
    // too.
    return nWithProblems == 3; // exactly the three the project has on purpose
}

// A folder of this run's own in the system's temporary folder; empty when none can be made.
std::filesystem::path NewTemporaryFolder()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // create_directory returns false without an error when the folder exists, and the next number
    // is tried: after ads-demo-1234-0 comes ads-demo-1234-1. A real error sets ec and ends the
    // loop, as does a failure to find the temporary folder at all.
    for (int n = 0; !ec && n < 1000; ++n) {
        fs::path folder = base / ("ads-demo-" + std::to_string(plat::ProcessId()) + "-" + std::to_string(n));
        if (fs::create_directory(folder, ec))
            return folder;
    }
    return {};
}

} // namespace

// Returns 2 when the simulator, folder, project or session cannot be set up, and 1 when the story
// started but a step failed. The folder is left in place, so the project and the trace log can be
// looked at afterwards.
int RunDemo(const std::string& strDriver)
{
    namespace fs = std::filesystem;
    std::printf("ADS driver demo: the driver serves a sample project from the bundled PLC simulator.\n");

    plcsim::SimConfig sim;
    sim.strNetId = kNetId;
    sim.dwCounterPeriodMs = 100;
    sim.runtimes.push_back({kAmsPort, kDemoProgram, "demo.st"});
    std::string strError;
    // Started first because its port has to be known before the project is written. On failure the
    // pointer is null and strError holds the reason.
    std::unique_ptr<plcsim::PlcSim> plc = plcsim::PlcSim::Start(sim, strError);
    if (!plc) {
        std::fprintf(stderr, "iohost demo: the PLC simulator did not start: %s\n", strError.c_str());
        return 2;
    }
    Step(1, "PLC simulator: AMS router " + plc->NetId() + " on 127.0.0.1:" + std::to_string(plc->Port()) +
                ", one runtime at AMS port " + std::to_string(kAmsPort) + " (program MAIN, counter advancing every 100 ms).");

    fs::path folder = NewTemporaryFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "iohost demo: cannot make a temporary folder\n");
        return 2;
    }
    mkproject::ProjectDescription desc;
    // WriteProject runs only when the description was parsed, and strError carries the message of
    // whichever of the two failed.
    if (!mkproject::ParseDescription(DescribeProject(plc->Port()), desc, strError) ||
        !mkproject::WriteProject(desc, folder.string(), strError)) {
        std::fprintf(stderr, "iohost demo: cannot write the sample project: %s\n", strError.c_str());
        return 2;
    }
    Step(2, "Sample project written to " + folder.string() + ": port PLC1 (AMS" + kNetId + "), I/O device Press, " +
                std::to_string(desc.tags.size()) + " tags. The driver speaks AMS/TCP itself (DriverType=TCP).");

    SessionOptions options;
    options.strIni = (folder / "Varnek.INI").string();
    options.strDriver = strDriver;
    options.dwTimeoutMs = 10000;
    options.bKeepSymbolTables = true; // for the browse and the check
    bool bOk = true;
    {
        // The session lives in its own block so that it is destroyed, and with it the driver's
        // connection, before the simulator is stopped below.
        CSession session(options);
        // Taken before Open, so the time shown includes loading the driver and going online as
        // well as the read.
        uint32_t dwStart = plat::MonotonicMs();
        if (!session.Open(strError)) {
            std::fprintf(stderr, "iohost demo: %s\n", strError.c_str());
            return 2;
        }
        Step(3, "Every tag, read once (the port opens, the device comes online, its symbol table is uploaded):");
        bool bRead = Show(session, session.Read(kPlainTags), false);
        Note("(" + std::to_string(plat::MonotonicMs() - dwStart) + " ms from loading the driver. Flow is a UINT of 40000: a host INT saturates at 32767;");
        Note(" Pressure is an LREAL, a 64-bit type the host has no raw type for, so the driver answers error 32.)");
        // The result is inverted: if every tag read well, Pressure included, the step would count
        // as failed.
        bOk &= !bRead; // Pressure fails on purpose

        Step(4, "Writing three tags, then reading them back:");
        // With &= the right side is evaluated even when bOk is already false, so the story goes on
        // after a failed step and the last line still reports it.
        bOk &= Show(session, session.Write({"MotorSpeed=1500", "Message=Written by iohost", "Enable=false"}), true);
        bOk &= Show(session, session.Read({"MotorSpeed", "Message", "Enable"}), false);
        // Asked of the simulator directly, not through the driver, so it shows that the write
        // reached the PLC. A question mark stands for a value that cannot be had.
        Note("The simulator now holds MAIN.Motor.Speed = " + plc->GetValueText(kAmsPort, "MAIN.Motor.Speed").value_or("?") + ".");

        Step(5, "An array range: Setpoints[1:2] (elements 1 and 2 of MAIN.Motor.Setpoints), written and read:");
        bOk &= Show(session, session.Write({"Setpoints[1:2]=7,8"}), true);
        // The whole array is read along with the range, so the elements outside the range can be
        // seen next to the two just written.
        bOk &= Show(session, session.Read({"Setpoints", "Setpoints[1:2]"}), false);

        Step(6, "The special tags, answered from the driver's own state:");
        bOk &= Show(session, session.Read({"DeviceVersion", "DeviceName", "SymbolCount", "SymbolSize", "Reload"}), false);

        Step(7, "Watching the counter the simulator advances:");
        for (int i = 0; i < 5; ++i) {
            // There is no wait before the first read. At one count every 100 ms, 300 ms lets the
            // counter advance by about three between reads.
            if (i) plat::SleepMs(300);
            auto o = session.Read({"Counter"});
            bOk &= o[0].Ok();
            Note("Counter = " + (o[0].Ok() ? ValueText(o[0].value) : OutcomeJson(o[0], false)));
        }

        // The reload count and the offset of MAIN.Motor.Speed are taken before the program
        // changes, because both are compared with their values afterwards.
        int32_t nReloads = Counter(session.Statistics({"PLC1"}), "Symbol reloads");
        uint32_t dwGroup = 0, dwBefore = 0, dwAfter = 0, dwSize = 0;
        plc->Locate(kAmsPort, "MAIN.Motor.Speed", dwGroup, dwBefore, dwSize);
        Step(8, "The PLC program changes: a new variable moves every other one, and the symbol version goes up.");
        if (!plc->BumpSymbolVersion(kAmsPort, EditedProgram(), strError)) {
            std::fprintf(stderr, "iohost demo: %s\n", strError.c_str());
            return 1;
        }
        plc->Locate(kAmsPort, "MAIN.Motor.Speed", dwGroup, dwAfter, dwSize);
        int32_t nNow = nReloads;
        // Polls until the reload count changes, for at most 50 rounds of 100 ms, so about 5
        // seconds plus the time of the reads. Each round also reads Counter, which keeps traffic
        // on the port while the driver looks for the new version.
        for (int i = 0; i < 50 && nNow == nReloads; ++i) {
            plat::SleepMs(100);
            session.Read({"Counter"});
            nNow = Counter(session.Statistics({"PLC1"}), "Symbol reloads");
        }
        Note("MAIN.Motor.Speed moved from offset " + std::to_string(dwBefore) + " to " + std::to_string(dwAfter) +
             "; the driver saw the new symbol version and reloaded its tables (Symbol reloads " +
             std::to_string(nReloads) + " -> " + std::to_string(nNow) + "). Reads go on at the new addresses:");
        // If the loop ran out, the two counts are equal and the step fails.
        bOk &= nNow > nReloads;
        bOk &= Show(session, session.Read({"MotorSpeed", "Message", "SymbolCount", "SymbolSize"}), false);

        // Placed after the wait for the reload, so that the browse and the check meet the edited
        // program and not the first one.
        bOk &= ShowBrowseAndCheck(session);

        Step(11, "The port's statistics:");
        PrintStatistics(session.Statistics({"PLC1"}));
        Step(12, "Closing the port, unloading the driver and stopping the simulator.");
        Note("The driver's trace log is " + (folder / "data" / "ADS" / "ADS.log").string() + ".");
    }
    plc->Stop();
    std::printf("\n%s\n", bOk ? "Demo finished: every step did what it says." : "Demo finished, but a step did not do what it says (see above).");
    // A step that went wrong gives 1 even though the story ran to its end.
    return bOk ? 0 : 1;
}

} // namespace iohost

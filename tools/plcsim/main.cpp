// plcsim: an ADS/AMS router with PLC runtimes for tests and the demo. See --help.
#include "tools/plcsim/PlcSim.h"
#include "tools/common/CommandLine.h"

#include "platform/Process.h"

#include <CLI/CLI.hpp>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

const char kDescription[] =
    "plcsim: a PLC runtime simulator. It serves AMS/TCP like an AMS router with one AMS Net Id "
    "and one or more runtimes (AMS ports), each with a program read from IEC 61131-3 "
    "declarations (TYPE ... STRUCT ... END_STRUCT END_TYPE, PROGRAM MAIN VAR ... END_VAR "
    "END_PROGRAM, VAR_GLOBAL ... END_VAR; ARRAY [a..b, c..d] OF T, STRING(n), initial values). "
    "Variables are published as MAIN.<name> and GVL.<name> in index group 0x4040. It answers "
    "read device info, read, write, read-write, the sum read (0xF080), the symbol version "
    "(0xF008), the upload information (0xF00F), both tables (0xF00B, 0xF00E), the sum write "
    "(0xF081) and sum read-write (0xF082), and variable handles (0xF003, 0xF005, 0xF006). Every "
    "runtime publishes TwinCAT_SystemInfoVarList._AppInfo (OnlineChangeCnt, AppTimestamp) unless "
    "--no-appinfo.\n\n"
    "While it runs it takes commands on standard input, one per line (type 'help'): get and set "
    "variables, bump the symbol version (optionally switching to another program), and inject "
    "faults (delays, dropped answers, closed connections, unrelated frames, short headers, "
    "trickled answers, errors, failing sum read items, refused connections). --exec runs such a "
    "command at start.";

// Joins the two ways to stop, a signal and a typed quit, in one flag that main waits on. Both
// threads may call Raise; the second call just sets the flag again.
struct QuitSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool bQuit = false;
    void Raise()
    {
        // The flag changes under the mutex, so main cannot test it, find it false and then sleep
        // through the notification.
        std::lock_guard lock(mutex);
        bQuit = true;
        cv.notify_all();
    }
};

// Splits the spec at its first equals sign and lets LoadDeclarationsFile fill in the program, so
// the file name may hold further equals signs. On false strError has the text for the user, and
// wAmsPort may already be set.
bool ParseRuntime(const std::string& strSpec, plcsim::RuntimeConfig& runtime, std::string& strError)
{
    size_t nEq = strSpec.find('=');
    try {
        size_t nUsed = 0;
        unsigned long nPort = std::stoul(strSpec.substr(0, nEq), &nUsed);
        // The number must reach exactly up to the equals sign: 851=main.st gives nUsed 3 and nEq
        // 3, while 851x=main.st gives 3 and 4 and is refused. The throw shares the handler with
        // stoul, which itself throws on text without a number or with one too large.
        if (nEq == std::string::npos || nUsed != nEq || nPort == 0 || nPort > 65535)
            throw std::invalid_argument("port");
        runtime.wAmsPort = static_cast<uint16_t>(nPort);
    } catch (const std::exception&) {
        strError = "--runtime wants AMSPORT=FILE, not " + strSpec;
        return false;
    }
    return plcsim::LoadDeclarationsFile(strSpec.substr(nEq + 1), runtime, strError);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "plcsim"};
    plcsim::SimConfig config;
    // Set before the options are declared, because capture_default_str copies the value of that
    // moment into the help text.
    config.wListenPort = plcsim::kDefaultRouterPort;
    std::vector<std::string> runtimeSpecs, commands;
    std::string strDeviceName = "Plc30 App", strPortFile;
    bool bNoStdin = false, bNoAppInfo = false;
    app.add_option("--listen", config.strListenAddress, "IPv4 address to listen on")
        ->capture_default_str();
    app.add_option("--port", config.wListenPort, "TCP port to listen on; 0 takes a free one")
        ->capture_default_str();
    app.add_option("--netid", config.strNetId, "AMS Net Id of the router")->capture_default_str();
    app.add_option("--runtime", runtimeSpecs,
                   "a runtime: AMSPORT=FILE, FILE holding its declarations (repeat for more)")
        ->required();
    app.add_option("--device-name", strDeviceName, "device name of read device info")
        ->capture_default_str();
    app.add_option("--counter-period", config.dwCounterPeriodMs,
                   "add 1 to the counter variable every this many ms (0: off)")
        ->capture_default_str();
    app.add_option("--counter-symbol", config.strCounterSymbol, "the counter variable")
        ->capture_default_str();
    app.add_option("--exec", commands, "a command to run at start, as typed on standard input "
                                       "(repeat for more)");
    app.add_option("--port-file", strPortFile, "write the TCP port listened on into this file");
    app.add_flag("--no-stdin", bNoStdin, "take no commands from standard input");
    app.add_flag("--no-appinfo", bNoAppInfo,
                 "publish no TwinCAT_SystemInfoVarList._AppInfo (a PLC without it)");
    app.footer(std::string("\nStandard input ") + plcsim::PlcSim::CommandHelp());
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;

    for (const std::string& strSpec : runtimeSpecs) {
        // The reference holds only until the next emplace_back, which may move the elements, so it
        // is used within this turn alone.
        plcsim::RuntimeConfig& runtime = config.runtimes.emplace_back();
        runtime.strDeviceName = strDeviceName;
        runtime.bAppInfo = !bNoAppInfo;
        std::string strError;
        if (!ParseRuntime(strSpec, runtime, strError)) {
            std::cerr << "plcsim: " << strError << "\n";
            return 2;
        }
    }

    // Ctrl+C and termination are taken by one thread; every other thread keeps out of it.
    plat::BlockQuitSignals();

    std::string strError;
    // Comes after the quit signals are blocked, since on POSIX a new thread inherits the signal
    // mask of the thread that creates it.
    std::unique_ptr<plcsim::PlcSim> sim = plcsim::PlcSim::Start(config, strError);
    if (!sim) {
        std::cerr << "plcsim: " << strError << "\n";
        return 1;
    }
    // Written only once the simulator listens, so with --port 0 the file holds the port really
    // taken. The temporary stream is closed at the end of the statement, before the first command
    // runs.
    if (!strPortFile.empty())
        std::ofstream(strPortFile) << sim->Port() << "\n";
    std::cout << "plcsim: listening on " << config.strListenAddress << ":" << sim->Port()
              << ", AMS Net Id " << sim->NetId() << ", runtimes";
    for (const plcsim::RuntimeConfig& runtime : config.runtimes)
        std::cout << " " << runtime.wAmsPort << " (" << runtime.strSourceName << ")";
    std::cout << std::endl;
    // Commands run in the order given, with the simulator already serving. The first one that
    // fails ends the program with 2, unlike a line typed later, whose result is ignored.
    for (const std::string& strCommand : commands) {
        std::string strOut;
        bool bOk = sim->RunCommand(strCommand, strOut);
        std::cout << strOut << std::flush;
        if (!bOk) {
            std::cerr << "plcsim: --exec " << strCommand << " failed\n";
            return 2;
        }
    }

    QuitSignal quit;
    // The detached threads keep references to quit and sim on main's stack, so main must not
    // return normally once they run.
    std::thread([&quit] {
        plat::WaitForQuitRequest();
        quit.Raise();
    }).detach();
    if (!bNoStdin) {
        std::thread([&quit, &sim] {
            std::string strLine;
            while (std::getline(std::cin, strLine)) {
                if (strLine == "quit" || strLine == "exit")
                    return quit.Raise();
                std::string strOut;
                sim->RunCommand(strLine, strOut);
                std::cout << strOut << std::flush;
            }
        }).detach(); // at the end of its input plcsim goes on serving until a signal
    }
    std::unique_lock lock(quit.mutex);
    // The predicate also covers a quit raised before this wait began.
    quit.cv.wait(lock, [&] { return quit.bQuit; });
    sim->Stop();
    std::cout << "plcsim: stopped" << std::endl;
    // Ends the process without destructors, so sim and quit stay alive under the detached threads;
    // the endl above has already flushed the output.
    std::_Exit(0); // the input thread may still block in a read
}

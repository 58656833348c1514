// tracesrv: a trace server for the ADS driver's trace link. It listens on a TCP port, prints the
// lines drivers send (level, port, text), and sends them the two commands the link obeys:
// "SelectChannel\t<port>" (which port to follow) and "TraceLevel\t<mask>" (which levels of it).
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <sstream>
#include <strings.h>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The command line fills these before any other thread exists, so main writes them without the
// lock; the console thread later changes strSelect, nLevel and dwShow under g_mutex.
struct Options {
    std::string strListen = "127.0.0.1";
    uint16_t wPort = 4800;
    std::string strSelect;
    long nLevel = -1;            // -1: send none
    // A local filter only: it changes what is printed, not what the drivers are told to send.
    unsigned long dwShow = 0x7FFFFFFF; // levels printed
    bool bColour = false;
    bool bKeepAlive = false;     // print the empty level-0 lines sent every 2 s
};

// One connected driver.
struct Link {
    plat::UniqueSocket socket;
    std::string strServer;       // from its "IOServer" line
    bool bSelected = false;      // the selection was sent while its port was open
};

std::mutex g_mutex;              // guards g_options, g_links and standard output
Options g_options;
// Pointers only, not owners: each Link is deleted by its own ServeLink thread, which must take it
// off this list first.
std::vector<Link*> g_links;

// The first match wins, so a mask of 0x81 is coloured as an error, not as a frame. An empty result
// means no colour, and PrintLine then leaves out the reset sequence too.
const char* ColourFor(unsigned long dwLevel)
{
    if (dwLevel & 0x1) return "\x1b[31m";   // errors
    if (dwLevel & 0x80) return "\x1b[2m";   // frames
    if (dwLevel & 0x6) return "\x1b[36m";   // reads and writes
    if (dwLevel & 0x30) return "\x1b[33m";  // symbols, sockets
    return "";
}

// Called with g_mutex held, so that lines from the console thread and from the link's own thread
// cannot mix on one socket. No caller uses the result: a link is taken down only by the receive
// loop in ServeLink.
bool SendLine(Link& link, const std::string& strLine)
{
    std::string s = strLine + "\n";
    return plat::SocketSend(link.socket.Get(), s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

std::string LevelText(const Options& opt)
{
    if (opt.nLevel < 0) return " (no trace level sent: give one with level MASK)";
    char sz[48];
    std::snprintf(sz, sizeof sz, " at trace level 0x%lx", static_cast<unsigned long>(opt.nLevel));
    return sz;
}

void SendCommands(Link& link, const Options& opt)
{
    if (!opt.strSelect.empty()) SendLine(link, "SelectChannel\t" + opt.strSelect);
    // The mask goes out in decimal, whatever base it was typed in: 0x1ff is sent as
    // "TraceLevel\t511".
    if (opt.nLevel >= 0) SendLine(link, "TraceLevel\t" + std::to_string(opt.nLevel));
}

// A driver line: "level\tport\ttext" or "level\t\ttext"; the first lines name the I/O server.
void PrintLine(Link& link, const std::string& strLine, const Options& opt)
{
    if (strLine.rfind("IOServer\t", 0) == 0) {
        // 9 is the length of "IOServer" and its tab.
        link.strServer = strLine.substr(9);
        std::printf("-- driver of I/O server '%s' connected\n", link.strServer.c_str());
        return;
    }
    if (strLine == "InitCompleted") return;
    size_t t1 = strLine.find('\t');
    size_t t2 = t1 == std::string::npos ? std::string::npos : strLine.find('\t', t1 + 1);
    // Fewer than two tabs: not a trace line, so it is shown raw. Only the first two tabs split a
    // line: "1\tP1\ta\tb" gives level 1, port P1 and the text "a\tb".
    if (t2 == std::string::npos) {
        std::printf("?? %s\n", strLine.c_str());
        return;
    }
    unsigned long dwLevel = std::strtoul(strLine.substr(0, t1).c_str(), nullptr, 10);
    std::string strPort = strLine.substr(t1 + 1, t2 - t1 - 1);
    std::string strText = strLine.substr(t2 + 1);
    // Each open port sends an empty line every 2 s: the first from the port to follow shows that
    // it is open now, so the selection (which names only open ports) is sent again.
    if (dwLevel == 0 && strText.empty() && !link.bSelected && !opt.strSelect.empty() &&
        strcasecmp(strPort.c_str(), opt.strSelect.c_str()) == 0) {
        SendCommands(link, opt);
        // Keeps the later empty lines of this port from sending the commands again; a new select
        // on the console clears it.
        link.bSelected = true;
        std::printf("-- port %s of I/O server '%s' is open: following it%s\n", strPort.c_str(), link.strServer.c_str(),
                    LevelText(opt).c_str());
    }
    // Must come after the selection step above, which needs the empty lines even when they are not
    // printed.
    if (strText.empty() && !opt.bKeepAlive) return;
    // Lines of level 0 pass whatever the mask. Otherwise one shared bit is enough: level 0x81 is
    // printed with a mask of 0x1.
    if (dwLevel != 0 && !(dwLevel & opt.dwShow)) return;
    const char* pszColour = opt.bColour ? ColourFor(dwLevel) : "";
    std::printf("%s%06lx  %-12s %s%s\n", pszColour, dwLevel, strPort.empty() ? "(driver)" : strPort.c_str(),
                strText.c_str(), *pszColour ? "\x1b[0m" : "");
}

// Runs on a detached thread per driver and owns pLink from start to end.
void ServeLink(Link* pLink)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The port may not be open yet, so bSelected stays false here and PrintLine sends the
        // commands again when the port reports itself.
        SendCommands(*pLink, g_options);
        SendLine(*pLink, "InitCompleted");
    }
    // TCP keeps no line borders: "1\tP1\tab" may arrive first and "c\n" later, so the unfinished
    // tail waits here for its newline.
    std::string strPending;
    char buf[4096];
    for (;;) {
        // Received without the lock, so a silent driver holds up neither the other links nor the
        // console.
        int n = plat::SocketRecv(pLink->socket.Get(), buf, sizeof buf);
        if (n <= 0) break;
        strPending.append(buf, n);
        size_t nl;
        // Held until the end of this pass, so the lines of one chunk print together and are
        // flushed before another thread prints.
        std::lock_guard<std::mutex> lock(g_mutex);
        while ((nl = strPending.find('\n')) != std::string::npos) {
            PrintLine(*pLink, strPending.substr(0, nl), g_options);
            strPending.erase(0, nl + 1);
        }
        std::fflush(stdout);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("-- driver of I/O server '%s' disconnected\n", pLink->strServer.c_str());
    // Off the list before the delete and under the same lock, so the console thread cannot send
    // through a freed Link.
    std::erase(g_links, pLink);
    delete pLink;
}

// Commands typed while it runs: "select PORT", "level MASK", "show MASK", "quit".
void ReadConsole(Options& opt)
{
    std::string strLine;
    while (std::getline(std::cin, strLine)) {
        std::istringstream in(strLine);
        std::string strVerb, strArg;
        in >> strVerb >> strArg;
        std::lock_guard<std::mutex> lock(g_mutex);
        // Ends the whole process from this thread, as main stays in its accept loop.
        if (strVerb == "quit") std::exit(0);
        if (strVerb == "select" && !strArg.empty()) {
            opt.strSelect = strArg;
            for (Link* p : g_links) {
                SendLine(*p, "SelectChannel\t" + strArg);
                p->bSelected = false; // sent again once the port shows it is open
            }
            std::printf("-- select %s: sent to %zu driver(s); the driver follows the port while it is open\n",
                        strArg.c_str(), g_links.size());
        } else if (strVerb == "level" && !strArg.empty()) {
            char* pszEnd = nullptr;
            // Base 0 lets the prefix choose: "0x1ff" is 511, "010" is octal 8.
            long nLevel = std::strtol(strArg.c_str(), &pszEnd, 0);
            // Trailing characters, as in "3x", are refused, and so are negative numbers, since -1
            // stands for sending no level.
            if (*pszEnd != '\0' || nLevel < 0) {
                std::printf("-- level takes a mask, a number such as 3 or 0x1ff, not '%s'\n", strArg.c_str());
            } else {
                opt.nLevel = nLevel;
                for (Link* p : g_links) SendLine(*p, "TraceLevel\t" + std::to_string(opt.nLevel));
                std::printf("-- level 0x%lx: sent to %zu driver(s), for %s\n", static_cast<unsigned long>(nLevel),
                            g_links.size(), (opt.strSelect.empty() ? std::string("no port yet (select one)") : "port " + opt.strSelect).c_str());
            }
        } else if (strVerb == "show" && !strArg.empty()) {
            opt.dwShow = std::strtoul(strArg.c_str(), nullptr, 0);
            std::printf("-- showing the lines of levels 0x%lx\n", opt.dwShow);
        } else if (!strVerb.empty()) {
            // Reached by an unknown verb and also by a known one without its argument; an empty
            // line prints nothing.
            std::printf("commands: select PORT | level MASK | show MASK | quit\n");
        }
        std::fflush(stdout);
    }
    // End of input (none attached): keep serving.
}

} // namespace

int main(int argc, char** argv)
{
    Options& opt = g_options;
    CLI::App app{"tracesrv: a trace server for the ADS driver.\n"
                 "Point the driver at it with [ADS] TraceServerAddress=HOST:PORT in Varnek.INI. Every line the\n"
                 "driver sends is printed with its level (hex) and port. Without a selected port the driver sends\n"
                 "its port-less lines (start-up, database scan, errors); select a port and a level mask to follow it.\n"
                 "While it runs, type: select PORT | level MASK | show MASK | quit"};
    app.add_option("--listen", opt.strListen, "local IPv4 address to listen on")->capture_default_str();
    app.add_option("--port", opt.wPort, "TCP port to listen on")->capture_default_str();
    app.add_option("--select", opt.strSelect, "port (channel) to follow: sends SelectChannel on connect");
    app.add_option("--level", opt.nLevel, "trace level mask of the selected port: sends TraceLevel on connect (e.g. 3 = errors and reads)");
    app.add_option("--show", opt.dwShow, "print only lines whose level shares a bit with this mask")->capture_default_str();
    app.add_flag("--colour,--color", opt.bColour, "colour lines by level (errors red, frames dim)");
    app.add_flag("--keepalive", opt.bKeepAlive, "also print the empty lines a driver sends every 2 s per port");
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;
    // Keeps escape sequences out of output that goes to a file or a pipe.
    opt.bColour = opt.bColour && plat::IsTerminal(stdout);

    plat::StartSockets();
    plat::UniqueSocket listener(plat::SocketListen(opt.strListen.c_str(), opt.wPort, 8));
    if (!listener) {
        std::fprintf(stderr, "tracesrv: cannot listen on %s:%u\n", opt.strListen.c_str(), opt.wPort);
        return 2;
    }
    std::printf("-- tracesrv listening on %s:%u\n", opt.strListen.c_str(), opt.wPort);
    std::fflush(stdout);
    std::thread console([] { ReadConsole(g_options); });
    // Detached because getline can block for as long as the server runs.
    console.detach();
    for (;;) {
        plat::SocketHandle s = plat::SocketAccept(listener.Get());
        if (s == plat::kNoSocket) break;
        auto* pLink = new Link{plat::UniqueSocket(s), {}};
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // Listed before its thread starts: a driver that left at once could otherwise be
            // erased and deleted first, and a dangling pointer added afterwards.
            g_links.push_back(pLink);
        }
        std::thread(ServeLink, pLink).detach();
    }
    return 0;
}

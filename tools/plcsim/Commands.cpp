// The simulator's command language: one command per line, from standard input or --exec.
#include "tools/plcsim/PlcSim.h"

#include <map>
#include <sstream>

namespace plcsim {
namespace {

// Carries out one line of text against the simulator. RunCommand takes the command word and then
// either queries or changes PlcSim directly, or fills in a Fault and hands it to AddFault.
// CommandLine is consumed from left to right, so each branch has to read its arguments in the
// order the help text gives them. The outcome is a bool plus strOut, which holds the answer or the
// reason for a failure and stays empty when there is nothing to say. Faults and counts live in
// PlcSim; nothing is kept here between commands.
const char kHelp[] =
    "commands (numbers decimal or 0x hex; COUNT: how many matching requests, -1 until clear):\n"
    "  status                          listen port, Net Id, runtimes, connections, request counts\n"
    "  get PORT PATH                   value of a variable (MAIN.Motor.Speed, MAIN.Grid[1,-2])\n"
    "  set PORT PATH VALUE             set it (42, -1.5, TRUE, 'text'); answers with the new value\n"
    "  list                            every variable with its type and value\n"
    "  bump PORT [FILE]                add 1 to the symbol version, first switching to FILE's program\n"
    "  delay MS [COUNT]                delay answers (COUNT default -1)\n"
    "  drop [COUNT]                    do not answer\n"
    "  close [COUNT]                   close the connection instead of answering\n"
    "  unrelated invoke|source|flags|lengths [COUNT]  send a copy of the answer with another\n"
    "                                  invoke id, source port, state flags or AMS/TCP length before it\n"
    "  short [LENGTH] [COUNT]          send an AMS/TCP header with LENGTH (default 10) before the answer\n"
    "  trickle BYTES PAUSE_MS [COUNT]  send answers in pieces\n"
    "  error CODE [COUNT]              answer with ADS error CODE\n"
    "  lie [LENGTH] [COUNT]            the answer's headers claim LENGTH data bytes (default 0x6400000)\n"
    "  junk [BYTES] [COUNT]            send an AMS/TCP frame of BYTES (default 48) of noise before the answer\n"
    "  closeafter [COUNT]              answer, then close the connection\n"
    "  failitem ITEM CODE [COUNT]      answer item ITEM (from 0) of sum reads with error CODE\n"
    "  chatter EVERY_MS [FRAMES] [COUNT]  instead of the answer, FRAMES (default 200) copies of it\n"
    "                                  with another invoke id, one every EVERY_MS\n"
    "  refuse accept|close|listen      accept / close new connections at once / stop listening\n"
    "  disconnect                      close every open connection\n"
    "  clear                           remove every fault\n"
    "  reset-counts                    set the request counts to 0\n"
    "  quit                            stop the simulator (program only)\n"
    "fault commands take filters: port=AMSPORT cmd=COMMAND group=INDEXGROUP\n";

// Base 0 lets the prefix choose the base, so 0x10 gives 16 and 10 gives 10. The whole word must be
// used up: for "12ab" stoll stops after two characters, and the size comparison turns that into a
// failure.
bool ParseNumber(const std::string& str, int64_t& n)
{
    try {
        size_t nUsed = 0;
        n = std::stoll(str, &nUsed, 0);
        return nUsed == str.size();
    } catch (...) {
        // stoll throws both for a word that does not start with a number and for one too large for
        // 64 bits; to the callers either is simply not a number.
        return false;
    }
}

class CommandLine {
public:
    explicit CommandLine(const std::string& strLine) : m_in(strLine) {}

    bool Word(std::string& str) { return static_cast<bool>(m_in >> str); }
    bool Number(int64_t& n)
    {
        std::string str;
        return Word(str) && ParseNumber(str, n);
    }
    // Takes everything left on the line after leading blanks, inner spaces included, so a quoted
    // text or a file name with spaces arrives whole. Empty when nothing is left.
    std::string Rest()
    {
        std::string str;
        std::getline(m_in >> std::ws, str);
        return str;
    }
    // Optional positional numbers, then key=value filters, then nothing else.
    bool Tail(std::vector<int64_t*> optionals, RequestMatch& match)
    {
        // Numbers fill the optionals from the left, and those not given keep the value the caller
        // put there, so defaults must be set before the call. With {&nA, &nCount}, "12 3 port=851"
        // sets nA to 12, nCount to 3 and the port filter to 851.
        std::string str;
        size_t nNext = 0;
        while (Word(str)) {
            size_t nEq = str.find('=');
            int64_t n = 0;
            if (nEq == std::string::npos) {
                // The slot check comes first, so a surplus number fails instead of being stored
                // past the end of optionals.
                if (nNext >= optionals.size() || !ParseNumber(str, n))
                    return false;
                *optionals[nNext++] = n;
                continue;
            }
            std::string strKey = str.substr(0, nEq);
            if (!ParseNumber(str.substr(nEq + 1), n) || n < 0)
                return false;
            if (strKey == "port")
                match.wAmsPort = static_cast<uint16_t>(n);
            else if (strKey == "cmd")
                match.wCommand = static_cast<uint16_t>(n);
            else if (strKey == "group")
                match.dwIndexGroup = static_cast<uint32_t>(n);
            else
                return false;
        }
        return true;
    }

private:
    std::istringstream m_in;
};

std::string Status(const PlcSim& sim)
{
    std::ostringstream out;
    out << "listening on port " << sim.Port() << ", Net Id " << sim.NetId() << "\n";
    // The int cast makes the version print as a number; a byte-sized value would come out as a
    // character.
    for (uint16_t wAmsPort : sim.AmsPorts())
        out << "runtime " << wAmsPort << ": symbol version " << int(sim.SymbolVersion(wAmsPort))
            << "\n";
    out << "connections: " << sim.OpenConnections() << " open, " << sim.AcceptedConnections()
        << " accepted\n";
    // Each count asks for one command number and leaves the other fields open. The sum reads are
    // command 9 narrowed to one index group, so they are part of the read-write figure and not an
    // addition to it.
    out << "requests: device info " << sim.RequestCount({{}, 1, {}}) << ", read "
        << sim.RequestCount({{}, 2, {}}) << ", write " << sim.RequestCount({{}, 3, {}})
        << ", read-write " << sim.RequestCount({{}, 9, {}}) << " (sum reads "
        << sim.RequestCount({{}, 9, 0xF080}) << ")\n";
    return out.str();
}

} // namespace

const char* PlcSim::CommandHelp() { return kHelp; }

// Returns true when the command was carried out; a blank line counts as that. On false strOut says
// why. "quit" is listed in the help but has no branch here, so a program that offers it must catch
// it before calling.
bool PlcSim::RunCommand(const std::string& strLine, std::string& strOut)
{
    CommandLine in(strLine);
    std::string strCommand;
    strOut.clear();
    if (!in.Word(strCommand))
        return true;
    // Sets the message and yields false, so a branch can leave with a single return.
    auto usage = [&] {
        strOut = "usage error; type help\n";
        return false;
    };
    int64_t nPort = 0;
    if (strCommand == "help") {
        strOut = kHelp;
        return true;
    }
    if (strCommand == "status") {
        strOut = Status(*this);
        return true;
    }
    if (strCommand == "get" || strCommand == "set") {
        std::string strPath;
        if (!in.Number(nPort) || !in.Word(strPath))
            return usage();
        if (strCommand == "get") {
            auto value = GetValueText(static_cast<uint16_t>(nPort), strPath);
            strOut = value ? *value + "\n" : "no elementary variable " + strPath + "\n";
            return value.has_value();
        }
        std::string strError;
        if (!SetValueText(static_cast<uint16_t>(nPort), strPath, in.Rest(), strError)) {
            strOut = strError + "\n";
            return false;
        }
        // The answer is read back from the simulator and does not echo the typed text, so it shows
        // what the variable now holds.
        strOut = strPath + " = " + GetValueText(static_cast<uint16_t>(nPort), strPath).value_or("?") + "\n";
        return true;
    }
    if (strCommand == "list") {
        strOut = ListVariables();
        return true;
    }
    if (strCommand == "bump") {
        if (!in.Number(nPort))
            return usage();
        std::string strFile = in.Rest(), strError;
        RuntimeConfig file;
        // The file is loaded before anything is changed, so one that cannot be loaded leaves the
        // runtime and its symbol version as they were.
        if (!strFile.empty() && !LoadDeclarationsFile(strFile, file, strError)) {
            strOut = strError + "\n";
            return false;
        }
        // Stays without a value when no FILE was named, which is how BumpSymbolVersion can tell a
        // plain bump from a change of program.
        std::optional<std::string> text;
        if (!strFile.empty())
            text = file.strDeclarations;
        if (!BumpSymbolVersion(static_cast<uint16_t>(nPort), text, strError, file.strSourceName)) {
            strOut = strError + "\n";
            return false;
        }
        strOut = "symbol version " + std::to_string(SymbolVersion(static_cast<uint16_t>(nPort))) + "\n";
        return true;
    }
    if (strCommand == "refuse") {
        static const std::map<std::string, RefuseMode> s_modes = {
            {"accept", RefuseMode::Accept}, {"close", RefuseMode::CloseAtOnce},
            {"listen", RefuseMode::NotListening}};
        std::string strMode;
        if (!in.Word(strMode) || !s_modes.count(strMode))
            return usage();
        SetRefuse(s_modes.at(strMode));
        return true;
    }
    if (strCommand == "disconnect" || strCommand == "clear" || strCommand == "reset-counts") {
        if (strCommand == "disconnect")
            CloseConnections();
        else if (strCommand == "clear")
            ClearFaults();
        else
            ResetCounts();
        return true;
    }

    // Command words that are fault kinds themselves. The kinds in s_unrelated are named by a
    // second word, after "unrelated", and so need their own table.
    static const std::map<std::string, FaultKind> s_kinds = {
        {"delay", FaultKind::Delay}, {"drop", FaultKind::Drop}, {"close", FaultKind::Close},
        {"short", FaultKind::ShortHeader}, {"trickle", FaultKind::Trickle},
        {"error", FaultKind::Error}, {"failitem", FaultKind::FailSumItem},
        {"lie", FaultKind::LyingLength}, {"chatter", FaultKind::Chatter}, {"junk", FaultKind::Junk},
        {"closeafter", FaultKind::CloseAfterAnswer}};
    static const std::map<std::string, FaultKind> s_unrelated = {
        {"invoke", FaultKind::OtherInvokeId}, {"source", FaultKind::OtherSource},
        {"flags", FaultKind::OtherFlags}, {"lengths", FaultKind::OtherLengths}};
    Fault fault;
    // A fault applies once unless COUNT says otherwise; only delay changes that default. nA and nB
    // hold a kind's own numbers until they are checked.
    int64_t nCount = 1, nA = 0, nB = 0;
    if (strCommand == "unrelated") {
        std::string strWhat;
        if (!in.Word(strWhat) || !s_unrelated.count(strWhat) || !in.Tail({&nCount}, fault.match))
            return usage();
        fault.eKind = s_unrelated.at(strWhat);
    } else if (s_kinds.count(strCommand)) {
        fault.eKind = s_kinds.at(strCommand);
        bool bOk = true;
        // Each case assigns its fields even when bOk is false; the check after the switch then
        // drops the whole fault.
        switch (fault.eKind) {
        case FaultKind::Delay:
            nCount = -1;
            bOk = in.Number(nA) && nA >= 0 && in.Tail({&nCount}, fault.match);
            fault.dwDelayMs = static_cast<uint32_t>(nA);
            break;
        case FaultKind::ShortHeader:
            // LENGTH stands before COUNT, so a COUNT can only be given together with a LENGTH:
            // "short 3" means length 3, once.
            nA = 10;
            bOk = in.Tail({&nA, &nCount}, fault.match) && nA >= 0 && nA < 32;
            fault.dwHeaderLength = static_cast<uint32_t>(nA);
            break;
        case FaultKind::LyingLength:
            nA = 0x6400000;
            // The upper limit is what the 32-bit field can hold, so the cast below loses nothing.
            bOk = in.Tail({&nA, &nCount}, fault.match) && nA >= 0 && nA <= UINT32_MAX;
            fault.dwDataLength = static_cast<uint32_t>(nA);
            break;
        case FaultKind::Junk:
            nA = 48;
            bOk = in.Tail({&nA, &nCount}, fault.match) && nA >= 0 && nA <= 65536;
            fault.nJunkBytes = static_cast<uint32_t>(nA);
            break;
        case FaultKind::Trickle:
            // A piece must have at least one byte, or sending in pieces would make no progress; a
            // pause of 0 is allowed.
            bOk = in.Number(nA) && in.Number(nB) && nA > 0 && nB >= 0 && in.Tail({&nCount}, fault.match);
            fault.nChunkBytes = static_cast<uint32_t>(nA);
            fault.dwChunkPauseMs = static_cast<uint32_t>(nB);
            break;
        case FaultKind::Error:
            bOk = in.Number(nA) && in.Tail({&nCount}, fault.match);
            fault.dwError = static_cast<uint32_t>(nA);
            break;
        case FaultKind::Chatter:
            // EVERY_MS is required, FRAMES is not: "chatter 50" means 200 frames, once, and
            // "chatter 50 10 2" means 10 frames for each of two requests.
            nB = 200;
            bOk = in.Number(nA) && nA >= 0 && in.Tail({&nB, &nCount}, fault.match) && nB > 0;
            fault.dwChatterEveryMs = static_cast<uint32_t>(nA);
            fault.nChatterFrames = static_cast<uint32_t>(nB);
            break;
        case FaultKind::FailSumItem:
            bOk = in.Number(nA) && in.Number(nB) && nA >= 0 && in.Tail({&nCount}, fault.match);
            fault.nItem = static_cast<uint32_t>(nA);
            fault.dwError = static_cast<uint32_t>(nB);
            break;
        // Drop, close and closeafter have no numbers of their own, only COUNT and filters.
        default:
            bOk = in.Tail({&nCount}, fault.match);
        }
        if (!bOk)
            return usage();
    } else {
        strOut = "unknown command " + strCommand + "; type help\n";
        return false;
    }
    // Checked once for all kinds: -1 means until clear, and 0 or anything lower than -1 has no
    // meaning. AddFault is reached only after this, so a mistyped command adds no fault.
    if (nCount == 0 || nCount < -1)
        return usage();
    fault.nCount = static_cast<int>(nCount);
    AddFault(fault);
    return true;
}

} // namespace plcsim

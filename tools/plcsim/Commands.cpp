// The simulator's command language: one command per line, from standard input or --exec. Each
// command is a row of the table below (name, arguments, one line of help, handler); `help` prints
// the table.
#include "tools/plcsim/PlcSim.h"

#include <map>
#include <sstream>

namespace plcsim {
namespace {

// Base 0 lets the prefix choose: "0x10" gives 16, "16" gives 16, and a leading 0 means octal, so
// "010" gives 8. Text without digits and values outside 64 bits make stoll throw, which becomes
// false here. "12ab" is refused because only two of its four characters were used, but n has been
// set to 12 by then, so callers must not use n after a false.
bool ParseNumber(const std::string& str, int64_t& n)
{
    try {
        size_t nUsed = 0;
        n = std::stoll(str, &nUsed, 0);
        return nUsed == str.size();
    } catch (...) {
        return false;
    }
}

// A cursor over the words of one command line. Each read consumes its word, also when the word
// turns out to be wrong, so a handler must read its arguments in the order the table names them
// and give up at the first failure.
class CommandLine {
public:
    explicit CommandLine(const std::string& strLine) : m_in(strLine) {}

    bool Word(std::string& str) { return static_cast<bool>(m_in >> str); }
    bool Number(int64_t& n)
    {
        std::string str;
        return Word(str) && ParseNumber(str, n);
    }
    bool Port(uint16_t& wPort)
    {
        int64_t n = 0;
        // The range is tested on the 64-bit value, before the cast: 65536 would otherwise wrap to
        // port 0. wPort stays untouched on failure.
        if (!Number(n) || n < 0 || n > 65535)
            return false;
        wPort = static_cast<uint16_t>(n);
        return true;
    }
    std::string Rest()
    {
        // Skips the blanks before the remainder but keeps those inside it, so a quoted text or a
        // file name with spaces arrives in one piece. The result is empty when nothing is left.
        std::string str;
        std::getline(m_in >> std::ws, str);
        return str;
    }
    // Optional positional numbers, then key=value filters, then nothing else.
    bool Tail(std::vector<int64_t*> optionals, RequestMatch& match)
    {
        // A word with '=' is a filter, any other must be a number and fills the next optional, so
        // the two kinds may be mixed. An optional that gets no word keeps the default its caller
        // stored there. For "delay 50 3 port=851" the handler has taken 50, then 3 becomes the
        // count and 851 the port filter. A number too many fails the whole command.
        std::string str;
        size_t nNext = 0;
        while (Word(str)) {
            int64_t n = 0;
            if (str.find('=') == std::string::npos) {
                if (nNext >= optionals.size() || !ParseNumber(str, n))
                    return false;
                *optionals[nNext++] = n;
            } else if (!Filter(str, match)) {
                return false;
            }
        }
        return true;
    }
    // One key=value filter of a fault: port=AMSPORT cmd=COMMAND group=INDEXGROUP.
    static bool Filter(const std::string& str, RequestMatch& match)
    {
        size_t nEq = str.find('=');
        std::string strKey = str.substr(0, nEq);
        int64_t n = 0;
        // The test for npos must come first: npos + 1 wraps to 0, and substr would then hand the
        // whole word to ParseNumber.
        if (nEq == std::string::npos || !ParseNumber(str.substr(nEq + 1), n) || n < 0)
            return false;
        if (strKey == "port")
            match.wAmsPort = static_cast<uint16_t>(n);
        else if (strKey == "cmd")
            match.wCommand = static_cast<uint16_t>(n);
        else if (strKey == "group")
            match.dwIndexGroup = static_cast<uint32_t>(n);
        else
            return false;
        return true;
    }

private:
    std::istringstream m_in;
};

using Handler = bool (*)(PlcSim& sim, CommandLine& in, std::string& strOut);

// One row of the command table. The name is matched exactly, letter case included, and the
// argument text serves both the help list and the usage message.
struct Command {
    const char* pszName;
    const char* pszArgs;
    const char* pszHelp;   // one line; a '\n' continues it under the help column
    // Returns false for failure. Text left in strOut then explains it; with strOut empty,
    // RunCommand answers with the usage line built from this row.
    Handler handler;
};

// A fault as a command gives it: its count (-1 until clear) must be positive or -1.
bool AddCountedFault(PlcSim& sim, Fault fault, int64_t nCount)
{
    // Nothing is added for a bad count, and no text is set, so "drop 0" ends as "usage: drop
    // [COUNT]".
    if (nCount == 0 || nCount < -1)
        return false;
    fault.nCount = static_cast<int>(nCount);
    sim.AddFault(fault);
    return true;
}

// A fault without arguments of its own: [COUNT] and filters.
template <FaultKind eKind>
bool PlainFault(PlcSim& sim, CommandLine& in, std::string&)
{
    // The kind is a template argument because a Handler is a plain function pointer and cannot
    // carry data; each kind thus becomes a function of its own that fits the table.
    Fault fault;
    fault.eKind = eKind;
    int64_t nCount = 1;
    return in.Tail({&nCount}, fault.match) && AddCountedFault(sim, fault, nCount);
}

bool ShowHelp(PlcSim&, CommandLine&, std::string& strOut)
{
    strOut = PlcSim::CommandHelp();
    return true;
}

bool ShowStatus(PlcSim& sim, CommandLine&, std::string& strOut)
{
    std::ostringstream out;
    out << "listening on port " << sim.Port() << ", Net Id " << sim.NetId() << "\n";
    // The int cast makes the version print as a number even where its type is a byte, which a
    // stream would write as a character.
    for (uint16_t wAmsPort : sim.AmsPorts())
        out << "runtime " << wAmsPort << ": symbol version " << int(sim.SymbolVersion(wAmsPort))
            << ", online changes " << sim.OnlineChanges(wAmsPort) << ", handles "
            << sim.OpenHandles(wAmsPort) << "\n";
    out << "connections: " << sim.OpenConnections() << " open, " << sim.AcceptedConnections()
        << " accepted\n";
    // The braces fill a RequestMatch: AMS port, command, index group, with {} leaving a field
    // open. The sum counts use command 9 too, so they are part of the read-write count: three sum
    // commands and two other read-writes show as read-write 5.
    out << "requests: device info " << sim.RequestCount({{}, 1, {}}) << ", read "
        << sim.RequestCount({{}, 2, {}}) << ", write " << sim.RequestCount({{}, 3, {}})
        << ", read-write " << sim.RequestCount({{}, 9, {}}) << " (sum reads "
        << sim.RequestCount({{}, 9, 0xF080}) << ", sum writes " << sim.RequestCount({{}, 9, 0xF081})
        << ", sum read-writes " << sim.RequestCount({{}, 9, 0xF082}) << ")\n";
    if (size_t nPending = sim.PendingChanges())
        out << "program changes waiting for their request: " << nPending << "\n";
    strOut = out.str();
    return true;
}

bool GetValue(PlcSim& sim, CommandLine& in, std::string& strOut)
{
    uint16_t wPort = 0;
    std::string strPath;
    if (!in.Port(wPort) || !in.Word(strPath))
        return false;
    // An empty optional means the path names no elementary variable; the handler then fails with
    // its own text, so no usage line appears.
    auto value = sim.GetValueText(wPort, strPath);
    strOut = value ? *value + "\n" : "no elementary variable " + strPath + "\n";
    return value.has_value();
}

bool SetValue(PlcSim& sim, CommandLine& in, std::string& strOut)
{
    uint16_t wPort = 0;
    std::string strPath, strError;
    if (!in.Port(wPort) || !in.Word(strPath))
        return false;
    // The value is the rest of the line, not one word, so that a text with blanks is passed on
    // whole.
    if (!sim.SetValueText(wPort, strPath, in.Rest(), strError)) {
        strOut = strError + "\n";
        return false;
    }
    // Reads the variable back instead of echoing the input, so the answer shows what the simulator
    // now holds.
    strOut = strPath + " = " + sim.GetValueText(wPort, strPath).value_or("?") + "\n";
    return true;
}

bool ListAll(PlcSim& sim, CommandLine&, std::string& strOut)
{
    strOut = sim.ListVariables();
    return true;
}

bool Bump(PlcSim& sim, CommandLine& in, std::string& strOut)
{
    uint16_t wPort = 0;
    if (!in.Port(wPort))
        return false;
    // The file name is the rest of the line and may contain blanks, unlike in ParseChange, which
    // splits its arguments into words.
    std::string strFile = in.Rest(), strError;
    RuntimeConfig file;
    if (!strFile.empty() && !LoadDeclarationsFile(strFile, file, strError)) {
        strOut = strError + "\n";
        return false;
    }
    // Stays empty when no file was named, which is different from a file whose declarations are an
    // empty string.
    std::optional<std::string> text;
    if (!strFile.empty())
        text = file.strDeclarations;
    if (!sim.BumpSymbolVersion(wPort, text, strError, file.strSourceName)) {
        strOut = strError + "\n";
        return false;
    }
    strOut = "symbol version " + std::to_string(sim.SymbolVersion(wPort)) + "\n";
    return true;
}

// PORT [FILE] [version=N]: a program change as the commands online, download, restart and after
// give it.
bool ParseChange(ChangeKind eKind, CommandLine& in, uint16_t& wPort, ProgramChange& change,
                 std::string& strOut)
{
    // Shared by ChangeNow and ChangeAfter. On false, strOut holds the loader's error if the file
    // was at fault and is otherwise left alone, so that the usage line follows.
    if (!in.Port(wPort))
        return false;
    change.eKind = eKind;
    std::string strWord;
    while (in.Word(strWord)) {
        int64_t nVersion = 0;
        // rfind with position 0 tests for a prefix, and 8 is the length of "version=". Only a
        // restart may name a version, and it must fit a byte: "version=0x10" gives 16,
        // "version=256" is refused.
        if (strWord.rfind("version=", 0) == 0) {
            if (change.eKind != ChangeKind::Restart || !ParseNumber(strWord.substr(8), nVersion) ||
                nVersion < 0 || nVersion > 255)
                return false;
            change.byVersion = static_cast<uint8_t>(nVersion);
        } else if (!change.declarations) {
            // The file is loaded while the command is parsed, so for "after" a bad file is
            // reported at once and not when the change comes due. The change carries the
            // declarations themselves.
            RuntimeConfig file;
            std::string strError;
            if (!LoadDeclarationsFile(strWord, file, strError)) {
                strOut = strError + "\n";
                return false;
            }
            change.declarations = file.strDeclarations;
            change.strSourceName = file.strSourceName;
        } else {
            // The optional is already set, so this is a second file name.
            return false;
        }
    }
    return true;
}

std::string RuntimeState(PlcSim& sim, uint16_t wPort)
{
    return "symbol version " + std::to_string(sim.SymbolVersion(wPort)) + ", online changes " +
           std::to_string(sim.OnlineChanges(wPort)) + "\n";
}

// online|download|restart PORT [FILE] [version=N]
template <ChangeKind eKind>
bool ChangeNow(PlcSim& sim, CommandLine& in, std::string& strOut)
{
    // The kind comes from the table row, as with PlainFault. The answer is taken after the change,
    // so it shows the new version and counter.
    uint16_t wPort = 0;
    ProgramChange change;
    std::string strError;
    if (!ParseChange(eKind, in, wPort, change, strOut))
        return false;
    if (!sim.ChangeProgram(wPort, change, strError)) {
        strOut = strError + "\n";
        return false;
    }
    strOut = RuntimeState(sim, wPort);
    return true;
}

// after COUNT [filters] online|download|restart PORT [FILE] [version=N]
bool ChangeAfter(PlcSim& sim, CommandLine& in, std::string& strOut)
{
    static const std::map<std::string, ChangeKind> s_kinds = {
        {"online", ChangeKind::OnlineChange}, {"download", ChangeKind::Download},
        {"restart", ChangeKind::Restart}};
    int64_t nCount = 0;
    RequestMatch match;
    std::string strWord, strError;
    if (!in.Number(nCount) || nCount <= 0)
        return false;
    // The loop stops at the first word without '=', which stays in strWord as the kind of change.
    // In "after 3 cmd=9 restart 851 version=7" the filter is cmd=9, strWord ends as "restart", and
    // ParseChange reads the port and the version. If the line ends early, strWord is empty or
    // still the last filter, and neither is a known kind.
    while (in.Word(strWord) && strWord.find('=') != std::string::npos)
        if (!CommandLine::Filter(strWord, match))
            return false;
    uint16_t wPort = 0;
    ProgramChange change;
    // count must be asked before at, which throws for an unknown word.
    if (!s_kinds.count(strWord) || !ParseChange(s_kinds.at(strWord), in, wPort, change, strOut))
        return false;
    if (!sim.ChangeProgramAfter(match, static_cast<uint64_t>(nCount), wPort, change, strError)) {
        strOut = strError + "\n";
        return false;
    }
    // Success gives no text, since the change is still to come; status counts it among the waiting
    // ones.
    return true;
}

bool Delay(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::Delay;
    // The count defaults to -1 here, so a delay lasts until clear, while the other fault commands
    // default to one request.
    int64_t nMs = 0, nCount = -1;
    if (!in.Number(nMs) || nMs < 0 || !in.Tail({&nCount}, fault.match))
        return false;
    fault.dwDelayMs = static_cast<uint32_t>(nMs);
    return AddCountedFault(sim, fault, nCount);
}

bool Unrelated(PlcSim& sim, CommandLine& in, std::string&)
{
    static const std::map<std::string, FaultKind> s_kinds = {
        {"invoke", FaultKind::OtherInvokeId}, {"source", FaultKind::OtherSource},
        {"flags", FaultKind::OtherFlags}, {"lengths", FaultKind::OtherLengths}};
    Fault fault;
    std::string strWhat;
    int64_t nCount = 1;
    // The word is looked up before the rest is parsed, so at() below cannot throw.
    if (!in.Word(strWhat) || !s_kinds.count(strWhat) || !in.Tail({&nCount}, fault.match))
        return false;
    fault.eKind = s_kinds.at(strWhat);
    return AddCountedFault(sim, fault, nCount);
}

bool ShortHeader(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::ShortHeader;
    // The optionals are filled in order, so a count can only be given after a length: "short 3"
    // means length 3 once, "short 10 3" means length 10 three times. The length is checked after
    // Tail because Tail may replace the default.
    int64_t nLength = 10, nCount = 1;
    if (!in.Tail({&nLength, &nCount}, fault.match) || nLength < 0 || nLength >= 32)
        return false;
    fault.dwHeaderLength = static_cast<uint32_t>(nLength);
    return AddCountedFault(sim, fault, nCount);
}

bool Trickle(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::Trickle;
    int64_t nBytes = 0, nPause = 0, nCount = 1;
    // A piece needs at least one byte, or the answer would never get out; a pause of 0 is allowed.
    if (!in.Number(nBytes) || !in.Number(nPause) || nBytes <= 0 || nPause < 0 ||
        !in.Tail({&nCount}, fault.match))
        return false;
    fault.nChunkBytes = static_cast<uint32_t>(nBytes);
    fault.dwChunkPauseMs = static_cast<uint32_t>(nPause);
    return AddCountedFault(sim, fault, nCount);
}

bool AnswerError(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::Error;
    int64_t nCode = 0, nCount = 1;
    // The code is required and may be written either way: 0x745 and 1861 are the same.
    if (!in.Number(nCode) || !in.Tail({&nCount}, fault.match))
        return false;
    fault.dwError = static_cast<uint32_t>(nCode);
    return AddCountedFault(sim, fault, nCount);
}

bool Lie(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::LyingLength;
    // The default is 100 MiB (0x64 times 0x100000). The upper bound is tested before the cast to
    // 32 bits, so a larger length is refused and not wrapped.
    int64_t nLength = 0x6400000, nCount = 1;
    if (!in.Tail({&nLength, &nCount}, fault.match) || nLength < 0 || nLength > UINT32_MAX)
        return false;
    fault.dwDataLength = static_cast<uint32_t>(nLength);
    return AddCountedFault(sim, fault, nCount);
}

bool Junk(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::Junk;
    // Both have defaults, and the size comes first: "junk 100 2" is 100 bytes for two requests. A
    // size of 0 is accepted, and 65536 is the largest.
    int64_t nBytes = 48, nCount = 1;
    if (!in.Tail({&nBytes, &nCount}, fault.match) || nBytes < 0 || nBytes > 65536)
        return false;
    fault.nJunkBytes = static_cast<uint32_t>(nBytes);
    return AddCountedFault(sim, fault, nCount);
}

bool FailItem(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::FailSumItem;
    // Item and code have no defaults. Items count from 0, so "failitem 2 0x745" fails the third
    // item of the next matching sum command.
    int64_t nItem = 0, nCode = 0, nCount = 1;
    if (!in.Number(nItem) || !in.Number(nCode) || nItem < 0 || !in.Tail({&nCount}, fault.match))
        return false;
    fault.nItem = static_cast<uint32_t>(nItem);
    fault.dwError = static_cast<uint32_t>(nCode);
    return AddCountedFault(sim, fault, nCount);
}

bool FailGroup(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::FailSumGroup;
    // GROUP selects items inside a sum command, while a group= filter selects the request by its
    // own index group. Both can be used together: "failgroup 0xF008 0x745 1 group=0xF080" touches
    // one sum read only.
    int64_t nGroup = 0, nCode = 0, nCount = 1;
    if (!in.Number(nGroup) || !in.Number(nCode) || nGroup < 0 || nGroup > UINT32_MAX ||
        !in.Tail({&nCount}, fault.match))
        return false;
    fault.dwItemGroup = static_cast<uint32_t>(nGroup);
    fault.dwError = static_cast<uint32_t>(nCode);
    return AddCountedFault(sim, fault, nCount);
}

bool Chatter(PlcSim& sim, CommandLine& in, std::string&)
{
    Fault fault;
    fault.eKind = FaultKind::Chatter;
    // FRAMES comes before COUNT, and its check stands after Tail, which may replace the default.
    // "chatter 50 20" sends 20 copies 50 ms apart, so it goes on for about a second.
    int64_t nEvery = 0, nFrames = 200, nCount = 1;
    if (!in.Number(nEvery) || nEvery < 0 || !in.Tail({&nFrames, &nCount}, fault.match) || nFrames <= 0)
        return false;
    fault.dwChatterEveryMs = static_cast<uint32_t>(nEvery);
    fault.nChatterFrames = static_cast<uint32_t>(nFrames);
    return AddCountedFault(sim, fault, nCount);
}

bool Refuse(PlcSim& sim, CommandLine& in, std::string&)
{
    static const std::map<std::string, RefuseMode> s_modes = {
        {"accept", RefuseMode::Accept}, {"close", RefuseMode::CloseAtOnce},
        {"listen", RefuseMode::NotListening}};
    std::string strMode;
    if (!in.Word(strMode) || !s_modes.count(strMode))
        return false;
    // This sets a mode of the simulator and adds no fault, so it takes neither a count nor
    // filters.
    sim.SetRefuse(s_modes.at(strMode));
    return true;
}

bool Disconnect(PlcSim& sim, CommandLine&, std::string&)
{
    sim.CloseConnections();
    return true;
}

bool Clear(PlcSim& sim, CommandLine&, std::string&)
{
    sim.ClearFaults();
    return true;
}

bool ResetCounts(PlcSim& sim, CommandLine&, std::string&)
{
    sim.ResetCounts();
    return true;
}

bool QuitHere(PlcSim&, CommandLine&, std::string& strOut)
{
    // The row exists so that help lists quit. Returning false with a text set keeps RunCommand
    // from adding a usage line.
    strOut = "quit stops the plcsim program; here it does nothing\n";
    return false;
}

// help prints the rows in this order, and RunCommand takes the first row whose name matches. A new
// command needs a handler and a row; its argument text must agree with what the handler reads,
// because nothing checks one against the other.
const Command kCommands[] = {
    {"help", "", "this list", ShowHelp},
    {"status", "", "listen port, Net Id, runtimes, connections, request counts", ShowStatus},
    {"get", "PORT PATH", "value of a variable (MAIN.Motor.Speed, MAIN.Grid[1,-2])", GetValue},
    {"set", "PORT PATH VALUE", "set it (42, -1.5, TRUE, 'text'); answers with the new value", SetValue},
    {"list", "", "every variable with its type and value", ListAll},
    {"bump", "PORT [FILE]", "add 1 to the symbol version, first switching to FILE's program", Bump},
    {"online", "PORT [FILE]",
     "online change to FILE's program: version kept, variables move, handles follow,\nOnlineChangeCnt + 1",
     ChangeNow<ChangeKind::OnlineChange>},
    {"download", "PORT [FILE]", "download (as bump): version + 1, every handle invalid, new AppTimestamp",
     ChangeNow<ChangeKind::Download>},
    {"restart", "PORT [FILE] [version=N]",
     "restart with FILE's program and symbol version N (default: kept):\nhandles forgotten, new AppTimestamp, connections closed",
     ChangeNow<ChangeKind::Restart>},
    {"after", "COUNT [FILTERS] CHANGE",
     "make CHANGE (online|download|restart ... as above) right after the\nCOUNT-th request that FILTERS match has been answered",
     ChangeAfter},
    {"delay", "MS [COUNT]", "delay answers (COUNT default -1)", Delay},
    {"drop", "[COUNT]", "do not answer", PlainFault<FaultKind::Drop>},
    {"close", "[COUNT]", "close the connection instead of answering", PlainFault<FaultKind::Close>},
    {"unrelated", "invoke|source|flags|lengths [COUNT]",
     "send a copy of the answer with another\ninvoke id, source port, state flags or AMS/TCP length before it",
     Unrelated},
    {"short", "[LENGTH] [COUNT]", "send an AMS/TCP header with LENGTH (default 10) before the answer",
     ShortHeader},
    {"trickle", "BYTES PAUSE_MS [COUNT]", "send answers in pieces", Trickle},
    {"error", "CODE [COUNT]", "answer with ADS error CODE", AnswerError},
    {"lie", "[LENGTH] [COUNT]", "the answer's headers claim LENGTH data bytes (default 0x6400000)", Lie},
    {"junk", "[BYTES] [COUNT]", "send an AMS/TCP frame of BYTES (default 48) of noise before the answer",
     Junk},
    {"closeafter", "[COUNT]", "answer, then close the connection", PlainFault<FaultKind::CloseAfterAnswer>},
    {"failitem", "ITEM CODE [COUNT]", "answer item ITEM (from 0) of sum commands with error CODE", FailItem},
    {"failgroup", "GROUP CODE [COUNT]",
     "answer the items of index group GROUP of sum commands with error CODE\n(failgroup 0xF008 0x745: the symbol-version item of a guarded sum read)",
     FailGroup},
    {"chatter", "EVERY_MS [FRAMES] [COUNT]",
     "instead of the answer, FRAMES (default 200) copies of it\nwith another invoke id, one every EVERY_MS",
     Chatter},
    {"refuse", "accept|close|listen", "accept / close new connections at once / stop listening", Refuse},
    {"disconnect", "", "close every open connection", Disconnect},
    {"clear", "", "remove every fault and every change waiting for its request", Clear},
    {"reset-counts", "", "set the request counts to 0", ResetCounts},
    {"quit", "", "stop the simulator (program only)", QuitHere},
};

constexpr size_t kHelpColumn = 34;

std::string BuildHelp()
{
    std::string str = "commands (numbers decimal or 0x hex; COUNT: how many matching requests, -1 until clear):\n";
    for (const Command& c : kCommands) {
        std::string strHead = std::string("  ") + c.pszName + (*c.pszArgs ? " " : "") + c.pszArgs;
        // Pads the head to the help column: "  get PORT PATH" has 15 characters and gets 19
        // blanks. A head that reaches the column or passes it, such as that of unrelated, gets two
        // blanks so that the texts do not run together.
        strHead += strHead.size() < kHelpColumn ? std::string(kHelpColumn - strHead.size(), ' ') : "  ";
        std::string strHelp = c.pszHelp;
        // Indents each continuation line. The search goes on at n + 1, inside the blanks just
        // inserted, so it finds the next line break and not the same one again.
        for (size_t n = strHelp.find('\n'); n != std::string::npos; n = strHelp.find('\n', n + 1))
            strHelp.insert(n + 1, kHelpColumn, ' ');
        str += strHead + strHelp + "\n";
    }
    return str + "fault commands and after take filters: port=AMSPORT cmd=COMMAND group=INDEXGROUP\n";
}

} // namespace

const char* PlcSim::CommandHelp()
{
    // Built once, on the first call. Being static, the string outlives the call, which keeps the
    // returned pointer valid.
    static const std::string s_strHelp = BuildHelp();
    return s_strHelp.c_str();
}

bool PlcSim::RunCommand(const std::string& strLine, std::string& strOut)
{
    CommandLine in(strLine);
    std::string strCommand;
    // Must be cleared before the handler runs: an empty strOut after a failure is what asks for
    // the usage line, and old text from the caller would suppress it.
    strOut.clear();
    // A blank line is no error: it returns true with no output.
    if (!in.Word(strCommand))
        return true;
    for (const Command& c : kCommands) {
        if (strCommand != c.pszName)
            continue;
        if (c.handler(*this, in, strOut))
            return true;
        // The handler failed without giving a reason, which means its arguments were wrong. A
        // reason it did give, such as a loader's error, is kept.
        if (strOut.empty())
            strOut = std::string("usage: ") + c.pszName + " " + c.pszArgs + "\n";
        return false;
    }
    strOut = "unknown command " + strCommand + "; type help\n";
    return false;
}

} // namespace plcsim

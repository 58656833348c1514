// plcsim: a PLC runtime simulator, the server side of AMS/TCP and ADS, for tests and the demo.
//
// One PlcSim is one AMS router: one listening TCP socket, one AMS Net Id, and one or more
// runtimes, each an AMS port with its own program read from IEC 61131-3 declarations:
//
//     TYPE ST_Motor : STRUCT  Speed : INT := 5;  Name : STRING(20) := 'M1';  END_STRUCT END_TYPE
//     PROGRAM MAIN VAR  Counter : UDINT;  Motor : ST_Motor;  Grid : ARRAY [0..1, -2..2] OF REAL;
//     END_VAR END_PROGRAM
//
// Variables of PROGRAM x are published as x.<name> (MAIN.Counter), those of a VAR_GLOBAL block as
// GVL.<name>; every variable lives in index group 0x4040 at its offset in the runtime's data area.
// A runtime answers read device info (1), read (2), write (3) and read-write (9): the symbol
// version (0xF008), upload information (0xF00F), the symbol and data-type tables (0xF00B,
// 0xF00E), the sum commands (read-write of 0xF080 sum read, 0xF081 sum write, 0xF082 sum
// read-write; more than 500 sub-commands are refused with 0x705 as a whole) and the data area
// (0x4040). A request for an AMS
// port that has no runtime is answered with ADS error 0x6 (target port not found), for another
// Net Id with 0x7 (target machine not found), as a router would: the error code in the AMS header
// and as the 4-byte result of the data.
//
// Threads: Start() runs an accept thread, a thread per connection and, when configured, the
// counter thread. Every public function may be called from any thread at any time while it runs;
// changes (values, faults, symbol version) apply from the next request on. Stop() (or the
// destructor) closes the listening socket and every connection and joins all threads.
//
// Sockets: plcsim uses its own small POSIX socket code, not the platform layer, so that socket
// faults a test sets on its own module (platform/SocketFaults.h) never hit the simulator's calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plcsim {

constexpr uint16_t kDefaultRouterPort = 48898;
constexpr uint32_t kDataAreaGroup = 0x4040;   // index group of the variables

// ADS result codes the simulator answers with.
enum : uint32_t {
    kErrTargetPortNotFound = 0x6,
    kErrTargetMachineNotFound = 0x7,
    kErrServiceNotSupported = 0x701,
    kErrInvalidIndexGroup = 0x702,
    kErrInvalidIndexOffset = 0x703,
    kErrInvalidSize = 0x705,
    kErrSymbolNotFound = 0x710,       // a name that does not resolve; a handle not given or released
    kErrSymbolVersionInvalid = 0x711, // a handle whose variable a program change removed
};

struct RuntimeConfig {
    uint16_t wAmsPort = 851;
    std::string strDeclarations;              // the program's text (not a file name)
    std::string strSourceName = "<text>";     // shown in parse errors: "<name>:<line>: ..."
    std::string strDeviceName = "Plc30 App";  // read device info; cut to 15 characters
    uint8_t byVersion = 3, byRevision = 1;
    uint16_t wBuild = 4024;
    // Publish TwinCAT_SystemInfoVarList._AppInfo (type PlcAppSystemInfo) as every PLC runtime does,
    // first in the data area: OnlineChangeCnt (online changes since the last download) and
    // AppTimestamp (DT, seconds since 1970: when the program was built). false: a PLC without it.
    bool bAppInfo = true;
    // The program's AppTimestamp is later than this: a new process of a PLC that ran another build
    // stamps its own later, as a build's compile time would be, even within the same second.
    uint32_t dwBuiltAfter = 0;
};

// Reads a declarations file into runtime.strDeclarations and names it runtime.strSourceName;
// false with strError when it cannot be read.
bool LoadDeclarationsFile(const std::string& strPath, RuntimeConfig& runtime, std::string& strError);

struct SimConfig {
    std::string strListenAddress = "127.0.0.1"; // IPv4
    uint16_t wListenPort = 0;                   // 0: any free port; ask PlcSim::Port()
    std::string strNetId = "5.1.2.3.1.1";       // the router's AMS Net Id, a.b.c.d.e.f
    std::vector<RuntimeConfig> runtimes;        // at least one; AMS ports distinct
    // Every runtime that has this variable (an integer type) adds 1 to it each period; 0: off.
    uint32_t dwCounterPeriodMs = 0;
    std::string strCounterSymbol = "MAIN.Counter";
};

// Which requests a fault applies to; an empty field matches anything.
struct RequestMatch {
    std::optional<uint16_t> wAmsPort;     // target AMS port of the request
    std::optional<uint16_t> wCommand;     // 1, 2, 3, 9
    std::optional<uint32_t> dwIndexGroup; // read, write, read-write only (device info: 0)
};

enum class FaultKind {
    Delay,          // wait dwDelayMs before the answer
    Drop,           // no answer at all
    Close,          // close the connection instead of answering
    OtherInvokeId,  // before the answer: a copy of it with invoke id + 1 (AND 0x7FFF)
    OtherSource,    // before the answer: a copy of it whose source AMS port is + 1
    OtherFlags,     // before the answer: a copy of it with state flags 0x0004
    OtherLengths,   // before the answer: a copy of it whose AMS/TCP length announces (and carries)
                    // 4 bytes more than 32 + its data length
    ShortHeader,    // before the answer: a lone 6-byte AMS/TCP header with length dwHeaderLength
    Trickle,        // the answer goes out in pieces of nChunkBytes with dwChunkPauseMs between
    Error,          // the answer carries only result dwError (and for read and read-write a
                    // length of 0)
    FailSumItem,    // in a sum command, item nItem (from 0) gets result dwError (and is not carried
                    // out); a sum read keeps its data area
    LyingLength,    // the answer's headers claim dwDataLength bytes of data; the real data follows
                    // (so the client finds either too few bytes or the start of a false header)
    Chatter,        // instead of the answer, a copy of it with invoke id + 1 every dwChatterEveryMs,
                    // nChatterFrames times (a router busy with other traffic that never answers)
    Junk,           // before the answer: an AMS/TCP frame of nJunkBytes bytes of noise (its AMS/TCP
                    // length and AMS data length right, the rest no answer to anything)
    CloseAfterAnswer, // the answer goes out whole, then the connection is closed
    FailSumGroup,   // in a sum command that holds items of index group dwItemGroup, each of them
                    // gets result dwError (0xF008: the symbol-version item a guard adds); only such
                    // sum commands count down
};

struct Fault {
    FaultKind eKind = FaultKind::Drop;
    RequestMatch match;
    int nCount = 1;                 // matching requests it applies to; -1: until ClearFaults()
    uint32_t dwDelayMs = 0;         // Delay
    uint32_t dwHeaderLength = 10;   // ShortHeader: below 32
    uint32_t nChunkBytes = 1;       // Trickle
    uint32_t dwChunkPauseMs = 1;    // Trickle
    uint32_t nItem = 0;             // FailSumItem
    uint32_t dwError = 0x710;       // Error, FailSumItem (0x710: symbol not found)
    uint32_t dwDataLength = 0x6400000; // LyingLength
    uint32_t dwChatterEveryMs = 300;   // Chatter
    uint32_t nChatterFrames = 200;     // Chatter
    uint32_t nJunkBytes = 48;       // Junk
    uint32_t dwItemGroup = 0xF008;  // FailSumGroup
};

// The kinds of program change a PLC knows. Every kind may load other declarations (or the same
// program again); variables of the same name and type keep their values across it, the others
// take their initial values.
enum class ChangeKind {
    OnlineChange, // the symbol version stays; variables may move; handles follow their variables
                  // (a handle of a removed variable, or of one whose type changed, answers 0x711);
                  // _AppInfo.OnlineChangeCnt + 1, AppTimestamp stays
    Download,     // symbol version + 1; every handle answers 0x711; OnlineChangeCnt 0,
                  // AppTimestamp new (what `bump` does)
    Restart,      // the runtime starts again: symbol version as chosen, handles forgotten (0x710)
                  // and numbered from the first again, OnlineChangeCnt 0, AppTimestamp new, and
                  // every connection of the router closed
};

struct ProgramChange {
    ChangeKind eKind = ChangeKind::Download;
    std::optional<std::string> declarations; // the new program's text; none: the same program
    std::string strSourceName;               // names it in parse errors; empty: the current name
    std::optional<uint8_t> byVersion;        // Restart: the symbol version after it; none keeps
                                             // the current one, 1 counts from 1 again
};

enum class RefuseMode {
    Accept,        // normal service
    CloseAtOnce,   // accept and close every new connection at once
    NotListening,  // close the listening socket (connects are refused); Accept listens again on
                   // the same port
};

class PlcSim {
public:
    // Parses every runtime's declarations, binds and starts serving. nullptr with strError set
    // ("MAIN.st:12: expected ';'", "cannot listen on 127.0.0.1:48898: ...") on failure.
    static std::unique_ptr<PlcSim> Start(const SimConfig& config, std::string& strError);
    ~PlcSim();   // Stop()
    void Stop(); // idempotent

    uint16_t Port() const;            // the TCP port actually listened on
    std::string NetId() const;        // "a.b.c.d.e.f"
    std::vector<uint16_t> AmsPorts() const; // the runtimes' AMS ports, ascending

    // Variables by path, as a client writes them: MAIN.Motor.Speed, MAIN.Grid[1,-2],
    // MAIN.Recipes[2].Name (letter case ignored). False when the port or path is unknown, or
    // (write) the byte count is not the variable's size.
    bool ReadBytes(uint16_t wAmsPort, const std::string& strPath, std::vector<uint8_t>& bytes) const;
    bool WriteBytes(uint16_t wAmsPort, const std::string& strPath, const std::vector<uint8_t>& bytes);
    // The same with values as text in declaration syntax (42, -1.5, TRUE, 'text'); elementary
    // types only. Get returns nullopt when the path is unknown or not elementary; Set false also
    // when the text is not a value of the type (strError says why).
    std::optional<std::string> GetValueText(uint16_t wAmsPort, const std::string& strPath) const;
    bool SetValueText(uint16_t wAmsPort, const std::string& strPath, const std::string& strValue,
                      std::string& strError);
    // Every runtime's variables with their types and values, a line per elementary value (a
    // structure by its members, an array of elementary values on one line).
    std::string ListVariables() const;
    // Where a variable lives, as the symbol table publishes it; false when unknown.
    bool Locate(uint16_t wAmsPort, const std::string& strPath, uint32_t& dwIndexGroup,
                uint32_t& dwOffset, uint32_t& dwSize) const;

    // The symbol version byte (0xF008); a bump is a download (ChangeKind::Download): it adds 1
    // (wrapping) and, with declarations given, switches the runtime to that program first. False
    // with strError when the port is unknown or the declarations do not parse (the runtime is then
    // unchanged). Parse errors name strSourceName, or when it is empty the runtime's current one.
    uint8_t SymbolVersion(uint16_t wAmsPort) const;
    bool BumpSymbolVersion(uint16_t wAmsPort, const std::optional<std::string>& newDeclarations,
                           std::string& strError, const std::string& strSourceName = {});

    // Makes a program change now. False with strError when the port is unknown or the
    // declarations do not parse (the runtime is then unchanged).
    bool ChangeProgram(uint16_t wAmsPort, const ProgramChange& change, std::string& strError);
    // Makes it right after the nRequests-th request from now that `match` matches has been
    // answered (a dropped or closed one counts), so that it falls exactly between two requests; the
    // declarations are checked now. A restart lets that answer out and then closes the connections.
    bool ChangeProgramAfter(const RequestMatch& match, uint64_t nRequests, uint16_t wAmsPort,
                            const ProgramChange& change, std::string& strError);
    // Changes scheduled and not yet made.
    size_t PendingChanges() const;
    // The online changes since the last download or restart (_AppInfo.OnlineChangeCnt).
    uint32_t OnlineChanges(uint16_t wAmsPort) const;

    // Variable handles the runtime holds (given by 0xF003 and not yet released through 0xF006);
    // 0 for an unknown port.
    size_t OpenHandles(uint16_t wAmsPort) const;

    // Faults are checked in the order added; every matching one applies to a request (a Drop or
    // Close ends it) and counts down; one at 0 is removed.
    void AddFault(const Fault& fault);
    void ClearFaults();               // the scheduled program changes too
    void SetRefuse(RefuseMode eMode);
    void CloseConnections();          // closes every open connection now

    // Requests received (counted before any fault applies), by target port, command and index
    // group (device info counts with group 0); empty fields of the match add up over them.
    uint64_t RequestCount(const RequestMatch& match = {}) const;
    void ResetCounts();
    // When the latest request of the match arrived (before its answer was made, which for a
    // table upload of megabytes takes a while); none before the first.
    std::optional<std::chrono::steady_clock::time_point> LastRequestTime(const RequestMatch& match) const;
    // Waits until RequestCount(match) reaches nCount; false after dwTimeoutMs.
    bool WaitForRequests(const RequestMatch& match, uint64_t nCount, uint32_t dwTimeoutMs) const;
    uint64_t AcceptedConnections() const; // since start, the refused ones included
    size_t OpenConnections() const;

    // One line of the simulator's command language (what its standard input takes, and
    // `--exec`); the answer text goes to strOut. False for an unknown or malformed command.
    // `help` lists the commands.
    bool RunCommand(const std::string& strLine, std::string& strOut);

    static const char* CommandHelp(); // the text of `help`

    struct Impl;
private:
    explicit PlcSim(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace plcsim

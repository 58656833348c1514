// The host engine: loads a driver library and drives it the way the host's I/O server does
// (Startup, GetDriverInfo, InitBoards, port open, InitUnit, reads, writes, cancels, close), and
// keeps the ledger of every DCB it hands to Driver.
//
// Ledger: each DCB handed to Driver owes exactly one answer (a DoneCallback call), unless it is
// cancelled or the test takes it back with Release (commands that end inside Driver). A second
// answer, an answer after a cancel or a release, an answer for a DCB the engine never handed
// over, and a DCB still owed at CheckSettled or Shutdown are breaches; Breaches() returns them.
//
// Ownership: the engine allocates every DCB, data block, host record, channel block and unit
// array it hands over and frees them only when it is destroyed, after the driver is unloaded. A
// DCB may be submitted again once its round is settled (answered, cancelled or released). The
// methods take only DCBs of this engine (NewDcb, NewTagDcb and the host sequence's); each keeps
// its round beside it, so answers on different ports' threads share no lock.
// Threads: the methods are for one test thread; answers may arrive on any thread.
#pragma once

#include "hostif/HostAbi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

constexpr uint32_t kDefaultWaitMs = 5000;
constexpr uint8_t kBlockFill = 0xA5; // channel blocks and unit arrays arrive filled with it

// The host's trace callback of SetTrace, as the driver calls it.
using HostTraceFn = void (*)(const char* pszText, const uint8_t* pBytes, uint16_t wCount);

struct BoardSpec {
    std::string strServer, strBoard, strDriver;
};
struct PortSpec {
    std::string strServer, strPort, strBoard;
};
struct BoardsResult {
    uint16_t wGenericError = 0;   // 0 success, 1 failure, as the command ended
    std::vector<uint8_t> abTaken; // byte 24 of each board record afterwards
    DCB* pDcb = nullptr;
};

struct OpenedPort {
    DCB* pDcb = nullptr;      // answered: Channel holds the slot, DriverError the result
    void* pChannelBlock = nullptr; // DriverInfo's dwChannelSize bytes
    void* pUnits = nullptr;        // nUnits records of dwUnitSize bytes
    int16_t nUnits = 0;
};

struct IoDevice {
    std::string strServer, strName;
    int16_t nNumber = 0;
    std::string strAddress; // the decimal AMS port, e.g. "851"
};

// The fields of a read, write or check DCB.
struct TagRequest {
    int16_t nChannel = 0;
    int16_t nUnit = 0;
    int8_t nRawType = 0;
    int16_t nBitWidth = 0;
    uint32_t dwUnitType = 0;
    uint32_t dwUnitAddress = 0;
    int16_t nUnitCount = 1;
    int16_t nDataLength = 0;
    std::vector<uint8_t> abData; // copied to the start of the value area (writes)
};

// A DCB's result fields as its first answer left them.
struct AnswerFields {
    uint32_t DriverError = 0;
    uint32_t ElapsedTime = 0;
    uint16_t GenericError = 0;
    uint16_t ErrorDetail = 0;
    uint8_t Busy = 0;
};

// What the engine saw of a DCB's answers in its current round.
struct AnswerRecord {
    int nAnswers = 0;         // DoneCallback calls
    bool bBusyClear = false;  // Busy was 0 at the first call
    AnswerFields atAnswer;    // the result fields at the first call
};

struct HostTraceLine {
    std::string strText;
    std::vector<uint8_t> abBytes;
};

class CEngine {
public:
    CEngine();
    ~CEngine(); // Shutdown()
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // A path, or a base name without a folder ("ADS": libADS.so / ADS.DLL beside the executable).
    // The driver runs its start-up in its own load hook. False, with LoadError(), when the library
    // does not load or has no Driver.
    bool LoadDriver(const std::string& strPathOrBaseName);
    void UnloadDriver();
    bool IsLoaded() const;
    const std::string& LoadError() const;

    // The host's settings file (Varnek.INI) that VKRegion reads from now on (VkTestSetIniPath).
    void SetSettingsFile(const std::string& strPath);

    // A DCB with the command and channel, every other field zero, Data on its own zeroed 284-byte
    // block, DoneCallback the engine's.
    DCB* NewDcb(int8_t nCmd, int16_t nChannel = 0);
    DCB* NewTagDcb(int8_t nCmd, const TagRequest& request); // read 4, write 5, check 17, 20, 21
    // The same fields written into a DCB of the engine whose round is settled (not IsOwed), so
    // that a caller reading the same tags again and again needs no new DCBs.
    void RefillTagDcb(DCB* pDcb, int8_t nCmd, const TagRequest& request);

    void Submit(DCB* pDcb); // calls Driver; the round owes an answer from now on
    // Waits for the round's answer (or, when the test replaced DoneCallback, for Busy 0).
    bool WaitAnswer(DCB* pDcb, uint32_t dwTimeoutMs = kDefaultWaitMs);
    // Waits for the answers of a batch, woken once when the last is in (not at every answer);
    // one caller at a time per DCB. True when every round has its answer.
    bool WaitAnswers(const std::vector<DCB*>& dcbs, uint32_t dwTimeoutMs = kDefaultWaitMs);
    // Submit and WaitAnswer; a queued command (3, 4, 5, 17, 20, 21) not answered in time is
    // cancelled. True when answered.
    bool Call(DCB* pDcb, uint32_t dwTimeoutMs = kDefaultWaitMs);
    // Hands the DCB itself to Driver with Cmd 7 (Cmd is restored afterwards). An answer that comes
    // before Driver returns still counts; one after it is a breach. True when the driver took the
    // DCB back (Busy 0, GenericError 0x2002).
    bool Cancel(DCB* pDcb);
    void Release(DCB* pDcb); // the round ends without an answer; a later answer is a breach
    AnswerRecord Answer(const DCB* pDcb) const;
    bool IsAnswered(const DCB* pDcb) const { return Answer(pDcb).nAnswers > 0; }
    bool IsOwed(const DCB* pDcb) const; // handed to Driver and neither answered, cancelled nor released

    // The host's sequence. Each returns the engine's DCB after its answer (or time-out).
    DCB* Startup(); // hands over HostCallback
    const DriverInfo* GetDriverInfo(); // nullptr when not answered; valid while the driver is loaded
    // LoadDriver, Startup and GetDriverInfo, as a host begins; false with strError on failure.
    bool LoadAndStart(const std::string& strPathOrBaseName, std::string& strError);
    BoardsResult InitBoards(const std::string& strServer, const std::vector<BoardSpec>& vBoards,
                            const std::vector<PortSpec>& vPorts); // ends inside Driver (released)
    // Allocates the blocks from DriverInfo (fetched first when needed); the name is cut to 63.
    OpenedPort OpenPort(const std::string& strPort, int16_t nUnits, uint32_t dwTimeoutMs = kDefaultWaitMs);
    DCB* InitUnit(int16_t nChannel, const IoDevice& device, uint32_t dwTimeoutMs = kDefaultWaitMs);
    // The InitUnit DCB of a device, not yet submitted: a host that initialises its devices at once.
    DCB* NewInitUnitDcb(int16_t nChannel, const IoDevice& device);
    DCB* Read(const TagRequest& request, uint32_t dwTimeoutMs = kDefaultWaitMs);
    DCB* Write(const TagRequest& request, uint32_t dwTimeoutMs = kDefaultWaitMs);
    DCB* CloseChannel(int16_t nChannel, uint32_t dwTimeoutMs = kDefaultWaitMs);
    DCB* GetStatistics(int16_t nChannel, bool bReset, uint32_t dwTimeoutMs = kDefaultWaitMs); // Data: the block
    // SetTrace (ends inside Driver, released) with the engine's recorder as the trace callback,
    // or nullptr when bRecord is false.
    DCB* SetTrace(int16_t nChannel, uint8_t nMode, bool bRecord = true);
    std::vector<HostTraceLine> TraceLines() const; // every line the recorder got, process-wide
    void ClearTraceLines();

    // Every DCB still owed becomes a breach ("never answered"); a later answer to it adds none.
    void CheckSettled();
    std::string Breaches() const; // one line per breach; empty when there is none
    // CheckSettled, unload the driver, delete the timers left. The destructor calls it.
    void Shutdown();

    struct Impl;
private:
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace host

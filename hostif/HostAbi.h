// The records the host shares with the driver: the DCB, DriverInfo, and the records handed over
// with the boards-and-ports, open-port and I/O device commands. All are packed and little-endian.
// Offsets are the host's when pointers are 4 bytes wide (the 32-bit Windows target); a 64-bit
// build keeps the field order, so offsets after a pointer move, and the host stand-in is compiled
// from this same header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr bool kHostAbi32 = sizeof(void*) == 4;

struct DCB;
using DoneCallbackFn = void (*)(DCB*);

#pragma pack(push, 1)

struct DCB {
    uint8_t hostHead[12];  // 0x00: the host's own (its stand-in links lists here)
    uint8_t Busy;          // 0x0C: read and written through BusyRef()
    int8_t Cmd;            // 0x0D
    int16_t Channel;       // 0x0E
    uint8_t hostMid[4];    // 0x10
    int16_t DataLength;    // 0x14
    uint8_t* Data;         // 0x16
    int16_t Unit;          // 0x1A
    int8_t RawType;        // 0x1C
    int16_t BitWidth;      // 0x1D
    uint32_t UnitType;     // 0x1F
    uint32_t UnitAddress;  // 0x23
    int16_t UnitCount;     // 0x27
    uint16_t GenericError; // 0x29
    uint16_t ErrorDetail;  // 0x2B
    uint32_t DriverError;  // 0x2D
    uint32_t ElapsedTime;  // 0x31
    uint8_t hostTail[4];   // 0x35
    DoneCallbackFn DoneCallback; // 0x39
    uint8_t hostEnd[3];

    std::atomic_ref<uint8_t> BusyRef() { return std::atomic_ref<uint8_t>(Busy); }
    // The host rewrites Cmd of a queued DCB to cancel it while the connection thread reads it.
    std::atomic_ref<int8_t> CmdRef() { return std::atomic_ref<int8_t>(Cmd); }
};

struct DriverInfo {
    uint16_t w00;             // 2
    uint32_t dwChannelSize;   // size of the channel block per port
    uint32_t dwUnitSize;      // stride of the unit record array
    uint16_t w0A, w0C, w0E;   // 256, 30, 256
    uint16_t wWriteResult;    // 1: a write keeps its result fields on entry
    int16_t w12;              // 0
    int16_t nDelay;           // default of Delay
    int16_t nTimeOut;         // default of TimeOut
    uint32_t dw18;            // 0
    uint32_t dwWatchTime;     // default of WatchTime
    char szTitle[64];
    char szName[32];
};

// Command 18's record.
struct BoardRecord {
    const char* pszServer;
    const char* pszBoard;
    const char* pszDriver;
    uint8_t reserved[kHostAbi32 ? 12 : 1];
    uint8_t bTaken; // set to 1 by the driver when it takes the board
};

struct PortRecord {
    const char* pszServer;
    const char* pszPort;
    const char* pszBoard;
    uint8_t reserved[15];
};

struct BoardsAndPorts {
    int16_t nBoards;
    int16_t nPorts;
    BoardRecord* pBoards;
    PortRecord* pPorts;
    const char* pszServer;
};

// Command 1's record.
struct OpenPortRecord {
    int16_t nUnits;
    void* pChannelBlock;
    void* pUnits;
    uint8_t reserved[2];
    char szPortName[64];
};

// Command 3's record.
struct IoDeviceRecord {
    const char* pszServer;
    const char* pszName;
    int16_t nNumber;
    uint8_t reserved[4];
    const char* pszAddress;
};

// The 176-byte block of command 14 (inside the channel record).
struct StatisticsBlock {
    uint32_t adwGeneral[4];
    int32_t anCounter[20];
    const char* apszName[20];
};

#pragma pack(pop)

// The layout of the 32-bit target, which the real host reads.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(DCB, Busy) == 0x0C && offsetof(DCB, Cmd) == 0x0D && offsetof(DCB, Channel) == 0x0E);
static_assert(offsetof(DCB, DataLength) == 0x14 && offsetof(DCB, Data) == 0x16 && offsetof(DCB, Unit) == 0x1A);
static_assert(offsetof(DCB, RawType) == 0x1C && offsetof(DCB, BitWidth) == 0x1D && offsetof(DCB, UnitType) == 0x1F);
static_assert(offsetof(DCB, UnitAddress) == 0x23 && offsetof(DCB, UnitCount) == 0x27);
static_assert(offsetof(DCB, GenericError) == 0x29 && offsetof(DCB, ErrorDetail) == 0x2B);
static_assert(offsetof(DCB, DriverError) == 0x2D && offsetof(DCB, ElapsedTime) == 0x31);
static_assert(offsetof(DCB, DoneCallback) == 0x39 && sizeof(DCB) == 0x40);
static_assert(sizeof(DriverInfo) == 128 && offsetof(DriverInfo, nDelay) == 0x14 && offsetof(DriverInfo, nTimeOut) == 0x16);
static_assert(offsetof(DriverInfo, dwWatchTime) == 0x1C && offsetof(DriverInfo, szTitle) == 0x20 && offsetof(DriverInfo, szName) == 0x60);
static_assert(offsetof(DriverInfo, wWriteResult) == 0x10 && offsetof(DriverInfo, dwUnitSize) == 0x06);
static_assert(sizeof(BoardRecord) == 25 && offsetof(BoardRecord, bTaken) == 24);
static_assert(sizeof(PortRecord) == 27 && offsetof(PortRecord, pszBoard) == 8);
static_assert(sizeof(BoardsAndPorts) == 16 && offsetof(BoardsAndPorts, pszServer) == 12);
static_assert(offsetof(OpenPortRecord, pChannelBlock) == 2 && offsetof(OpenPortRecord, pUnits) == 6 && offsetof(OpenPortRecord, szPortName) == 12);
static_assert(sizeof(IoDeviceRecord) == 18 && offsetof(IoDeviceRecord, nNumber) == 8 && offsetof(IoDeviceRecord, pszAddress) == 14);
static_assert(sizeof(StatisticsBlock) == 176);
#endif

// Command codes.
enum : int8_t {
    kCmdStartup = 0, kCmdOpenChannel = 1, kCmdAcknowledge = 2, kCmdInitUnit = 3, kCmdRead = 4,
    kCmdWrite = 5, kCmdCancelRequest = 7, kCmdClearBusy = 8, kCmdBlockSize = 9, kCmdCancelUnit = 10,
    kCmdCancelChannel = 11, kCmdCloseChannel = 12, kCmdGetText = 13, kCmdGetStatistics = 14,
    kCmdSetTrace = 15, kCmdGetDriverInfo = 16, kCmdCheckUnit = 17, kCmdInitBoards = 18,
};

// Driver error codes in DriverError.
enum : uint32_t {
    kErrNone = 0, kErrNotSupported = 15, kErrNoTimer = 16, kErrNoSlot = 17, kErrNoChannel = 18,
    kErrWaitedTooLong = 21, kErrInitUnit = 22, kErrConnectionLost = 23, kErrBadSpecialType = 24,
    kErrNoRouterAddress = 30, kErrPlcData = 32, kErrUnitNotBound = 33, kErrNoAdsAccess = 35,
};

constexpr uint16_t kGenericDriverError = 0x2008;
constexpr uint16_t kGenericCancelled = 0x2002;

// The data block of read, write and check DCBs: the value area and the driver's work area.
constexpr int kDcbDataBlockSize = 284;
constexpr int kDcbQueuedAtOffset = 256;
constexpr int kDcbTagOffsetOffset = 276;
constexpr int kDcbTagSizeOffset = 280;

// The channel record (one per open port) and the unit record (one per I/O device of a port). The
// host allocates both blocks with the sizes DriverInfo declares and never frees them to the
// driver; OpenChannel constructs the channel and its unit records in place (cleared), InitUnit
// clears a unit record again before it binds it. The channel lock guards the DCB lists, the
// batch lists, socket changes, the awaited-answer fields, each unit's tables and resolved tags,
// and the statistics window.
#pragma once

#include "hostif/HostAbi.h"
#include "hostif/VKRegion.h"
#include "stats/ChannelStatistics.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class CUnit;
class CAdsParseSymbols;
class COIDvsSymbol;
struct UnitGuard;
struct ChannelBatch;
namespace plat { class ManualResetEvent; class CPause; }

constexpr int kMaxChannels = 256;
constexpr int kAmsFrameMax = 10240;
constexpr int kSumReadMax = 10224;

#pragma pack(push, 1)
struct AmsNetId {
    uint8_t b[6];
};
struct AmsAddr {
    AmsNetId netId;
    uint16_t port;
};
#pragma pack(pop)

struct ADSUNIT {
    int32_t online;               // 1 while the symbol table is known and requests are served
    int32_t failed;               // 1 after a failed table read or request
    AmsNetId targetNetId;
    uint16_t targetPort;          // AMS port of the PLC runtime
    uint32_t adsVersion;          // version, revision, build (2 bytes) of read device info
    char szDeviceName[256];
    char szIoDeviceName[256];
    uint32_t symbolCount;
    uint32_t symbolSize;
    uint8_t* symbolTable;
    uint32_t dataTypeCount;
    uint32_t dataTypeSize;
    uint8_t* dataTypeTable;
    int32_t reloadRequested;
    CAdsParseSymbols* symbolIndex;
    std::atomic<int32_t> inUse;   // set last, with release, once the record is bound
    DcbList queueA;               // InitUnit, CheckUnit and special-tag DCBs
    DcbList queueB;               // PLC data reads and writes
    CUnit* configuredUnit;
    uint32_t dwLastSymbolCheck;   // host clock
    int32_t symbolVersion;        // -1: not known (offline)
};

// The port's name, trace settings, statistics and lock are in the records it begins with.
struct ADSCHANNEL : ChannelStatistics {
    int16_t unitCount;
    ADSUNIT* units;
    int16_t slot;
    std::atomic<int32_t> connectionLost;
    std::atomic<int32_t> dllPort; // the library port; 0 when none (CloseChannelAdsPort)
    char amsKey[256];
    char remoteAddress[256];
    AmsNetId targetNetId;
    std::atomic<int32_t> threadRunning;
    std::atomic<int32_t> ShutdownThreads;
    uint16_t requestTimer;        // kNoTimer when none
    uint8_t sendFrame[kAmsFrameMax];
    AmsAddr expectedSource;
    uint8_t rcvTcpHeader[6];
    uint8_t rcvAmsHeader[32];
    uint8_t* responseBuffer;
    uint32_t responseCapacity;
    uint32_t receivedLength;
    std::atomic<int32_t> stopReceive;
    std::atomic<int32_t> receiveRunning;
    uint32_t dwConnectionLostAt;
    uint32_t dwOperationStartedAt;
    uint32_t dwLastTrafficAt;     // the request's send and every chunk of its own answer
    // While a frame's headers come in for a waiting request they may be its answer's: their last
    // chunk's time renews the wait until the headers show whose frame it is (headerPending below).
    std::atomic<uint32_t> dwHeaderTrafficAt;
    std::atomic<intptr_t> sdPLC;
    std::atomic<intptr_t> sdConnect;
    uint8_t routerAddress[16];
    plat::ManualResetEvent* hResponseEvent;
    plat::CPause* pause;          // the connection thread's, while it runs; under the lock
    ChannelBatch* batch;          // the work cycle's DCBs in hand (requests/Requests.h)
    uint32_t answerResult;
    uint32_t invokeId;
    uint8_t sumReadResponse[kSumReadMax];
    uint8_t sumReadRequest[kSumReadMax];
    int32_t Delay;
    int32_t StoreAdsSymbolTable;
    int32_t UseSymbolTableFileIfExisting;
    int32_t StoreSymbolTableFile;
    int32_t UseAMSAddressAsDefaultIP;
    int32_t AllowIPAddressInCommentField;
    uint32_t TimeOut;
    int32_t SymbolVersionCheckIdleInterval;
    int32_t SymbolVersionCheckBusyInterval;
    int32_t MaxReadsPerRequest;
    int32_t tcp;
    AmsAddr LocalAmsAddr;
    char LocalNetworkAddress[256];
    int32_t MaxArraySize;
    int32_t answerState;          // the awaited answer: kAnswerIdle, kAnswerWaiting, kAnswerReceiving,
                                  // kAnswerAccepted
    UnitGuard* unitGuards;        // one per unit record (requests/LayoutGuard.h)
    // Small fields together, two bytes each: the record has to fit the 32-bit host's block.
    int16_t VerifySymbolVersion;  // 1: no value is answered from tables of another program layout
    int16_t SumWrites;            // 1: a unit's queued writes go out together as ADS sum writes
    int16_t MaxWritesPerRequest;  // the items of one sum write, 1..500
    std::atomic<int16_t> headerPending;
};

// The awaited-answer states (under the channel lock): a frame is handed over only while a
// request waits, and a waiter takes a result only from an answer accepted for it. Receiving: the
// receive thread writes a large answer's payload straight into the requester's buffer, which
// the requester then keeps until that has ended.
enum : int32_t { kAnswerIdle = 0, kAnswerWaiting = 1, kAnswerAccepted = 2, kAnswerReceiving = 3 };

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ADSCHANNEL) <= 33201, "the channel record must fit the block DriverInfo declares");
static_assert(sizeof(ADSUNIT) <= 604, "the unit record must fit the stride DriverInfo declares");
#endif

// The sizes this build declares in DriverInfo: the 32-bit host's, or this build's own records.
constexpr uint32_t kChannelBlockSize = kHostAbi32 ? 33201 : sizeof(ADSCHANNEL);
constexpr uint32_t kUnitBlockSize = kHostAbi32 ? 604 : sizeof(ADSUNIT);

// The channel table, indexed by a DCB's Channel; an entry is null or an open channel.
extern std::atomic<ADSCHANNEL*> g_apChannels[kMaxChannels];

// Entries leave the channel table only under this lock, and a walk over other channels' unit
// records holds it: a channel being closed meanwhile waits for the walk before its close goes on
// and the host takes its blocks back.
extern std::mutex g_channelTableLock;
void RemoveFromChannelTable(ADSCHANNEL* pChannel);

// The channel of slot nChannel, or null when out of range or not open.
ADSCHANNEL* FindChannel(int nChannel);

// The open channel of a port name (in any letter case), or null. Every slot is searched: closed
// ports leave empty slots in front of open ones.
ADSCHANNEL* FindChannelByPortName(const char* pszPort);

// The unit record nUnit of a channel, or null when outside the channel's records.
ADSUNIT* FindUnitRecord(ADSCHANNEL* pChannel, int nUnit);

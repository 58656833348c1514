// The TCP request path of a channel, driven directly: AdsSyncReqTcp and the ADS operations over a
// connection whose receive thread runs, against plcsim and against a scripted router that sends
// exactly the bytes a case needs (unrelated frames, lying lengths, garbage).
#include "ads/AdsLibrary.h"
#include "ads/AdsOperations.h"
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "hostif/HostServices.h"
#include "host/HostCallback.h"
#include "platform/Event.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Time.h"
#include "stats/Statistics.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

const AmsNetId kPlcNetId{{5, 1, 2, 3, 1, 1}};
constexpr int32_t kTcTimeout = 0x745; // the library's "no answer within the port's time-out"
// The tests read these start values back: Counter must begin at 7 and Values[3] at 3. An INT takes
// two bytes, which sets the lengths in the sum read.
constexpr const char* kProgram =
    "PROGRAM MAIN VAR Counter : UDINT := 7; Values : ARRAY [1..4] OF INT := [1, 2, 3, 4]; END_VAR END_PROGRAM";

// A channel record in a block of its own with one unit, connected to a router on loopback, its
// receive thread running, as the connection thread leaves it after a connect.
class CConnectedChannel {
public:
    // The channel is built by placement new at the start of a zeroed block, so m_block owns the
    // memory while the object's lifetime is handled by hand in the destructor.
    CConnectedChannel() : m_block(new uint8_t[kChannelBlockSize]())
    {
        SetHostCallback(host::HostCallback); // the stand-in's clock
        m_pChannel = new (m_block.get()) ADSCHANNEL();
        m_pChannel->tcp = 1;
        // In milliseconds. Several tests lean on this number: a delay of 150 must fit into it, and
        // a wake-up before 350 must be provably earlier than it.
        m_pChannel->TimeOut = 400;
        m_pChannel->LocalAmsAddr = AmsAddr{{{10, 0, 0, 9, 1, 1}}, 32905};
        // The channel keeps a plain pointer to this member, so the event has to outlive the
        // receive thread. The destructor body joins that thread before members are destroyed.
        m_pChannel->hResponseEvent = &m_event;
        m_pChannel->sdPLC.store(plat::kNoSocket);
        m_pChannel->sdConnect.store(plat::kNoSocket);
        m_unit.targetNetId = kPlcNetId;
        m_unit.targetPort = 851;
    }
    // The thread uses the channel, so it is joined first. Then the channel is destroyed
    // explicitly, because m_block releases raw bytes and would not run its destructor.
    ~CConnectedChannel()
    {
        Disconnect();
        m_pChannel->~ADSCHANNEL();
    }

    // Returns false when nothing accepts on the port; no thread is started then, and Disconnect
    // has nothing to do. Calling it twice without a Disconnect between would assign over a
    // joinable thread, which terminates the program.
    bool Connect(uint16_t wPort)
    {
        uint32_t dwLoopback = 0;
        plat::ResolveIPv4("127.0.0.1", dwLoopback);
        m_sd = plat::SocketOpenTcp();
        if (!plat::SocketConnect(m_sd, dwLoopback, wPort))
            return false;
        // The socket and the running flag are set before the thread starts. Set afterwards, the
        // flag could overwrite the 0 of a thread that had already ended, and ReceiveEnded would
        // stay false.
        m_pChannel->sdPLC.store(m_sd);
        m_pChannel->receiveRunning.store(1);
        m_receive = std::thread(ADSRcvThread, m_pChannel);
        return true;
    }

    // As the connection thread ends a connection.
    void Disconnect()
    {
        // Also covers a second call: after the join the thread is no longer joinable, so a test
        // may disconnect early and the destructor still works.
        if (!m_receive.joinable())
            return;
        // The stop flag goes up before the shutdown, so a thread woken by the shutdown already
        // finds it set. The socket is closed after the join, when the thread can no longer be
        // using the handle.
        m_pChannel->stopReceive.store(1);
        ShutdownConnection(m_pChannel);
        m_receive.join();
        // m_sd is passed because sdPLC may already be kNoSocket: a time-out or a framing error
        // clears it while this object still holds the handle.
        CloseAndShutdownSocket(m_pChannel, m_sd);
    }

    bool ReceiveEnded() const { return m_pChannel->receiveRunning.load() == 0; }
    ADSCHANNEL* Channel() { return m_pChannel; }
    ADSUNIT* Unit() { return &m_unit; }

private:
    std::unique_ptr<uint8_t[]> m_block;
    ADSCHANNEL* m_pChannel = nullptr;
    ADSUNIT m_unit{};
    plat::ManualResetEvent m_event;
    plat::SocketHandle m_sd = plat::kNoSocket;
    std::thread m_receive;
};

// Gives each test a fresh simulator and a live connection to it. m_link is declared after m_pSim
// and is therefore destroyed first, so the connection ends while the simulator still exists.
class AdsTransportPlcsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        plcsim::SimConfig config;
        config.strNetId = "5.1.2.3.1.1";
        config.runtimes.push_back({851, kProgram});
        std::string strError;
        m_pSim = plcsim::PlcSim::Start(config, strError);
        ASSERT_TRUE(m_pSim) << strError;
        ASSERT_TRUE(m_link.Connect(m_pSim->Port()));
        ASSERT_TRUE(m_pSim->Locate(851, "MAIN.Counter", m_dwGroup, m_dwOffset, m_dwSize));
    }

    // Returns the ADS result code; the value goes through the reference. Callers preset dwValue so
    // that a buffer left untouched can be told from one that was written.
    uint32_t ReadCounter(uint32_t& dwValue)
    {
        return AdsRead(m_link.Channel(), m_link.Unit(), m_dwGroup, m_dwOffset, 4, &dwValue);
    }

    std::unique_ptr<plcsim::PlcSim> m_pSim;
    CConnectedChannel m_link;
    uint32_t m_dwGroup = 0, m_dwOffset = 0, m_dwSize = 0;
};

TEST_F(AdsTransportPlcsim, ServicesGiveThePlcsAnswers)
{
    ADSCHANNEL* pChannel = m_link.Channel();
    ADSUNIT* pUnit = m_link.Unit();
    ASSERT_TRUE(GetAdsDeviceInfo(pChannel, pUnit));
    EXPECT_STREQ(pUnit->szDeviceName, "Plc30 App");
    // Three numbers packed in one word: 3 in the lowest byte, 1 in the next, and 4024 in the upper
    // half, together 263717123.
    EXPECT_EQ(pUnit->adsVersion, 3u | (1u << 8) | (4024u << 16));
    EXPECT_EQ(GetAdsSymbolTableVersion(pChannel, pUnit), int(m_pSim->SymbolVersion(851)));

    uint32_t dwValue = 0;
    ASSERT_EQ(ReadCounter(dwValue), kAdsOk);
    EXPECT_EQ(dwValue, 7u);
    uint32_t dwNew = 0x12345678;
    ASSERT_EQ(AdsWrite(pChannel, pUnit, m_dwGroup, m_dwOffset, 4, &dwNew), kAdsOk);
    // Asks the simulator directly instead of reading back over the channel, so a fault shared by
    // the driver's read and write could not hide. 0x12345678 is 305419896 in decimal.
    EXPECT_EQ(m_pSim->GetValueText(851, "MAIN.Counter").value_or(""), "305419896");

    // A sum read of two items: result words first, then each item's data.
    uint32_t dwGroup2, dwOffset2, dwSize2;
    ASSERT_TRUE(m_pSim->Locate(851, "MAIN.Values[3]", dwGroup2, dwOffset2, dwSize2));
    // Three words per item: group, offset, length. The 24 bytes go out as write data, and the 2
    // passed as index offset is the item count. The answer needs two result words of 4 bytes plus
    // 4 and 2 bytes of data, 14 in all.
    uint32_t adwItems[6] = {m_dwGroup, m_dwOffset, 4, dwGroup2, dwOffset2, 2};
    uint8_t abAnswer[8 + 4 + 2];
    ASSERT_EQ(AdsReadWrite(pChannel, pUnit, kIgSumRead, 2, sizeof abAnswer, abAnswer, sizeof adwItems, adwItems), kAdsOk);
    uint32_t adwResults[2];
    std::memcpy(adwResults, abAnswer, 8);
    EXPECT_EQ(adwResults[0], 0u);
    EXPECT_EQ(adwResults[1], 0u);
    std::memcpy(&dwValue, abAnswer + 8, 4);
    EXPECT_EQ(dwValue, 0x12345678u);
    // The second item's data starts at 8 + 4 = 12, low byte first, so the INT 3 arrives as 03 00.
    EXPECT_EQ(abAnswer[12] | (abAnswer[13] << 8), 3);

    // Five requests went out, each counted once; the router's error passes on unchanged.
    EXPECT_EQ(GetStatistic(pChannel, kStatTxPackets), 5);
    // The simulator was configured with a runtime on 851 alone, so the request reaches the router
    // but finds no port behind it.
    pUnit->targetPort = 852;
    EXPECT_EQ(ReadCounter(dwValue), uint32_t(plcsim::kErrTargetPortNotFound));
}

TEST_F(AdsTransportPlcsim, UnrelatedFramesAreDroppedAndTheAnswerStillArrives)
{
    struct Case {
        plcsim::FaultKind eKind;
        uint32_t nJunkBytes; // Junk: below 32 a frame too short for an AMS header
    };
    const Case aCases[] = {{plcsim::FaultKind::OtherInvokeId, 0}, {plcsim::FaultKind::OtherSource, 0},
                           {plcsim::FaultKind::OtherFlags, 0},    {plcsim::FaultKind::OtherLengths, 0},
                           {plcsim::FaultKind::Junk, 0},          {plcsim::FaultKind::Junk, 10},
                           {plcsim::FaultKind::Junk, 31},         {plcsim::FaultKind::Junk, 80},
                           {plcsim::FaultKind::Trickle, 0}};
    for (const Case& c : aCases) {
        plcsim::Fault fault;
        fault.eKind = c.eKind;
        fault.nJunkBytes = c.nJunkBytes;
        fault.nChunkBytes = 3;
        m_pSim->AddFault(fault);
        // The faulty answer and the next one: the stream stays in step.
        for (int nRead = 0; nRead < 2; ++nRead) {
            uint32_t dwValue = 0;
            EXPECT_EQ(ReadCounter(dwValue), kAdsOk) << int(c.eKind) << " " << c.nJunkBytes << " read " << nRead;
            EXPECT_EQ(dwValue, 7u) << int(c.eKind) << " " << c.nJunkBytes << " read " << nRead;
        }
    }
    EXPECT_NE(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

// Pieces of 7 bytes every 150 ms take 900 ms for the headers alone, more than twice the time-out:
// every piece that may belong to the answer renews the wait.
TEST_F(AdsTransportPlcsim, EveryPieceOfTheAnswerRenewsItsTimeOut)
{
    plcsim::Fault trickle;
    trickle.eKind = plcsim::FaultKind::Trickle;
    trickle.nChunkBytes = 7;
    trickle.dwChunkPauseMs = 150;
    m_pSim->AddFault(trickle);
    uint32_t dwValue = 0;
    EXPECT_EQ(ReadCounter(dwValue), kAdsOk);
    EXPECT_EQ(dwValue, 7u);
    EXPECT_NE(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

TEST_F(AdsTransportPlcsim, TimeOutEndsTheConnection)
{
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Drop;
    m_pSim->AddFault(fault);
    // A recognisable pattern instead of 0, so that clearing the buffer on failure would be noticed
    // as well as filling it.
    uint32_t dwValue = 0xDEADBEEF;
    EXPECT_EQ(ReadCounter(dwValue), kAdsTimeout);
    EXPECT_EQ(dwValue, 0xDEADBEEFu);
    ADSCHANNEL* pChannel = m_link.Channel();
    EXPECT_EQ(pChannel->sdPLC.load(), plat::kNoSocket);
    EXPECT_EQ(GetStatistic(pChannel, kStatRequestTimeouts), 1);
    EXPECT_EQ(pChannel->stats.adwGeneral[0], 1u);
    // Without a connection every service ends at once, without traffic.
    EXPECT_EQ(ReadCounter(dwValue), kAdsNoTransport);
    // The version call has no result code to return, so failure shows as -1.
    EXPECT_EQ(GetAdsSymbolTableVersion(pChannel, m_link.Unit()), -1);
}

TEST_F(AdsTransportPlcsim, DroppedFramesDoNotHoldARequestPastItsTimeOut)
{
    plcsim::Fault chatter;
    chatter.eKind = plcsim::FaultKind::Chatter;
    // If a dropped frame restarted the 400 ms wait, one frame every 100 ms would keep the request
    // waiting for as long as the chatter lasts. The wait has to run against one deadline; the 2000
    // ms bound below leaves five times the time-out for a slow machine.
    chatter.dwChatterEveryMs = 100; // four frames in each time-out of 400 ms
    m_pSim->AddFault(chatter);
    uint32_t dwValue = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadCounter(dwValue), kAdsTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

TEST_F(AdsTransportPlcsim, PhysReadTimeShowsTheLastReadingOperation)
{
    plcsim::Fault slow;
    slow.eKind = plcsim::FaultKind::Delay;
    // Long enough to stand out in the statistic, yet well below the 400 ms time-out, so the read
    // succeeds. The check accepts 140 to allow for coarse clocks.
    slow.dwDelayMs = 150;
    m_pSim->AddFault(slow);
    uint32_t dwValue = 0;
    ASSERT_EQ(ReadCounter(dwValue), kAdsOk);
    int32_t nReadTime = GetStatistic(m_link.Channel(), kStatPhysReadTime);
    EXPECT_GE(nReadTime, 140);
    m_pSim->AddFault(slow);
    ASSERT_EQ(AdsWrite(m_link.Channel(), m_link.Unit(), m_dwGroup, m_dwOffset, 4, &dwValue), kAdsOk);
    EXPECT_EQ(GetStatistic(m_link.Channel(), kStatPhysReadTime), nReadTime) << "a write is not timed";
}

TEST_F(AdsTransportPlcsim, ConnectionClosedWhileWaitingIsNoConnectionNotSuccess)
{
    plcsim::Fault fault;
    fault.eKind = plcsim::FaultKind::Close;
    m_pSim->AddFault(fault);
    // A write brings no data back, so the result code is the one sign of success. A wait that is
    // woken without an answer must not be taken for a completed write.
    uint32_t dwNew = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AdsWrite(m_link.Channel(), m_link.Unit(), m_dwGroup, m_dwOffset, 4, &dwNew), kAdsNoConnection);
    // Woken by the receive thread's end, not by the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

// ---- a router that answers with scripted bytes

class CScriptedRouter {
public:
    // Port 0 lets the system choose a free port, which Port() then looks up. With the backlog of 1
    // a client's connect completes before Accept is called, so one thread can do both in turn.
    CScriptedRouter() : m_listen(plat::SocketListen("127.0.0.1", 0, 1)) {}
    uint16_t Port()
    {
        uint32_t dwAddr;
        uint16_t wPort = 0;
        plat::SocketLocalEndpoint(m_listen.Get(), dwAddr, wPort);
        return wPort;
    }
    void Accept() { m_peer.Reset(plat::SocketAccept(m_listen.Get())); }

    // Reads one request frame; its header in header.
    bool ReadRequest(AMSHEADER& header)
    {
        uint8_t abHead[kAmsHeadersSize];
        if (!ReadExactly(abHead, sizeof abHead))
            return false;
        // The AMS header starts after the 6-byte TCP header, whose length field is not checked
        // here.
        std::memcpy(&header, abHead + 6, sizeof header);
        // The request's data is read and discarded, so that the next ReadRequest starts on a frame
        // boundary.
        std::vector<uint8_t> data(header.dataLength);
        return data.empty() || ReadExactly(data.data(), uint32_t(data.size()));
    }

    // An answer frame to a request, with the given invoke id and data.
    static std::vector<uint8_t> Answer(const AMSHEADER& request, uint32_t dwInvokeId,
                                       const std::vector<uint8_t>& data, uint32_t dwDataLength)
    {
        // The claimed length is separate from data.size() so that a case can lie about it; both
        // headers then carry the same claim. An honest answer passes the real size.
        AMSTCPHEADER tcp{0, uint32_t(32 + dwDataLength)};
        // Starting from a copy keeps the request's command and leaves just the fields an answer
        // changes. Source and target are swapped so that the frame is addressed back to the
        // requester.
        AMSHEADER ams = request;
        ams.target = request.source;
        ams.source = request.target;
        ams.stateFlags = kAmsStateResponse;
        ams.dataLength = dwDataLength;
        ams.invokeId = dwInvokeId;
        // The structures are copied as they lie in memory, so they must be packed: ReadRequest
        // expects the AMS header at byte 6.
        std::vector<uint8_t> frame(sizeof tcp + sizeof ams);
        std::memcpy(frame.data(), &tcp, sizeof tcp);
        std::memcpy(frame.data() + sizeof tcp, &ams, sizeof ams);
        frame.insert(frame.end(), data.begin(), data.end());
        return frame;
    }
    // Builds well-formed read data: a result word of 0, the payload length, then the payload. For
    // {1, 2, 3, 4} that is 12 bytes of data, a TCP length of 44 and a frame of 50 bytes.
    static std::vector<uint8_t> ReadAnswer(const AMSHEADER& request, uint32_t dwInvokeId,
                                           const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> data(8, 0);
        uint32_t dwLength = uint32_t(payload.size());
        std::memcpy(data.data() + 4, &dwLength, 4);
        data.insert(data.end(), payload.begin(), payload.end());
        return Answer(request, dwInvokeId, data, uint32_t(data.size()));
    }

    void Send(const std::vector<uint8_t>& bytes)
    {
        plat::SocketSend(m_peer.Get(), bytes.data(), int(bytes.size()));
    }
    void Hangup() { m_peer.Reset(); }

private:
    // TCP may deliver a frame in pieces, so this loops until n bytes are in. A return of 0 means
    // the peer closed and a negative one an error; both give false.
    bool ReadExactly(uint8_t* p, uint32_t n)
    {
        while (n > 0) {
            int nGot = plat::SocketRecv(m_peer.Get(), p, int(n));
            if (nGot <= 0)
                return false;
            p += nGot;
            n -= uint32_t(nGot);
        }
        return true;
    }
    plat::UniqueSocket m_listen;
    plat::UniqueSocket m_peer;
};

// A test runs StartRead, sends its bytes, then calls FinishRead. The reader thread writes
// m_abValue and m_dwResult, so they may be looked at after FinishRead has joined it, not before.
class AdsTransportScripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_link.Connect(m_router.Port()));
        m_router.Accept();
    }

    // Starts a 4-byte read on a thread of its own; the test plays the router meanwhile.
    void StartRead()
    {
        // The buffer is twice the size of the read and filled with 0xEE, so both a write past the
        // fourth byte and a missing write can be seen.
        std::memset(m_abValue, 0xEE, sizeof m_abValue);
        m_reader = std::thread([this] {
            // The scripted router does not look at group or offset, so these two values have no
            // effect on the outcome.
            m_dwResult = AdsRead(m_link.Channel(), m_link.Unit(), 0x4040, 0, 4, m_abValue);
        });
        // Returning from here means the request is fully read and m_request holds its invoke id,
        // which the answers need. A failed assertion leaves this helper, not the calling test.
        ASSERT_TRUE(m_router.ReadRequest(m_request));
    }
    uint32_t FinishRead()
    {
        m_reader.join();
        return m_dwResult;
    }
    ~AdsTransportScripted() override
    {
        // When a test ends early the reader may still be running, and destroying a joinable thread
        // terminates the program. The wait is short, as an unanswered read ends with its time-out.
        if (m_reader.joinable())
            m_reader.join();
    }

    CScriptedRouter m_router;
    CConnectedChannel m_link;
    std::thread m_reader;
    AMSHEADER m_request{};
    uint8_t m_abValue[8];
    uint32_t m_dwResult = 0;
};

TEST_F(AdsTransportScripted, AnotherRequestsDataNeverReachesTheBuffer)
{
    StartRead();
    // An answer for the previous invoke id, then frames too short for an AMS header (10 bytes of
    // garbage and none), then the real one.
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, (m_request.invokeId - 1) & 0x7FFF, {9, 9, 9, 9}));
    m_router.Send({0, 0, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0});
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {1, 2, 3, 4}));
    EXPECT_EQ(FinishRead(), kAdsOk);
    EXPECT_EQ(std::vector<uint8_t>(m_abValue, m_abValue + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE}));
}

// Frames that arrive together are received at once and cut by their AMS/TCP lengths: one whose
// lengths disagree and one too short for an AMS header are skipped whole, the answer behind them
// is taken, the frame after it (no request waits) is dropped, and the stream stays in step.
TEST_F(AdsTransportScripted, FramesArrivingTogetherAreCutByTheirLengths)
{
    StartRead();
    std::vector<uint8_t> segment = CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {7, 7, 7, 7});
    const uint32_t dwWrongLength = 32 + 12 + 4; // the AMS data length says 12
    std::memcpy(segment.data() + 2, &dwWrongLength, 4);
    segment.insert(segment.end(), {1, 2, 3, 4});
    const std::vector<uint8_t> shortFrame = {0, 0, 3, 0, 0, 0, 9, 9, 9};
    segment.insert(segment.end(), shortFrame.begin(), shortFrame.end());
    const std::vector<uint8_t> answer = CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {1, 2, 3, 4});
    segment.insert(segment.end(), answer.begin(), answer.end());
    const std::vector<uint8_t> next =
        CScriptedRouter::ReadAnswer(m_request, (m_request.invokeId + 1) & 0x7FFF, {5, 6, 7, 8});
    segment.insert(segment.end(), next.begin(), next.end());
    m_router.Send(segment);
    EXPECT_EQ(FinishRead(), kAdsOk);
    EXPECT_EQ(std::vector<uint8_t>(m_abValue, m_abValue + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

    StartRead();
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {3, 3, 3, 3}));
    EXPECT_EQ(FinishRead(), kAdsOk);
    EXPECT_EQ(std::vector<uint8_t>(m_abValue, m_abValue + 4), (std::vector<uint8_t>{3, 3, 3, 3}));
}

TEST_F(AdsTransportScripted, AnswersOfTheWrongSizeAreSizeErrors)
{
    struct Case {
        const char* pszName;
        std::vector<uint8_t> payload;
    };
    const Case aCases[] = {{"short", {1, 2}}, {"long", {1, 2, 3, 4, 5, 6}}};
    // The cases share one connection, so a size error must leave it open; otherwise the next
    // StartRead would find no request to read.
    for (const Case& c : aCases) {
        StartRead();
        m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, c.payload));
        EXPECT_EQ(FinishRead(), kAdsSizeError) << c.pszName;
        // The short payload does fit into the 4 bytes, so nothing is claimed about the buffer
        // there; the error code alone has to warn the caller.
        if (c.payload.size() > 4) {
            EXPECT_EQ(m_abValue[0], 0xEE) << c.pszName << ": a payload that does not fit is not copied";
        }
    }
    StartRead();
    m_router.Send(CScriptedRouter::Answer(m_request, m_request.invokeId, {0, 0}, 2)); // no result word
    EXPECT_EQ(FinishRead(), kAdsSizeError);
}

TEST_F(AdsTransportScripted, HugeDataLengthEndsTheConnectionWithoutAllocating)
{
    StartRead();
    // Four bytes are sent while the header claims kAmsDataLimit. Waiting for the rest would last
    // until the time-out and give kAdsTimeout instead.
    m_router.Send(CScriptedRouter::Answer(m_request, m_request.invokeId, {0, 0, 0, 0}, kAmsDataLimit));
    EXPECT_EQ(FinishRead(), kAdsNoConnection);
    // The framing is lost: the connection is closed at once, not by the next request's time-out.
    EXPECT_EQ(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
    // The reader can be released before the receive thread has quite finished, so its end is
    // polled for up to 100 times 10 ms.
    for (int n = 0; n < 100 && !m_link.ReceiveEnded(); ++n)
        plat::SleepMs(10);
    EXPECT_TRUE(m_link.ReceiveEnded());
}

TEST_F(AdsTransportScripted, LongFramesAreReadThroughAndTheStreamGoesOn)
{
    StartRead();
    // 3 MB for another request, then an answer claiming far more than the read can take, each
    // read through; the connection stays and the next answer is taken.
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, (m_request.invokeId + 1) & 0x7FFF,
                                              std::vector<uint8_t>(3u << 20, 0x55)));
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, std::vector<uint8_t>(1u << 20, 0x66)));
    EXPECT_EQ(FinishRead(), kAdsSizeError);
    EXPECT_EQ(m_abValue[0], 0xEE);
    // A second request proves the skipping was exact: one byte too many or too few would leave the
    // stream off a frame boundary and this answer unreadable.
    StartRead();
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {1, 2, 3, 4}));
    EXPECT_EQ(FinishRead(), kAdsOk);
    EXPECT_EQ(m_abValue[3], 4);
    EXPECT_NE(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

TEST_F(AdsTransportScripted, FrameCutShortEndsTheConnection)
{
    StartRead();
    std::vector<uint8_t> frame = CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {1, 2, 3, 4});
    // The frame shrinks from 50 to 47 bytes: 9 of the 12 promised data bytes arrive, among them
    // one byte of the value. Even that one must not reach the caller's buffer.
    frame.resize(frame.size() - 3); // the data length promises more than comes
    m_router.Send(frame);
    // Closing ends the stream in the middle of the frame, so the read fails at once instead of
    // waiting for its time-out.
    m_router.Hangup();
    EXPECT_EQ(FinishRead(), kAdsNoConnection);
    EXPECT_EQ(m_abValue[0], 0xEE);
    EXPECT_EQ(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

// A large answer (a table upload) goes straight into its request's buffer, whatever pieces it
// arrives in; a request that gives up while its payload arrives keeps the receive thread out of
// its buffer from then on.
TEST_F(AdsTransportScripted, LargeAnswerGoesStraightIntoItsBufferAndNeverAfterTheRequestGaveUp)
{
    const uint32_t dwLength = 1u << 20;
    std::vector<uint8_t> payload(dwLength), buffer(dwLength, 0xEE);
    for (uint32_t i = 0; i < dwLength; ++i)
        payload[i] = uint8_t(i * 7 + (i >> 12));
    uint32_t dwResult = 1;
    auto startRead = [&](AMSHEADER& request) {
        m_reader = std::thread([&] { dwResult = AdsRead(m_link.Channel(), m_link.Unit(), 0xF00B, 0, dwLength, buffer.data()); });
        return m_router.ReadRequest(request);
    };
    auto send = [&](const std::vector<uint8_t>& frame, size_t nFrom, size_t nTo) {
        m_router.Send(std::vector<uint8_t>(frame.begin() + std::ptrdiff_t(nFrom), frame.begin() + std::ptrdiff_t(nTo)));
    };

    AMSHEADER request{};
    ASSERT_TRUE(startRead(request));
    std::vector<uint8_t> frame = CScriptedRouter::ReadAnswer(request, request.invokeId, payload);
    for (size_t nAt = 0; nAt < frame.size(); nAt += frame.size() / 4 + 1) { // each piece renews the time-out
        send(frame, nAt, std::min(frame.size(), nAt + frame.size() / 4 + 1));
        plat::SleepMs(100);
    }
    m_reader.join();
    EXPECT_EQ(dwResult, kAdsOk);
    EXPECT_TRUE(buffer == payload);

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    ASSERT_TRUE(startRead(request));
    frame = CScriptedRouter::ReadAnswer(request, request.invokeId, payload);
    send(frame, 0, frame.size() / 2);    // then silence past the time-out
    m_reader.join();
    EXPECT_EQ(dwResult, kAdsTimeout);
    std::vector<uint8_t> seen = buffer;
    send(frame, frame.size() / 2, frame.size());
    plat::SleepMs(100);
    EXPECT_TRUE(buffer == seen) << "nothing is written into a buffer whose request gave up";
    EXPECT_EQ(m_link.Channel()->sdPLC.load(), plat::kNoSocket);
}

// The vendor-library stand-in on a channel in DLL mode, to the same scripted router.
TEST_F(AdsTransportScripted, ShortReadIsASizeErrorInBothTransports)
{
    StartRead();
    m_router.Send(CScriptedRouter::ReadAnswer(m_request, m_request.invokeId, {1, 2}));
    EXPECT_EQ(FinishRead(), kAdsSizeError) << "TCP";

    CScriptedRouter router;
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(router.Port())).c_str());
    ASSERT_EQ(LoadAdsLibrary(), 1);
    std::unique_ptr<uint8_t[]> block(new uint8_t[kChannelBlockSize]());
    ADSCHANNEL* pDll = new (block.get()) ADSCHANNEL();
    pDll->dllPort = g_ads.pfnPortOpenEx();
    ASSERT_NE(pDll->dllPort.load(), 0);
    ADSUNIT unit{};
    unit.targetNetId = kPlcNetId;
    unit.targetPort = 851;
    uint32_t dwResult = 0;
    std::thread reader([&] { dwResult = AdsRead(pDll, &unit, 0x4040, 0, 4, m_abValue); });
    router.Accept();
    AMSHEADER request{};
    ASSERT_TRUE(router.ReadRequest(request));
    router.Send(CScriptedRouter::ReadAnswer(request, request.invokeId, {1, 2}));
    reader.join();
    EXPECT_EQ(dwResult, kAdsSizeError) << "DLL: stale bytes must not pass for values";
    g_ads.pfnPortCloseEx(pDll->dllPort);
    pDll->~ADSCHANNEL();
    UnloadAdsLibrary();
}

#if defined(__linux__)
// A figure of this process from /proc/self/status (VmSize, VmHWM in kB); -1 when not there.
long ProcessFigure(const std::string& strKey)
{
    std::ifstream status("/proc/self/status");
    for (std::string strLine; std::getline(status, strLine);)
        if (strLine.rfind(strKey + ":", 0) == 0) return std::atol(strLine.c_str() + strKey.size() + 1);
    return -1;
}
#endif

// The stand-in itself, loaded apart from the driver's binding: requests that time out behind a
// short header and a length read out of step (0x01050000) leave nothing behind. Each retired
// connection is joined and freed once its reader ends, so that no ended thread keeps its stack,
// and no answer of that size is allocated, so that the peak of resident memory stays where it was
// (measured on Linux; before, each time-out kept a thread's 8 MB of address space and the first
// one zero-filled 17 MB); elsewhere the requests run and their results are checked.
TEST(AdsTransportStandIn, TimedOutConnectionsLeaveNothingBehind)
{
    using ReadFn = int32_t(ADS_STDCALL*)(int32_t, AmsAddr*, uint32_t, uint32_t, uint32_t, void*, uint32_t*);
    CScriptedRouter router;
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(router.Port())).c_str());
    plat::UniqueLibrary library(plat::LoadLibraryByBaseName("TCADSDLL"));
    ASSERT_TRUE(library.Get());
    auto pfnOpen = reinterpret_cast<int32_t(ADS_STDCALL*)()>(plat::LookupEntryPoint(library.Get(), "_AdsPortOpenEx@0"));
    auto pfnClose = reinterpret_cast<int32_t(ADS_STDCALL*)(int32_t)>(plat::LookupEntryPoint(library.Get(), "_AdsPortCloseEx@4"));
    auto pfnTimeout = reinterpret_cast<int32_t(ADS_STDCALL*)(int32_t, int32_t)>(
        plat::LookupEntryPoint(library.Get(), "_AdsSyncSetTimeoutEx@8"));
    auto pfnRead = reinterpret_cast<ReadFn>(plat::LookupEntryPoint(library.Get(), "_AdsSyncReadReqEx2@28"));
    ASSERT_TRUE(pfnOpen && pfnClose && pfnTimeout && pfnRead);
    const int32_t nPort = pfnOpen();
    ASSERT_EQ(pfnTimeout(nPort, 100), 0);
    // A frame of 2 bytes, then a header whose length comes from the middle of another frame.
    std::vector<uint8_t> junk = {0, 0, 2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0x00, 0x00, 0x05, 0x01};
    junk.resize(junk.size() + 32, 0x55);
#if defined(__linux__)
    const long nPeakKb = ProcessFigure("VmHWM");
    long nAddressKb = 0;
#endif
    for (int n = 0; n < 30; ++n) {
        AmsAddr target{kPlcNetId, 851};
        uint8_t abValue[4];
        uint32_t dwReturned = 0;
        int32_t nResult = 0;
        std::thread reader([&] { nResult = pfnRead(nPort, &target, 0x4040, 0, 4, abValue, &dwReturned); });
        router.Accept();
        AMSHEADER request{};
        EXPECT_TRUE(router.ReadRequest(request));
        router.Send(junk);
        reader.join();
        EXPECT_EQ(nResult, kTcTimeout) << "request " << n;
#if defined(__linux__)
        if (n == 4) nAddressKb = ProcessFigure("VmSize");
#endif
    }
#if defined(__linux__)
    const long nMoreAddressKb = ProcessFigure("VmSize") - nAddressKb, nMorePeakKb = ProcessFigure("VmHWM") - nPeakKb;
    std::printf("30 time-outs: address space %+ld kB over the last 25, peak resident %+ld kB\n", nMoreAddressKb,
                nMorePeakKb);
    EXPECT_LT(nMoreAddressKb, 64 * 1024);
    EXPECT_LT(nMorePeakKb, 8 * 1024);
#endif
    EXPECT_EQ(pfnClose(nPort), 0);
}

TEST(AdsTransportHelpers, ResolveAddressTakesAPortAfterTheColon)
{
    struct Case {
        const char* pszText;
        bool bResolved;
        uint16_t wPort;
    };
    // The default 48898 applies when there is no colon. Once a colon is there, a missing,
    // non-numeric or too large port fails instead of falling back; 70000 cut to 16 bits would
    // silently become 4464.
    const Case aCases[] = {
        {"127.0.0.1", true, 48898}, {"127.0.0.1:851", true, 851}, {"localhost:4000", true, 4000},
        {"127.0.0.1:", false, 0},   {"127.0.0.1:x", false, 0},    {"127.0.0.1:70000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : aCases) {
        RouterAddress address{};
        EXPECT_EQ(ResolveAddress(c.pszText, address, 48898), c.bResolved) << c.pszText;
        if (c.bResolved) {
            EXPECT_EQ(PortOf(address), c.wPort) << c.pszText;
            EXPECT_EQ(address.wFamily, 2);
            // In network order the first byte in memory is the first part of the address, whatever
            // the byte order of the machine.
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&address.dwAddrNetOrder);
            EXPECT_EQ(b[0], 127) << c.pszText;
        }
    }
}

TEST(AdsTransportHelpers, GrowBufferKeepsContentsAndRefusesHugeSizes)
{
    uint8_t* pBuffer = nullptr;
    uint32_t dwCapacity = 0;
    // A null buffer with capacity 0 is a valid start, so callers need no separate first
    // allocation.
    ASSERT_TRUE(GrowBuffer(nullptr, pBuffer, dwCapacity, 4));
    std::memcpy(pBuffer, "abcd", 4);
    ASSERT_TRUE(GrowBuffer(nullptr, pBuffer, dwCapacity, 4096));
    EXPECT_EQ(dwCapacity, 4096u);
    EXPECT_EQ(std::memcmp(pBuffer, "abcd", 4), 0);
    uint8_t* pBefore = pBuffer;
    EXPECT_TRUE(GrowBuffer(nullptr, pBuffer, dwCapacity, 16)); // never shrinks
    EXPECT_EQ(pBuffer, pBefore);
    // A refusal leaves pointer and capacity as they were, so the caller still owns a usable
    // buffer. It is released with std::free, so the memory must come from the malloc family.
    EXPECT_FALSE(GrowBuffer(nullptr, pBuffer, dwCapacity, kAmsDataLimit));
    EXPECT_EQ(pBuffer, pBefore);
    EXPECT_EQ(dwCapacity, 4096u);
    std::free(pBuffer);
}

TEST(AdsTransportHelpers, DottedAddressesOnly)
{
    EXPECT_TRUE(IsDottedIpv4("192.168.1.20"));
    EXPECT_FALSE(IsDottedIpv4("localhost"));
    // Some system parsers accept three parts as a short form, so this case pins the requirement of
    // four. The next two cover a part above 255 and trailing characters.
    EXPECT_FALSE(IsDottedIpv4("192.168.1"));
    EXPECT_FALSE(IsDottedIpv4("192.168.1.256"));
    EXPECT_FALSE(IsDottedIpv4("192.168.1.2x"));
}

} // namespace

// The driver's frames, and plcsim's answers, captured through a recording relay on loopback and
// decoded by an independent decoder: Wireshark's AMS dissector (tshark). Skipped without tshark.
#include "ads/AdsOperations.h"
#include "ads/AdsTransport.h"
#include "hostif/HostServices.h"
#include "host/HostCallback.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What one receive call returned, which need not be one frame: a frame may be split over several
// chunks, or several may share one.
struct Chunk {
    bool bToServer;
    std::vector<uint8_t> bytes;
};

// Forwards one client connection to the router and records what passes, in order.
class CRecordingRelay {
public:
    // The constructor just starts listening. Use runs in a fixed order: Run, then the client's
    // connect, then WaitAccepted.
    CRecordingRelay(uint16_t wRouterPort) : m_listen(plat::SocketListen("127.0.0.1", 0, 1)), m_wRouterPort(wRouterPort) {}
    // The pumps block in receive, and shutting down both sockets wakes them so that the joins
    // return. The accept thread is not joined here, so WaitAccepted must have been called after
    // Run.
    ~CRecordingRelay()
    {
        plat::SocketShutdown(m_client.Get());
        plat::SocketShutdown(m_server.Get());
        for (std::thread& t : m_pumps)
            if (t.joinable())
                t.join();
    }
    uint16_t Port()
    {
        uint32_t dwAddr;
        uint16_t wPort = 0;
        plat::SocketLocalEndpoint(m_listen.Get(), dwAddr, wPort);
        return wPort;
    }
    void Run()
    {
        // Accepting blocks until the client connects, so it gets its own thread; the test can then
        // connect from the thread that called Run.
        m_accept = std::thread([this] {
            m_client.Reset(plat::SocketAccept(m_listen.Get()));
            uint32_t dwAddr = 0;
            plat::ResolveIPv4("127.0.0.1", dwAddr);
            m_server.Reset(plat::SocketOpenTcp());
            // The router side is connected before either pump starts, because each pump needs both
            // sockets.
            plat::SocketConnect(m_server.Get(), dwAddr, m_wRouterPort);
            m_pumps.emplace_back([this] { Pump(m_client.Get(), m_server.Get(), true); });
            m_pumps.emplace_back([this] { Pump(m_server.Get(), m_client.Get(), false); });
        });
    }
    // After this join both pumps exist and m_pumps no longer changes, so the destructor can walk
    // it without a lock.
    void WaitAccepted() { m_accept.join(); }
    std::vector<Chunk> Chunks()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_chunks;
    }

private:
    void Pump(plat::SocketHandle from, plat::SocketHandle to, bool bToServer)
    {
        uint8_t ab[4096];
        for (;;) {
            int n = plat::SocketRecv(from, ab, sizeof ab);
            if (n <= 0)
                break;
            {
                // Recorded before it is forwarded: the router cannot answer a request that is not
                // yet in the list, so requests precede their answers although two threads append.
                // The lock is released before the send, which may block.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_chunks.push_back({bToServer, std::vector<uint8_t>(ab, ab + n)});
            }
            plat::SocketSend(to, ab, n);
        }
        // Passes the end of one side on to the other, which in turn ends the opposite pump.
        plat::SocketShutdown(to);
    }
    plat::UniqueSocket m_listen, m_client, m_server;
    uint16_t m_wRouterPort;
    std::thread m_accept;
    std::vector<std::thread> m_pumps;
    std::mutex m_mutex;
    std::vector<Chunk> m_chunks;
};

// Packet headers need the high byte first, so 0x4500 becomes 45 00. PutLe32 instead writes the
// machine's own order for the capture file's records, which is little-endian on the hosts its name
// assumes.
void Put16(std::vector<uint8_t>& v, uint16_t w) { v.push_back(uint8_t(w >> 8)); v.push_back(uint8_t(w)); }
void Put32(std::vector<uint8_t>& v, uint32_t d) { Put16(v, uint16_t(d >> 16)); Put16(v, uint16_t(d)); }
void PutLe32(std::ofstream& out, uint32_t d) { out.write(reinterpret_cast<const char*>(&d), 4); }

// A raw-IPv4 pcap of the recorded stream: a handshake, then each chunk as one segment, with the
// router on TCP port 48898 where the dissector expects it.
void WritePcap(const std::string& strPath, const std::vector<Chunk>& chunks)
{
    std::ofstream out(strPath, std::ios::binary);
    PutLe32(out, 0xA1B2C3D4);
    uint16_t aw[2] = {2, 4};
    out.write(reinterpret_cast<const char*>(aw), 4);
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, 65535);
    PutLe32(out, 101); // LINKTYPE_RAW
    // Arbitrary start values, one running sequence number per direction. They must stay
    // consistent, or tshark would report lost or repeated segments and fail the check for
    // warnings.
    uint32_t adwSeq[2] = {1000, 5000}; // client, server
    uint32_t dwTime = 0;
    auto segment = [&](bool bToServer, uint8_t bFlags, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p;
        Put16(p, 0x4500);
        // 20 bytes of IP header and 20 of TCP plus the payload. A pump reads at most 4096 bytes,
        // so the sum fits 16 bits.
        Put16(p, uint16_t(40 + payload.size()));
        Put32(p, 0x00004000);
        Put16(p, 0x4006);
        Put16(p, 0);
        Put32(p, bToServer ? 0x7F000001 : 0x7F000002);
        Put32(p, bToServer ? 0x7F000002 : 0x7F000001);
        // The checksum field is still 0 while the ten 16-bit words are summed. For the first
        // handshake packet the sum is 0x1C331, folded to 0xC332, and its complement 0x3CCD is
        // stored as 3C CD.
        uint32_t dwSum = 0;
        for (size_t i = 0; i < 20; i += 2)
            dwSum += (p[i] << 8) | p[i + 1];
        while (dwSum >> 16)
            dwSum = (dwSum & 0xFFFF) + (dwSum >> 16);
        p[10] = uint8_t(~dwSum >> 8);
        p[11] = uint8_t(~dwSum);
        Put16(p, bToServer ? 50000 : 48898);
        Put16(p, bToServer ? 48898 : 50000);
        uint32_t& dwMine = adwSeq[bToServer ? 0 : 1];
        Put32(p, dwMine);
        // The opening SYN has no ACK flag and so carries 0. Later segments acknowledge the other
        // side's next number: the reply to a SYN at 1000 acknowledges 1001.
        Put32(p, bFlags & 0x10 ? adwSeq[bToServer ? 1 : 0] : 0);
        Put16(p, uint16_t(0x5000 | bFlags));
        Put16(p, 65535);
        Put32(p, 0);
        p.insert(p.end(), payload.begin(), payload.end());
        // A SYN uses up one sequence number although it has no payload; otherwise the number
        // advances by the bytes sent.
        dwMine += uint32_t(payload.size()) + (bFlags & 0x02 ? 1 : 0);
        PutLe32(out, 1);
        PutLe32(out, dwTime += 1000);
        PutLe32(out, uint32_t(p.size()));
        PutLe32(out, uint32_t(p.size()));
        out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    };
    // The usual three steps, SYN, SYN with ACK, and ACK, let the dissector see the stream from its
    // start.
    segment(true, 0x02, {});
    segment(false, 0x12, {});
    segment(true, 0x10, {});
    for (const Chunk& c : chunks)
        segment(c.bToServer, 0x18, c.bytes);
}

// Returns what the command printed to standard output, and an empty string if it could not be
// started, so empty output alone does not prove success.
std::string RunCommand(const std::string& strCommand)
{
    std::string strOut;
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (!pPipe)
        return strOut;
    char sz[512];
    while (std::fgets(sz, sizeof sz, pPipe))
        strOut += sz;
    pclose(pPipe);
    return strOut;
}

TEST(AmsDissector, CapturedFramesDecodeCleanly)
{
    if (RunCommand("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not installed";
    plcsim::SimConfig config;
    config.strNetId = "5.1.2.3.1.1";
    config.runtimes.push_back({851, "PROGRAM MAIN VAR Counter : UDINT := 7; END_VAR END_PROGRAM"});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> pSim = plcsim::PlcSim::Start(config, strError);
    ASSERT_TRUE(pSim) << strError;
    uint32_t dwGroup, dwOffset, dwSize;
    ASSERT_TRUE(pSim->Locate(851, "MAIN.Counter", dwGroup, dwOffset, dwSize));

    CRecordingRelay relay(pSim->Port());
    relay.Run();
    SetHostCallback(host::HostCallback); // the stand-in's clock
    std::unique_ptr<uint8_t[]> block(new uint8_t[kChannelBlockSize]());
    ADSCHANNEL* pChannel = new (block.get()) ADSCHANNEL();
    plat::ManualResetEvent event;
    pChannel->tcp = 1;
    pChannel->TimeOut = 2000;
    pChannel->LocalAmsAddr = AmsAddr{{{10, 0, 0, 9, 1, 1}}, 32905};
    pChannel->hResponseEvent = &event;
    ADSUNIT unit{};
    unit.targetNetId = AmsNetId{{5, 1, 2, 3, 1, 1}};
    unit.targetPort = 851;
    uint32_t dwLoopback = 0;
    plat::ResolveIPv4("127.0.0.1", dwLoopback);
    plat::SocketHandle sd = plat::SocketOpenTcp();
    ASSERT_TRUE(plat::SocketConnect(sd, dwLoopback, relay.Port()));
    relay.WaitAccepted();
    pChannel->sdPLC.store(sd);
    pChannel->sdConnect.store(plat::kNoSocket);
    pChannel->receiveRunning.store(1);
    std::thread receive(ADSRcvThread, pChannel);

    char szName[17] = "";
    uint32_t dwVersion = 0, dwValue = 0, dwNew = 9;
    // The order of these four calls fixes the expected lines below: the channel is new, so they
    // get invoke ids 1 to 4, with commands 1, 2, 3 and 9.
    EXPECT_EQ(AdsReadDeviceInfo(pChannel, &unit, szName, &dwVersion), kAdsOk);
    EXPECT_EQ(AdsRead(pChannel, &unit, dwGroup, dwOffset, 4, &dwValue), kAdsOk);
    EXPECT_EQ(AdsWrite(pChannel, &unit, dwGroup, dwOffset, 4, &dwNew), kAdsOk);
    uint32_t adwItem[3] = {dwGroup, dwOffset, 4};
    // One item gives a 4-byte result word and 4 bytes of data.
    uint8_t abSum[8];
    EXPECT_EQ(AdsReadWrite(pChannel, &unit, kIgSumRead, 1, sizeof abSum, abSum, sizeof adwItem, adwItem), kAdsOk);

    // The connection is ended before the capture is written. By then the four calls have returned,
    // so their requests and answers have passed through the relay and been recorded.
    pChannel->stopReceive.store(1);
    ShutdownConnection(pChannel);
    receive.join();
    CloseAndShutdownSocket(pChannel, sd);
    pChannel->~ADSCHANNEL();

    // The process id keeps test runs in parallel from overwriting each other's capture.
    std::string strPcap = (std::filesystem::temp_directory_path() /
                           ("ads-frames-" + std::to_string(::getpid()) + ".pcap")).string();
    WritePcap(strPcap, relay.Chunks());
    std::string strFields = RunCommand("tshark -r " + strPcap +
                                       " -Y ams -T fields -E separator=, -e ams.cmdid -e ams.stateflags"
                                       " -e ams.invokeid -e ams.targetport -e ams.senderport 2>/dev/null");
    // An empty result is the pass here, which would also be the output of a failed run; the exact
    // comparison of strFields shows that tshark did read the file.
    std::string strBad = RunCommand("tshark -r " + strPcap +
                                    " -Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null");
    std::filesystem::remove(strPcap);

    // Four requests (0x0004) from port 32905 to 851 and their four answers (0x0005).
    std::multiset<std::string> lines;
    // A multiset ignores the order of the lines but counts repeats, so a frame sent twice would
    // fail. In the answers the two ports change places.
    std::istringstream in(strFields);
    for (std::string strLine; std::getline(in, strLine);)
        lines.insert(strLine);
    const std::multiset<std::string> expected = {
        "1,0x0004,0x00000001,851,32905", "1,0x0005,0x00000001,32905,851",
        "2,0x0004,0x00000002,851,32905", "2,0x0005,0x00000002,32905,851",
        "3,0x0004,0x00000003,851,32905", "3,0x0005,0x00000003,32905,851",
        "9,0x0004,0x00000004,851,32905", "9,0x0005,0x00000004,32905,851"};
    EXPECT_EQ(lines, expected) << strFields;
    EXPECT_EQ(strBad, "");
}

} // namespace

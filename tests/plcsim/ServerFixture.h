// The fixture of the simulator's server tests: plcsim over loopback, spoken to with a frame
// encoder of the tests' own, with a sample program on AMS port 851 and another on 852.
#pragma once

#include "platform/Socket.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <cstring>

namespace plcsim {
namespace servertest {

// Runs a simulator for a test and talks to it through a client that assembles and dissects AMS/TCP
// frames byte by byte. SetUp starts two runtimes; a test connects a Client to the simulator's
// Port(), builds the data part with Head or SumRequest, and hands it to Request, which sends it
// and returns the next Frame. Receive does not match answers to requests, so a test that may get
// other frames compares InvokeId with LastInvokeId. Numbers on the wire are little-endian.
inline const char kProgram[] = R"(
TYPE ST_Motor : STRUCT  Speed : INT := 1200;  Label : STRING(7) := 'M1';  END_STRUCT END_TYPE
PROGRAM MAIN VAR
  Counter : UDINT;
  Level : INT := -300;
  Motor : ST_Motor;
  Values : ARRAY [1..3] OF DINT := [10, 20, 30];
END_VAR END_PROGRAM)";

// Has to spell the same address as strNetId in SetUp, 5.1.2.3.1.1, or requests would be refused as
// meant for another router.
inline const uint8_t kNetId[6] = {5, 1, 2, 3, 1, 1};
inline const uint8_t kClientNetId[6] = {10, 0, 0, 7, 1, 1};
constexpr uint16_t kClientPort = 32905;

inline void PutU32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
// Copies four bytes in host order, so it gives back what PutU32 wrote only on a little-endian
// host; memcpy also allows the unaligned places that occur in sum answers.
inline uint32_t U32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Offsets count from the AMS header, which starts at byte 6 behind two leading bytes and the
// 4-byte length. Apart from TcpLength, the accessors index without a check and need a frame that
// holds the whole 32-byte header.
struct Frame {
    std::vector<uint8_t> bytes;   // as received, both headers included
    uint32_t TcpLength() const { return U32(&bytes[2]); }
    const uint8_t* Ams() const { return &bytes[6]; }
    uint16_t SourcePort() const { return U16(Ams() + 14); }
    uint16_t TargetPort() const { return U16(Ams() + 6); }
    uint16_t Command() const { return U16(Ams() + 16); }
    uint16_t Flags() const { return U16(Ams() + 18); }
    uint32_t DataLength() const { return U32(Ams() + 20); }
    uint32_t Error() const { return U32(Ams() + 24); }
    uint32_t InvokeId() const { return U32(Ams() + 28); }
    const uint8_t* Data() const { return Ams() + 32; }
    // The data of an answer begins with a 4-byte result; data too short for one gives 0xFFFFFFFF,
    // so that a check for 0 fails instead of reading on.
    uint32_t Result() const { return DataLength() >= 4 ? U32(Data()) : 0xFFFFFFFF; }
};

// A client over the platform layer's sockets, so that the suite runs on Windows too.
class Client {
public:
    explicit Client(uint16_t wPort) : m_socket(OpenSocket())
    {
        uint32_t dwLoopback = 0;
        m_bConnected = m_socket && plat::ResolveIPv4("127.0.0.1", dwLoopback) &&
                       plat::SocketConnect(m_socket.Get(), dwLoopback, wPort);
    }
    bool Connected() const { return m_bConnected; }

    void Send(uint16_t wCommand, const std::vector<uint8_t>& data, uint16_t wTarget = 851,
              const uint8_t* pTargetNetId = kNetId, uint16_t wFlags = 0x0004)
    {
        std::vector<uint8_t> f = {0, 0};
        // The outer length counts the AMS header and the data but not its own 6 bytes: a 12-byte
        // read request gives 44 and puts 50 bytes on the wire.
        PutU32(f, static_cast<uint32_t>(32 + data.size()));
        f.insert(f.end(), pTargetNetId, pTargetNetId + 6);
        f.push_back(uint8_t(wTarget));
        f.push_back(uint8_t(wTarget >> 8));
        f.insert(f.end(), kClientNetId, kClientNetId + 6);
        f.push_back(uint8_t(kClientPort));
        f.push_back(uint8_t(kClientPort >> 8));
        f.push_back(uint8_t(wCommand));
        f.push_back(0);
        f.push_back(uint8_t(wFlags));
        f.push_back(0);
        PutU32(f, static_cast<uint32_t>(data.size()));
        PutU32(f, 0);
        // Incremented first, so a client's first request carries 1 and LastInvokeId names the
        // request just sent.
        PutU32(f, ++m_dwInvokeId);
        f.insert(f.end(), data.begin(), data.end());
        SendRaw(f);
    }
    void SendRaw(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(plat::SocketSend(m_socket.Get(), bytes.data(), int(bytes.size())), int(bytes.size()));
    }

    // The next frame: a 6-byte header and as many bytes as its length says (none below 32).
    bool Receive(Frame& frame, int nTimeoutMs = 2000)
    {
        frame.bytes.assign(6, 0);
        if (!ReadExactly(frame.bytes.data(), 6, nTimeoutMs))
            return false;
        uint32_t dwLength = U32(&frame.bytes[2]);
        // Such a length leaves no room for an AMS header. The frame stays at 6 bytes, nothing more
        // is taken from the stream, and only TcpLength may be read.
        if (dwLength < 32)
            return true;
        frame.bytes.resize(6 + dwLength);
        return ReadExactly(frame.bytes.data() + 6, dwLength, nTimeoutMs);
    }
    // Sends a request and takes the next frame as its answer.
    Frame Request(uint16_t wCommand, const std::vector<uint8_t>& data, uint16_t wTarget = 851)
    {
        Send(wCommand, data, wTarget);
        Frame frame;
        EXPECT_TRUE(Receive(frame)) << "no answer";
        return frame;
    }
    bool ReadExactly(uint8_t* p, size_t n, int nTimeoutMs)
    {
        while (n > 0) {
            // The time-out starts afresh for each piece, so a slow but steady sender may take
            // longer than nTimeoutMs in all.
            int nGot = RecvSome(p, n, nTimeoutMs);
            if (nGot <= 0)
                return false;
            p += nGot;
            n -= static_cast<size_t>(nGot);
        }
        return true;
    }
    // One recv after waiting up to nTimeoutMs: bytes, 0 on close, -1 on time-out or error.
    int RecvSome(uint8_t* p, size_t n, int nTimeoutMs)
    {
        if (plat::SocketWaitReadable(m_socket.Get(), nTimeoutMs) <= 0)
            return -1;
        return plat::SocketRecv(m_socket.Get(), p, int(n));
    }
    bool ClosedByPeer(int nTimeoutMs = 2000)
    {
        uint8_t b;
        // Takes a byte to find out, so unread data makes this false and loses that byte; expected
        // answers have to be received first.
        return RecvSome(&b, 1, nTimeoutMs) == 0;
    }
    uint32_t LastInvokeId() const { return m_dwInvokeId; }

private:
    static plat::SocketHandle OpenSocket()
    {
        plat::StartSockets();
        return plat::SocketOpenTcp();
    }

    plat::UniqueSocket m_socket;
    bool m_bConnected = false;
    uint32_t m_dwInvokeId = 0;
};

inline std::vector<uint8_t> Head(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        PutU32(b, w);
    return b;
}

// One sub-command of a sum command: what it reads (its length) and what it writes.
struct SumItem {
    uint32_t dwGroup, dwOffset, dwReadLength;
    std::vector<uint8_t> write;
};

// The read-write data of a sum read (0xF080), sum write (0xF081) or sum read-write (0xF082).
inline std::vector<uint8_t> SumRequest(uint32_t dwGroup, const std::vector<SumItem>& items)
{
    uint32_t n = static_cast<uint32_t>(items.size()), dwRead = 0, dwWrite = 0;
    std::vector<uint8_t> entries, data;
    for (const SumItem& item : items) {
        PutU32(entries, item.dwGroup);
        PutU32(entries, item.dwOffset);
        if (dwGroup != 0xF081)
            PutU32(entries, item.dwReadLength);
        if (dwGroup != 0xF080)
            PutU32(entries, static_cast<uint32_t>(item.write.size()));
        data.insert(data.end(), item.write.begin(), item.write.end());
        dwRead += item.dwReadLength;
    }
    // An item answers with a 4-byte result, for 0xF082 with result and length in 8 bytes: two
    // items of 4 bytes each give 2 * 4 + 8 = 16 under 0xF080 and 2 * 8 + 8 = 24 under 0xF082.
    dwRead += (dwGroup == 0xF082 ? 8 : 4) * n;
    entries.insert(entries.end(), data.begin(), data.end());
    dwWrite = static_cast<uint32_t>(entries.size());
    std::vector<uint8_t> request = Head({dwGroup, n, dwRead, dwWrite});
    request.insert(request.end(), entries.begin(), entries.end());
    return request;
}

inline std::vector<uint8_t> U32Bytes(uint32_t v)
{
    std::vector<uint8_t> b;
    PutU32(b, v);
    return b;
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        SimConfig config;
        config.strNetId = "5.1.2.3.1.1";
        config.runtimes = {RuntimeConfig{851, kProgram, "main.st"},
                           RuntimeConfig{852, "PROGRAM MAIN VAR Other : INT := 7; END_VAR END_PROGRAM", "other.st"}};
        std::string strError;
        m_sim = PlcSim::Start(config, strError);
        ASSERT_TRUE(m_sim) << strError;
        ASSERT_NE(m_sim->Port(), 0);
    }
    uint32_t OffsetOf(const char* pszPath)
    {
        uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
        EXPECT_TRUE(m_sim->Locate(851, pszPath, dwGroup, dwOffset, dwSize)) << pszPath;
        return dwOffset;
    }
    std::vector<uint8_t> ReadPayload(Client& client, uint32_t dwGroup, uint32_t dwOffset, uint32_t dwLength)
    {
        Frame f = client.Request(2, Head({dwGroup, dwOffset, dwLength}));
        EXPECT_EQ(f.Result(), 0u);
        if (f.Result() != 0 || f.DataLength() < 8)
            return {};
        EXPECT_EQ(U32(f.Data() + 4), f.DataLength() - 8);
        return std::vector<uint8_t>(f.Data() + 8, f.Data() + f.DataLength());
    }
    std::unique_ptr<PlcSim> m_sim;
};


} // namespace servertest
} // namespace plcsim

// plcsim over loopback, spoken to with a frame encoder of the test's own: the services, the
// router's errors, the sum read, the symbol version, every fault, several connections at once.
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace plcsim {
namespace {

// Checks the simulator from both sides: a Client sends hand-built frames over TCP and looks at the
// raw answer, while direct calls on m_sim set up faults and program changes and show the resulting
// values, versions and counts. The fixture starts a fresh simulator for each test, so faults and
// handles do not leak between tests. Most tests follow one path: AddFault, ChangeProgram or a
// value set first, then a Client, then Request or Send with Receive, then checks at fixed byte
// offsets. Faults are used up by the requests they match, so the order of requests is part of what
// is tested.
const char kProgram[] = R"(
TYPE ST_Motor : STRUCT  Speed : INT := 1200;  Label : STRING(7) := 'M1';  END_STRUCT END_TYPE
PROGRAM MAIN VAR
  Counter : UDINT;
  Level : INT := -300;
  Motor : ST_Motor;
  Values : ARRAY [1..3] OF DINT := [10, 20, 30];
END_VAR END_PROGRAM)";

// The byte form of strNetId in SetUp; the two have to change together, since a request to another
// Net Id is answered with error 0x7.
const uint8_t kNetId[6] = {5, 1, 2, 3, 1, 1};
const uint8_t kClientNetId[6] = {10, 0, 0, 7, 1, 1};
constexpr uint16_t kClientPort = 32905;

void PutU32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
// Reads in host order while PutU32 writes the low byte first, so the pair agrees on little-endian
// hosts only. The memcpy matters because sum answers put 4-byte values at odd offsets.
uint32_t U32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The AMS header starts at byte 6, and the accessors count from there: target Net Id at 0, target
// port at 6, source Net Id at 8, source port at 14, then command, flags, data length, error and
// invoke id, with the data at 32. They do not check the size of bytes.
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
    // 0xFFFFFFFF stands for data too short to hold a result, so that an empty answer cannot pass
    // for success.
    uint32_t Result() const { return DataLength() >= 4 ? U32(Data()) : 0xFFFFFFFF; }
};

// Owns its socket and closes it in the destructor, so a copy would close the same descriptor
// twice; tests end a connection by letting the object go out of scope. A failed connect is only
// recorded, because one test expects exactly that.
class Client {
public:
    explicit Client(uint16_t wPort) : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(wPort);
        // Address and port go to the socket API in network byte order, unlike the little-endian
        // port numbers inside the AMS header.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(m_fd); }
    bool Connected() const { return m_bConnected; }

    void Send(uint16_t wCommand, const std::vector<uint8_t>& data, uint16_t wTarget = 851,
              const uint8_t* pTargetNetId = kNetId, uint16_t wFlags = 0x0004)
    {
        std::vector<uint8_t> f = {0, 0};
        // Counts the 32-byte header and the data, not the 6 bytes in front: a request without data
        // says 32 and takes 38 bytes on the wire.
        PutU32(f, static_cast<uint32_t>(32 + data.size()));
        f.insert(f.end(), pTargetNetId, pTargetNetId + 6);
        f.push_back(uint8_t(wTarget));
        f.push_back(uint8_t(wTarget >> 8));
        f.insert(f.end(), kClientNetId, kClientNetId + 6);
        f.push_back(uint8_t(kClientPort));
        f.push_back(uint8_t(kClientPort >> 8));
        // Only the low byte of the command is sent and the high one is fixed at 0, which is enough
        // for the commands up to 9 used here; the flags are handled alike.
        f.push_back(uint8_t(wCommand));
        f.push_back(0);
        f.push_back(uint8_t(wFlags));
        f.push_back(0);
        PutU32(f, static_cast<uint32_t>(data.size()));
        PutU32(f, 0);
        // Counting up before use gives each request of a connection its own id, starting at 1, by
        // which a test tells its answer from other frames.
        PutU32(f, ++m_dwInvokeId);
        f.insert(f.end(), data.begin(), data.end());
        SendRaw(f);
    }
    // MSG_NOSIGNAL turns a send on a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. The ASSERT leaves this method alone, so the caller goes on
    // and then misses its answer.
    void SendRaw(const std::vector<uint8_t>& bytes) { ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    // The next frame: a 6-byte header and as many bytes as its length says (none below 32).
    bool Receive(Frame& frame, int nTimeoutMs = 2000)
    {
        frame.bytes.assign(6, 0);
        if (!ReadExactly(frame.bytes.data(), 6, nTimeoutMs))
            return false;
        uint32_t dwLength = U32(&frame.bytes[2]);
        // The bare header is handed back as a frame of 6 bytes and the stream is left right behind
        // it. Waiting for the claimed bytes would swallow the start of the next frame.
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
            // Each piece gets the full time-out, so the whole read may last longer than
            // nTimeoutMs. A close or time-out halfway gives false, and the bytes taken so far are
            // gone from the stream.
            ssize_t nGot = RecvSome(p, n, nTimeoutMs);
            if (nGot <= 0)
                return false;
            p += nGot;
            n -= static_cast<size_t>(nGot);
        }
        return true;
    }
    // One recv after waiting up to nTimeoutMs: bytes, 0 on close, -1 on time-out or error.
    ssize_t RecvSome(uint8_t* p, size_t n, int nTimeoutMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        // A connection closed by the peer also counts as readable, and recv then returns 0. That
        // is how a close is told from silence, which ends here with -1.
        if (poll(&pfd, 1, nTimeoutMs) <= 0)
            return -1;
        return recv(m_fd, p, n, 0);
    }
    bool ClosedByPeer(int nTimeoutMs = 2000)
    {
        uint8_t b;
        // Consumes a byte if one is waiting and then says false, so outstanding answers must have
        // been received before the call.
        return RecvSome(&b, 1, nTimeoutMs) == 0;
    }
    uint32_t LastInvokeId() const { return m_dwInvokeId; }

private:
    int m_fd;
    bool m_bConnected = false;
    uint32_t m_dwInvokeId = 0;
};

std::vector<uint8_t> Head(std::initializer_list<uint32_t> words)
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
std::vector<uint8_t> SumRequest(uint32_t dwGroup, const std::vector<SumItem>& items)
{
    uint32_t n = static_cast<uint32_t>(items.size()), dwRead = 0, dwWrite = 0;
    std::vector<uint8_t> entries, data;
    for (const SumItem& item : items) {
        PutU32(entries, item.dwGroup);
        PutU32(entries, item.dwOffset);
        if (dwGroup != 0xF081)
            PutU32(entries, item.dwReadLength);
        // A sum read has no write length in its entries and a sum write no read length, which
        // makes them 12 bytes long; sum read-write has both and takes 16.
        if (dwGroup != 0xF080)
            PutU32(entries, static_cast<uint32_t>(item.write.size()));
        data.insert(data.end(), item.write.begin(), item.write.end());
        dwRead += item.dwReadLength;
    }
    // The read length has to cover the results as well as the data, or the command is refused as a
    // whole. Three items reading 2, 4 and 4 bytes need 3 * 4 + 10 = 22 under 0xF080 and 3 * 8 + 10
    // = 34 under 0xF082.
    dwRead += (dwGroup == 0xF082 ? 8 : 4) * n;
    // The bytes to write stand behind the last entry in item order, and dwWrite below counts both
    // parts.
    entries.insert(entries.end(), data.begin(), data.end());
    dwWrite = static_cast<uint32_t>(entries.size());
    std::vector<uint8_t> request = Head({dwGroup, n, dwRead, dwWrite});
    request.insert(request.end(), entries.begin(), entries.end());
    return request;
}

std::vector<uint8_t> U32Bytes(uint32_t v)
{
    std::vector<uint8_t> b;
    PutU32(b, v);
    return b;
}

class ServerTest : public testing::Test {
protected:
    // The client finds the simulator through Port(), which must be the real port and not 0. A
    // failed ASSERT here makes googletest skip the test body, so the bodies use m_sim without a
    // check.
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
    // Looks in runtime 851 only and drops the group, so callers pair the result with
    // kDataAreaGroup. The offset is valid until the program changes; tests that change it ask
    // again or keep the old one on purpose.
    uint32_t OffsetOf(const char* pszPath)
    {
        uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
        EXPECT_TRUE(m_sim->Locate(851, pszPath, dwGroup, dwOffset, dwSize)) << pszPath;
        return dwOffset;
    }
    // Strips result and length, the first 8 bytes of the answer's data, after checking that the
    // stated length is what really follows. On an error it records a failure and returns an empty
    // vector, so callers that index into the result check its size first or compare it whole.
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

TEST_F(ServerTest, DeviceInfoAnswerSwapsAddressesAndEchoesInvokeId)
{
    Client client(m_sim->Port());
    ASSERT_TRUE(client.Connected());
    Frame f = client.Request(1, {});
    // The 24 bytes of data are a 4-byte result, one byte each for version and revision, two for
    // the build, and 16 for the name.
    EXPECT_EQ(f.TcpLength(), 32u + 24u);
    EXPECT_EQ(std::memcmp(f.Ams(), kClientNetId, 6), 0);   // target: the request's source
    EXPECT_EQ(f.TargetPort(), kClientPort);
    EXPECT_EQ(std::memcmp(f.Ams() + 8, kNetId, 6), 0);     // source: the request's target
    EXPECT_EQ(f.SourcePort(), 851);
    EXPECT_EQ(f.Command(), 1);
    // The request went out with 0x0004; the answer keeps that bit and adds 0x0001, which marks it
    // as a response.
    EXPECT_EQ(f.Flags(), 0x0005);
    EXPECT_EQ(f.Error(), 0u);
    EXPECT_EQ(f.InvokeId(), client.LastInvokeId());
    ASSERT_EQ(f.DataLength(), 24u);
    EXPECT_EQ(f.Result(), 0u);
    EXPECT_EQ(f.Data()[4], 3);          // version, revision, build
    EXPECT_EQ(f.Data()[5], 1);
    EXPECT_EQ(U16(f.Data() + 6), 4024);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.Data() + 8), "Plc30 App");
}

TEST_F(ServerTest, ReadAndWriteVariablesByGroupAndOffset)
{
    Client client(m_sim->Port());
    std::vector<uint8_t> level = ReadPayload(client, kDataAreaGroup, OffsetOf("MAIN.Level"), 2);
    // As a 16-bit two's complement, -300 is 65536 - 300 = 65236 = 0xFED4, sent low byte first.
    EXPECT_EQ(level, (std::vector<uint8_t>{0xD4, 0xFE}));   // -300

    std::vector<uint8_t> write = Head({kDataAreaGroup, OffsetOf("MAIN.Values[2]"), 4});
    PutU32(write, 0xDEADBEEF);
    Frame f = client.Request(3, write);
    EXPECT_EQ(f.DataLength(), 4u);
    EXPECT_EQ(f.Result(), 0u);
    std::vector<uint8_t> bytes;
    // The lower-case path must find the same variable: names are looked up without regard to case.
    // Values[3] is checked next to show that a 4-byte write stops at the end of its element.
    ASSERT_TRUE(m_sim->ReadBytes(851, "main.values[2]", bytes));
    EXPECT_EQ(U32(bytes.data()), 0xDEADBEEFu);
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[3]"), "30");

    std::string strError;
    ASSERT_TRUE(m_sim->SetValueText(851, "MAIN.Motor.Label", "'abc'", strError)) << strError;
    std::vector<uint8_t> label = ReadPayload(client, kDataAreaGroup, OffsetOf("MAIN.Motor.Label"), 8);
    // STRING(7) takes 8 bytes with its terminator. The new text is padded with zeros, so nothing
    // of an earlier value shows behind it.
    EXPECT_EQ(label, (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
}

// Tells two levels of failure apart: a router error stands in the AMS header and again as the
// result, while an error of the runtime leaves the header at 0 and shows in the result alone.
struct ErrorCase {
    const char* pszWhat;
    uint16_t wCommand;
    std::vector<uint8_t> data;
    uint16_t wTarget;
    bool bOtherNetId;
    uint32_t dwAmsError;   // in the AMS header
    uint32_t dwResult;     // in the data
};

TEST_F(ServerTest, ErrorsAnsweredAsARouterAndARuntimeWould)
{
    // An offset beyond the area gives 0x703, a good offset with too long a length 0x705. The case
    // "write length not the data" announces 4 bytes but sends none, and the one before it carries
    // its 4 bytes, so that it fails for its group and not its length.
    const ErrorCase cases[] = {
        {"unknown AMS port", 2, Head({0xF008, 0, 1}), 853, false, 0x6, 0x6},
        {"other Net Id", 1, {}, 851, true, 0x7, 0x7},
        {"unknown index group", 2, Head({0x1234, 0, 1}), 851, false, 0, 0x702},
        {"offset past the data area", 2, Head({0x4040, 0x100000, 1}), 851, false, 0, 0x703},
        {"length past the data area", 2, Head({0x4040, 0, 0x100000}), 851, false, 0, 0x705},
        {"write to the symbol version", 3, Head({0xF008, 0, 4, 0}), 851, false, 0, 0x701},
        {"write length not the data", 3, Head({0x4040, 0, 4}), 851, false, 0, 0x705},
        {"table read too short", 2, Head({0xF00B, 0, 4}), 851, false, 0, 0x705},
        {"read-write of another group", 9, Head({0x4040, 0, 4, 0}), 851, false, 0, 0x702},
        {"unknown command", 5, {}, 851, false, 0, 0x701},
    };
    Client client(m_sim->Port());
    // Differs from kNetId in the last byte only, so a comparison of fewer than six bytes would let
    // it through.
    const uint8_t otherNetId[6] = {5, 1, 2, 3, 1, 2};
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        client.Send(c.wCommand, c.data, c.wTarget, c.bOtherNetId ? otherNetId : kNetId);
        Frame f;
        ASSERT_TRUE(client.Receive(f));
        EXPECT_EQ(f.Flags(), 0x0005);
        // Even a port without a runtime is named as the source of its answer: the request to 853
        // is answered as from 853. All cases share one connection, so none of these errors may
        // close it.
        EXPECT_EQ(f.SourcePort(), c.wTarget);
        EXPECT_EQ(f.InvokeId(), client.LastInvokeId());
        EXPECT_EQ(f.Error(), c.dwAmsError);
        EXPECT_EQ(f.Result(), c.dwResult);
    }
}

TEST_F(ServerTest, SumReadAnswersEveryItemAndOneFailingItemKeepsItsDataArea)
{
    Fault fail;
    fail.eKind = FaultKind::FailSumItem;
    // Items are counted from 0, so this hits the second one, MAIN.Values[1].
    fail.nItem = 1;
    fail.dwError = 0x710;
    m_sim->AddFault(fail);
    Client client(m_sim->Port());
    // group, item count, read length, write length, then the items
    std::vector<uint8_t> items = Head({0xF080, 3, (4 + 2) + (4 + 4) + (4 + 4), 36});
    // The 2u and 4u are needed because the loop deduces an initializer list, whose elements must
    // all have one type; plain int literals would not compile beside uint32_t values.
    for (uint32_t w : {kDataAreaGroup, OffsetOf("MAIN.Level"), 2u, kDataAreaGroup,
                       OffsetOf("MAIN.Values[1]"), 4u, kDataAreaGroup, OffsetOf("MAIN.Values[3]"), 4u})
        PutU32(items, w);
    Frame f = client.Request(9, items);
    ASSERT_EQ(f.Result(), 0u);
    ASSERT_EQ(f.DataLength(), 8u + 22u);
    EXPECT_EQ(U32(f.Data() + 4), 22u);
    // Three 4-byte results come first, then the data areas: Level at 12, Values[1] at 14,
    // Values[3] at 18, 22 bytes in all. A failed item keeps its place filled with zeros; if it
    // were left out, every later value would be read from the wrong offset.
    const uint8_t* p = f.Data() + 8;
    EXPECT_EQ(U32(p), 0u);
    EXPECT_EQ(U32(p + 4), 0x710u);
    EXPECT_EQ(U32(p + 8), 0u);
    EXPECT_EQ(U16(p + 12), 0xFED4);             // item 1
    EXPECT_EQ(U32(p + 14), 0u);                 // item 2's area, zeros
    EXPECT_EQ(U32(p + 18), 30u);                // item 3 after both lengths

    Frame again = client.Request(9, items);     // the fault was for one sum read
    EXPECT_EQ(U32(again.Data() + 8 + 4), 0u);
    EXPECT_EQ(U32(again.Data() + 8 + 14), 10u);

    // One item of 2 bytes needs a read length of 4 + 2 = 6. With 99 the whole command is refused
    // rather than the single item.
    std::vector<uint8_t> wrongLength = Head({0xF080, 1, 99, 12, kDataAreaGroup, 0, 2});
    EXPECT_EQ(client.Request(9, wrongLength).Result(), 0x705u);
}

TEST_F(ServerTest, SumWriteWritesItemByItem)
{
    Fault fail;
    fail.eKind = FaultKind::FailSumItem;
    fail.nItem = 3;
    fail.dwError = 0x745;
    m_sim->AddFault(fail);
    Client client(m_sim->Port());
    // The second item names an unknown group but still brings 2 bytes. They have to be skipped, or
    // the 77 of the third item would be taken from the wrong place. The fourth item, number 3 from
    // 0, is the one hit by the fault, so Values[3] stays at 30.
    Frame f = client.Request(9, SumRequest(0xF081, {{kDataAreaGroup, OffsetOf("MAIN.Level"), 0, {5, 0}},
                                                     {0x1234, 0, 0, {1, 2}},
                                                     {kDataAreaGroup, OffsetOf("MAIN.Values[2]"), 0, U32Bytes(77)},
                                                     {kDataAreaGroup, OffsetOf("MAIN.Values[3]"), 0, U32Bytes(88)}}));
    ASSERT_EQ(f.Result(), 0u);
    ASSERT_EQ(f.DataLength(), 8u + 16u);
    EXPECT_EQ(U32(f.Data() + 4), 16u);
    EXPECT_EQ(U32(f.Data() + 8), 0u);
    EXPECT_EQ(U32(f.Data() + 12), 0x702u);   // unknown group: this item only
    EXPECT_EQ(U32(f.Data() + 16), 0u);
    EXPECT_EQ(U32(f.Data() + 20), 0x745u);   // the injected failure is not written
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "5");
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[2]"), "77");
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[3]"), "30");
}

TEST_F(ServerTest, SumReadWriteAnswersEachItemWithItsReturnedBytes)
{
    Client client(m_sim->Port());
    // The first item reads 1 byte, the second writes 4, the third fails and the fourth reads 4
    // back. The request allows for 4 * 8 + 1 + 4 + 4 = 41 bytes, but the answer has only 37.
    Frame f = client.Request(9, SumRequest(0xF082, {{0xF008, 0, 1, {}},
                                                     {kDataAreaGroup, OffsetOf("MAIN.Values[1]"), 0, U32Bytes(41)},
                                                     {0x1234, 0, 4, {}},
                                                     {kDataAreaGroup, OffsetOf("MAIN.Values[1]"), 4, {}}}));
    ASSERT_EQ(f.Result(), 0u);
    const uint8_t* p = f.Data() + 8;
    ASSERT_EQ(f.DataLength(), 8u + 4 * 8u + 1u + 4u);
    EXPECT_EQ(U32(f.Data() + 4), 4 * 8u + 5u);
    // Pairs of result and returned length. Unlike in a sum read, the failed third item takes no
    // room in the data: its length is 0, so the last value follows the 1-byte symbol version
    // directly at 33. A reader has to add up the returned lengths, not the requested ones.
    const uint32_t expected[4][2] = {{0, 1}, {0, 0}, {0x702, 0}, {0, 4}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(U32(p + 8 * i), expected[i][0]) << "item " << i;
        EXPECT_EQ(U32(p + 8 * i + 4), expected[i][1]) << "item " << i;
    }
    EXPECT_EQ(p[32], 1);                 // the symbol version
    EXPECT_EQ(U32(p + 33), 41u);         // read after the write in the same command
}

TEST_F(ServerTest, SumCommandsTakeAtMost500SubCommands)
{
    struct Case { uint32_t dwGroup; size_t nItems; uint32_t dwResult; };
    // Each group is tried on both sides of the limit, since a check for only one of them, or one
    // off by one, would pass a single case.
    const Case cases[] = {{0xF080, 500, 0}, {0xF080, 501, 0x705}, {0xF081, 500, 0},
                          {0xF081, 501, 0x705}, {0xF082, 500, 0}, {0xF082, 501, 0x705}};
    Client client(m_sim->Port());
    const uint32_t dwLevel = OffsetOf("MAIN.Level");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dwGroup << " with " << std::dec << c.nItems);
        // The item must suit its group: a sum write carries 2 bytes and reads none, the others
        // read 2 and write none. Only the number of items then decides between success and 0x705.
        SumItem item{kDataAreaGroup, dwLevel, c.dwGroup == 0xF081 ? 0u : 2u, {}};
        if (c.dwGroup == 0xF081)
            item.write = {9, 0};
        Frame f = client.Request(9, SumRequest(c.dwGroup, std::vector<SumItem>(c.nItems, item)));
        EXPECT_EQ(f.Result(), c.dwResult);
        if (c.dwResult != 0)
            EXPECT_EQ(f.DataLength(), 8u);   // refused as a whole: no item answered
        else
            EXPECT_EQ(U32(f.Data() + 8 + 4 * (c.nItems - 1) * (c.dwGroup == 0xF082 ? 2 : 1)), 0u);
    }
}

// The name goes out without a terminating zero; its length is given by the write length in front
// of it.
std::vector<uint8_t> NameBytes(const std::string& str) { return std::vector<uint8_t>(str.begin(), str.end()); }

// A handle by name through a single read-write of 0xF003; 0 when refused (result in dwResult).
uint32_t GetHandle(Client& client, const std::string& strName, uint32_t* pdwResult = nullptr)
{
    std::vector<uint8_t> request = Head({0xF003, 0, 4, static_cast<uint32_t>(strName.size())});
    std::vector<uint8_t> name = NameBytes(strName);
    request.insert(request.end(), name.begin(), name.end());
    Frame f = client.Request(9, request);
    if (pdwResult)
        *pdwResult = f.Result();
    // A handle is accepted only from an answer of 4 + 4 + 4 bytes that also states a length of 4.
    // Callers take 0 as failure and pass pdwResult if they need the reason.
    return f.Result() == 0 && f.DataLength() == 12 && U32(f.Data() + 4) == 4 ? U32(f.Data() + 8) : 0;
}

TEST_F(ServerTest, HandlesReadAndWriteTheirVariableAlone)
{
    Client client(m_sim->Port());
    uint32_t dwValue = GetHandle(client, "main.VALUES[2]"), dwLabel = GetHandle(client, "MAIN.Motor.Label");
    ASSERT_NE(dwValue, 0u);
    ASSERT_NE(dwLabel, 0u);
    EXPECT_NE(dwValue, dwLabel);
    // A handle must not simply be the offset, because it has to go on meaning the same variable
    // after an online change moves it.
    EXPECT_NE(dwValue, OffsetOf("MAIN.Values[2]"));
    EXPECT_EQ(m_sim->OpenHandles(851), 2u);

    EXPECT_EQ(ReadPayload(client, 0xF005, dwValue, 4), U32Bytes(20));
    // Writes 3 of the label's 8 bytes: a handle accepts less than the whole variable. The text
    // reads back as 'xyz' because the byte behind it was already 0 with the old value 'M1'.
    std::vector<uint8_t> write = Head({0xF005, dwLabel, 3});
    write.insert(write.end(), {'x', 'y', 'z'});
    EXPECT_EQ(client.Request(3, write).Result(), 0u);
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Motor.Label"), "'xyz'");

    // In sum commands: 0xF005 items read and write, 0xF003 items of a sum read-write get handles.
    Frame w = client.Request(9, SumRequest(0xF081, {{0xF005, dwValue, 0, U32Bytes(222)}}));
    EXPECT_EQ(U32(w.Data() + 8), 0u);
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[2]"), "222");
    // Two results fill bytes 8 to 15 of the data, so the first value stands at 16. The unknown
    // handle fails its own item only.
    Frame r = client.Request(9, SumRequest(0xF080, {{0xF005, dwValue, 4, {}}, {0xF005, 0x7777, 4, {}}}));
    EXPECT_EQ(U32(r.Data() + 8), 0u);
    EXPECT_EQ(U32(r.Data() + 12), 0x710u);       // never given
    EXPECT_EQ(U32(r.Data() + 16), 222u);
    // Here each item has result and length, so the second result is at 16 and the new handle at
    // 24, behind both pairs. The handle is then used in a single read to show that it is a working
    // one.
    Frame h = client.Request(9, SumRequest(0xF082, {{0xF003, 0, 4, NameBytes("MAIN.Level")},
                                                     {0xF003, 0, 4, NameBytes("MAIN.Nothing")}}));
    ASSERT_EQ(U32(h.Data() + 8), 0u);
    EXPECT_EQ(U32(h.Data() + 12), 4u);
    EXPECT_EQ(U32(h.Data() + 16), 0x710u);
    EXPECT_EQ(ReadPayload(client, 0xF005, U32(h.Data() + 24), 2), (std::vector<uint8_t>{0xD4, 0xFE}));

    struct Refusal { const char* pszWhat; uint16_t wCommand; std::vector<uint8_t> data; uint32_t dwResult; };
    // Brings the full 8 bytes it announces, so the refusal comes from the variable's size of 4 and
    // not from a length that contradicts the data.
    std::vector<uint8_t> tooLong = Head({0xF005, dwValue, 8, 0, 0});
    const Refusal refusals[] = {
        {"read past the variable", 2, Head({0xF005, dwValue, 5}), 0x705},
        {"write past the variable", 3, tooLong, 0x705},
        {"release of no handle", 3, Head({0xF006, 0, 4, 0x7777}), 0x710},
        {"release with a short handle", 3, Head({0xF006, 0, 2, 0}), 0x705},
    };
    for (const Refusal& c : refusals) {
        std::vector<uint8_t> data = c.data;
        if (c.wCommand == 3)
            data.resize(12 + U32(&data[8]));
        EXPECT_EQ(client.Request(c.wCommand, data).Result(), c.dwResult) << c.pszWhat;
    }
    uint32_t dwResult = 0;
    EXPECT_EQ(GetHandle(client, "MAIN.Values[4]", &dwResult), 0u);
    EXPECT_EQ(dwResult, 0x710u);

    EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwValue})).Result(), 0u);
    EXPECT_EQ(client.Request(2, Head({0xF005, dwValue, 4})).Result(), 0x710u);   // released
    // Three handles were open, with the one from the sum command, and one has been released. The
    // refused lookups and releases in between must not have changed the number.
    EXPECT_EQ(m_sim->OpenHandles(851), 2u);
    std::string strError;
    ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));          // a download
    // A handle from before the download answers 0x711, a released or never given one 0x710. The
    // outdated handle still counts as open and can be released, as the next line checks.
    EXPECT_EQ(client.Request(2, Head({0xF005, dwLabel, 1})).Result(), 0x711u);
    EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwLabel})).Result(), 0u);
}

TEST_F(ServerTest, UploadAndSymbolVersionBumpWithAnotherProgram)
{
    Client client(m_sim->Port());
    EXPECT_EQ(ReadPayload(client, 0xF008, 0, 1), std::vector<uint8_t>{1});
    // Of the 24 bytes, the words used here are the number of symbols at 0, the size of the symbol
    // table at 4, the number of types at 8 and the size of the type table at 12. The two uploads
    // ask for exactly these sizes.
    std::vector<uint8_t> info = ReadPayload(client, 0xF00F, 0, 24);
    ASSERT_EQ(info.size(), 24u);
    EXPECT_EQ(U32(&info[0]), 5u);   // the four variables and _AppInfo
    std::vector<uint8_t> symbols = ReadPayload(client, 0xF00B, 0, U32(&info[4]));
    EXPECT_EQ(symbols.size(), U32(&info[4]));
    std::vector<uint8_t> types = ReadPayload(client, 0xF00E, 0, U32(&info[12]));
    EXPECT_EQ(types.size(), U32(&info[12]));
    EXPECT_EQ(U32(&info[8]), 3u);   // ST_Motor, the array type and PlcAppSystemInfo

    std::string strError;
    ASSERT_TRUE(m_sim->SetValueText(851, "MAIN.Level", "77", strError));
    // A program that does not compile must leave the running one alone: the version stays at 1.
    // The error names main.st because no other file name came with the new text.
    EXPECT_FALSE(m_sim->BumpSymbolVersion(851, std::string("PROGRAM MAIN VAR x : NOPE; END_VAR END_PROGRAM"), strError));
    EXPECT_EQ(strError, "main.st:1: unknown type NOPE");
    EXPECT_EQ(m_sim->SymbolVersion(851), 1);
    ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::string("PROGRAM MAIN VAR Added : BOOL; Level : INT; END_VAR END_PROGRAM"), strError)) << strError;
    EXPECT_EQ(ReadPayload(client, 0xF008, 0, 1), std::vector<uint8_t>{2});
    info = ReadPayload(client, 0xF00F, 0, 24);
    // Added, Level and _AppInfo are left. Of the types only PlcAppSystemInfo remains, as the new
    // program uses neither ST_Motor nor an array.
    EXPECT_EQ(U32(&info[0]), 3u);
    EXPECT_EQ(U32(&info[8]), 1u);
    // Level is still an INT under the same name, so its value survives although the variable in
    // front of it changed. Values is gone and gives no text at all.
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "77");   // kept across the change
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Values[1]"), std::nullopt);
    // Each runtime counts its own symbol version: 852 goes from 1 to 2 regardless of the changes
    // to 851.
    ASSERT_TRUE(m_sim->BumpSymbolVersion(852, std::nullopt, strError));
    EXPECT_EQ(m_sim->SymbolVersion(852), 2);
}

TEST_F(ServerTest, AppInfoSaysWhenTheProgramWasBuiltAndIsOptional)
{
    const std::string strAppInfo = "TwinCAT_SystemInfoVarList._AppInfo";
    uint32_t dwGroup = 0, dwOffset = 0, dwSize = 0;
    ASSERT_TRUE(m_sim->Locate(851, strAppInfo, dwGroup, dwOffset, dwSize));
    EXPECT_EQ(dwOffset, 0u);   // first in the data area: no program change moves it
    ASSERT_TRUE(m_sim->Locate(851, strAppInfo + ".OnlineChangeCnt", dwGroup, dwOffset, dwSize));
    EXPECT_EQ(dwSize, 4u);
    EXPECT_EQ(m_sim->GetValueText(851, strAppInfo + ".OnlineChangeCnt"), "0");
    EXPECT_EQ(m_sim->GetValueText(851, strAppInfo + ".AdsPort"), "851");
    EXPECT_EQ(m_sim->GetValueText(852, strAppInfo + ".AdsPort"), "852");
    // The fallback "0" keeps stoul from throwing when the variable is missing; the comparison
    // below then fails and reports it.
    uint32_t dwBuilt = static_cast<uint32_t>(std::stoul(m_sim->GetValueText(851, strAppInfo + ".AppTimestamp").value_or("0")));
    EXPECT_GT(dwBuilt, 1700000000u);
    std::string strError;
    ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));   // a download builds anew
    // Has to be strictly greater, however soon the download follows the start, because a client
    // recognises a new build by a changed timestamp.
    EXPECT_GT(std::stoul(m_sim->GetValueText(851, strAppInfo + ".AppTimestamp").value_or("0")), dwBuilt);

    SimConfig config;
    config.runtimes = {RuntimeConfig{851, kProgram, "main.st"}};
    config.runtimes[0].bAppInfo = false;
    auto without = PlcSim::Start(config, strError);
    ASSERT_TRUE(without) << strError;
    EXPECT_FALSE(without->Locate(851, strAppInfo, dwGroup, dwOffset, dwSize));
    EXPECT_TRUE(without->Locate(851, "MAIN.Counter", dwGroup, dwOffset, dwSize));
    // Without _AppInfo in front, the first variable of the program moves to offset 0.
    EXPECT_EQ(dwOffset, 0u);
}

// The program the changes switch to: Level moves behind a new array, Values changes its element
// type, Counter is gone.
const char kChangedProgram[] = R"(
TYPE ST_Motor : STRUCT  Speed : INT := 1200;  Label : STRING(7) := 'M1';  END_STRUCT END_TYPE
PROGRAM MAIN VAR
  Pad : ARRAY [0..9] OF INT;
  Level : INT;
  Motor : ST_Motor;
  Values : ARRAY [1..3] OF INT;
END_VAR END_PROGRAM)";

TEST_F(ServerTest, EveryKindOfProgramChangeAsAPlcMakesIt)
{
    // The handle fields hold the result expected when an old handle is read after the change: 0
    // for one still good, 0x711 for one whose variable is gone or changed, 0x710 for one the
    // runtime no longer knows.
    struct Case {
        const char* pszWhat;
        ChangeKind eKind;
        std::optional<uint8_t> byVersion;
        uint8_t byVersionAfter;
        uint32_t dwOnlineChangesAfter;
        bool bNewTimestamp, bConnectionClosed;
        uint32_t dwLevelHandle, dwValuesHandle, dwCounterHandle; // results after the change
    };
    // Each starts at symbol version 3 after one online change.
    const Case cases[] = {
        {"online change", ChangeKind::OnlineChange, std::nullopt, 3, 2, false, false, 0, 0x711, 0x711},
        {"download", ChangeKind::Download, std::nullopt, 4, 0, true, false, 0x711, 0x711, 0x711},
        {"restart, same version", ChangeKind::Restart, std::nullopt, 3, 0, true, true, 0x710, 0x710, 0x710},
        {"restart, version from 1", ChangeKind::Restart, 1, 1, 0, true, true, 0x710, 0x710, 0x710},
    };
    const std::string strStamp = "TwinCAT_SystemInfoVarList._AppInfo.AppTimestamp";
    const std::string strCount = "TwinCAT_SystemInfoVarList._AppInfo.OnlineChangeCnt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // The first pass also replaces the simulator that googletest's own SetUp call started;
        // assigning to m_sim destroys the previous one.
        SetUp();   // a fresh simulator per case
        std::string strError;
        // Two bumps take the version from 1 to 3, then an online change to the same program raises
        // only the count. Starting from 3 and 1 makes a reset visible, which it would not be from
        // the initial values.
        ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));
        ASSERT_TRUE(m_sim->BumpSymbolVersion(851, std::nullopt, strError));
        ASSERT_TRUE(m_sim->ChangeProgram(851, {ChangeKind::OnlineChange, std::nullopt, {}, std::nullopt}, strError));
        ASSERT_TRUE(m_sim->SetValueText(851, "MAIN.Level", "77", strError));
        Client client(m_sim->Port());
        // Level is asked for first and so gets the first handle of this runtime; the check after a
        // restart relies on that order.
        uint32_t dwLevel = GetHandle(client, "MAIN.Level"), dwValues = GetHandle(client, "MAIN.Values[2]"),
                 dwCounter = GetHandle(client, "MAIN.Counter");
        const uint32_t dwLevelOffset = OffsetOf("MAIN.Level");
        const std::string strBuilt = m_sim->GetValueText(851, strStamp).value_or("");

        ASSERT_TRUE(m_sim->ChangeProgram(851, {c.eKind, std::string(kChangedProgram), "changed.st", c.byVersion}, strError))
            << strError;
        EXPECT_EQ(m_sim->SymbolVersion(851), c.byVersionAfter);
        EXPECT_EQ(m_sim->GetValueText(851, strCount), std::to_string(c.dwOnlineChangesAfter));
        EXPECT_EQ(m_sim->OnlineChanges(851), c.dwOnlineChangesAfter);
        EXPECT_EQ(m_sim->GetValueText(851, strStamp) != strBuilt, c.bNewTimestamp);
        EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "77");   // same name and type: kept
        // Makes sure that the variable really moved, since otherwise a handle that merely
        // remembered its offset would pass as well.
        EXPECT_NE(OffsetOf("MAIN.Level"), dwLevelOffset);
        // Waits 100 ms for a close that must not come in the first two cases. No answer may be
        // outstanding here, as its first byte would be taken from the stream.
        EXPECT_EQ(client.ClosedByPeer(100), c.bConnectionClosed);
        if (c.bConnectionClosed) {
            Client again(m_sim->Port());
            // The first handle after a restart has the same number as the old handle of Level but
            // now means Motor.Speed. That is why the old Level handle is not read in this branch,
            // only the two whose numbers have not been given again.
            EXPECT_EQ(GetHandle(again, "MAIN.Motor.Speed"), dwLevel) << "handles numbered from the first again";
            EXPECT_EQ(again.Request(2, Head({0xF005, dwValues, 2})).Result(), c.dwValuesHandle);
            EXPECT_EQ(again.Request(2, Head({0xF005, dwCounter, 4})).Result(), c.dwCounterHandle);
            continue;
        }
        Frame level = client.Request(2, Head({0xF005, dwLevel, 2}));
        // Good after the online change only, where it must deliver 77 from the new place. Values
        // keeps its name but goes from DINT to INT, which is enough to make its handle answer
        // 0x711.
        EXPECT_EQ(level.Result(), c.dwLevelHandle);
        if (c.dwLevelHandle == 0) {
            EXPECT_EQ(U16(level.Data() + 8), 77) << "the handle follows its variable";
        }
        EXPECT_EQ(client.Request(2, Head({0xF005, dwValues, 2})).Result(), c.dwValuesHandle);
        EXPECT_EQ(client.Request(2, Head({0xF005, dwCounter, 4})).Result(), c.dwCounterHandle);
        EXPECT_EQ(client.Request(3, Head({0xF006, 0, 4, dwCounter})).Result(), 0u);  // released all the same
    }
}

TEST_F(ServerTest, ChangeAfterTheNthRequestFallsBetweenTwoRequests)
{
    Client client(m_sim->Port());
    const uint32_t dwLevel = OffsetOf("MAIN.Level");
    std::string strError;
    // The program is compiled when the change is scheduled, so a mistake shows at once and not at
    // some later request.
    ASSERT_FALSE(m_sim->ChangeProgramAfter({}, 1, 851, {ChangeKind::OnlineChange, std::string("PROGRAM"), "x.st", {}}, strError));
    EXPECT_EQ(strError, "x.st:1: expected a program name, found the end of the text");
    // The match names port, command and group: writes to the data area of 851. The change is due
    // with the third of them.
    ASSERT_TRUE(m_sim->ChangeProgramAfter({851, 3, kDataAreaGroup}, 3, 851,
                                          {ChangeKind::OnlineChange, std::string(kChangedProgram), "changed.st", {}}, strError));
    EXPECT_EQ(m_sim->PendingChanges(), 1u);
    client.Request(2, Head({kDataAreaGroup, dwLevel, 2}));   // a read does not count
    for (uint32_t n = 1; n <= 4; ++n) {
        // The change has to be in place once the third answer has been received, and the fourth
        // write must find it: the count is 0 before writes 1 to 3 and 1 before the fourth.
        EXPECT_EQ(m_sim->OnlineChanges(851), n <= 3 ? 0u : 1u) << "before write " << n;
        std::vector<uint8_t> write = Head({kDataAreaGroup, dwLevel, 2});
        write.insert(write.end(), {uint8_t(n), 0});
        EXPECT_EQ(client.Request(3, write).Result(), 0u);
        if (n <= 3) {
            EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), std::to_string(n));
        }
    }
    // The fourth write uses the offset taken before the change. It is answered with success, yet
    // Level keeps the 3 carried over, which is what happens to a client that misses an online
    // change.
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Level"), "3") << "the 4th write went to the old place";
    EXPECT_EQ(m_sim->PendingChanges(), 0u);

    // A restart lets the answer of its request out, then closes the connection.
    ASSERT_TRUE(m_sim->ChangeProgramAfter({{}, 9, 0xF080}, 2, 851, {ChangeKind::Restart, std::nullopt, {}, 1}, strError));
    const std::vector<uint8_t> sum = SumRequest(0xF080, {{0xF008, 0, 1, {}}});
    EXPECT_EQ(client.Request(9, sum).Result(), 0u);
    EXPECT_EQ(client.Request(9, sum).Result(), 0u);
    EXPECT_EQ(m_sim->SymbolVersion(851), 1);
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, GuardItemFailsOnlyInSumCommandsThatCarryIt)
{
    std::string strOut;
    // The arguments are the index group, the error and how many times it strikes.
    ASSERT_TRUE(m_sim->RunCommand("failgroup 0xF008 0x745 2", strOut)) << strOut;
    Client client(m_sim->Port());
    const std::vector<uint8_t> plain = SumRequest(0xF080, {{kDataAreaGroup, OffsetOf("MAIN.Level"), 2, {}}});
    const std::vector<uint8_t> guarded = SumRequest(0xF080, {{0xF008, 0, 1, {}}, {kDataAreaGroup, OffsetOf("MAIN.Level"), 2, {}}});
    const std::vector<uint8_t> guardedWrite = SumRequest(0xF082, {{0xF008, 0, 1, {}}, {kDataAreaGroup, OffsetOf("MAIN.Level"), 0, {1, 0}}});
    EXPECT_EQ(U32(client.Request(9, plain).Data() + 8), 0u);
    // Neither this single read nor the sum read before it may use up one of the two failures, or
    // the guarded commands below would run out early.
    EXPECT_EQ(client.Request(2, Head({0xF008, 0, 1})).Result(), 0u);   // a single read is not hit
    Frame first = client.Request(9, guarded);
    EXPECT_EQ(U32(first.Data() + 8), 0x745u);
    EXPECT_EQ(U32(first.Data() + 12), 0u);
    Frame second = client.Request(9, guardedWrite);
    EXPECT_EQ(U32(second.Data() + 8), 0x745u);
    // The second item's result is at 16 here and at 12 in the sum read above, because a sum
    // read-write has 8 bytes for each item in front of the data. In both commands the item behind
    // the failing one succeeds.
    EXPECT_EQ(U32(second.Data() + 16), 0u);
    EXPECT_EQ(U32(client.Request(9, guarded).Data() + 8), 0u);        // twice, then gone
}

TEST_F(ServerTest, CountsRequestsByPortCommandAndGroup)
{
    Client client(m_sim->Port());
    client.Request(1, {});
    client.Request(2, Head({0xF008, 0, 1}));
    client.Request(2, Head({0xF008, 0, 1}), 852);
    client.Request(2, Head({0xF00F, 0, 24}));
    EXPECT_EQ(m_sim->RequestCount(), 4u);
    // A match holds port, command and group, and an empty part fits everything. Of the four
    // requests three are reads, two of them ask for 0xF008, and one of those two goes to 851.
    EXPECT_EQ(m_sim->RequestCount({{}, 2, {}}), 3u);
    EXPECT_EQ(m_sim->RequestCount({{}, 2, 0xF008}), 2u);
    EXPECT_EQ(m_sim->RequestCount({851, 2, 0xF008}), 1u);
    EXPECT_EQ(m_sim->RequestCount({{}, {}, 0xF00B}), 0u);
    // Requests already counted satisfy the wait at once. The second call needs one more than there
    // is and so runs out its 50 ms.
    EXPECT_TRUE(m_sim->WaitForRequests({852, {}, {}}, 1, 1000));
    EXPECT_FALSE(m_sim->WaitForRequests({852, {}, {}}, 2, 50));
    m_sim->ResetCounts();
    EXPECT_EQ(m_sim->RequestCount(), 0u);
}

TEST_F(ServerTest, UnrelatedFramesComeBeforeTheAnswer)
{
    struct Case { FaultKind eKind; const char* pszWhat; };
    Client client(m_sim->Port());
    // Each fault sends a frame ahead of the answer that differs from it in one respect only, so a
    // client that leaves out one of its comparisons is caught by exactly one case.
    for (Case c : {Case{FaultKind::OtherInvokeId, "invoke id"}, Case{FaultKind::OtherSource, "source"},
                   Case{FaultKind::OtherFlags, "flags"}, Case{FaultKind::OtherLengths, "lengths"}}) {
        SCOPED_TRACE(c.pszWhat);
        Fault fault;
        fault.eKind = c.eKind;
        m_sim->AddFault(fault);
        client.Send(2, Head({0xF008, 0, 1}));
        Frame first, answer;
        ASSERT_TRUE(client.Receive(first));
        ASSERT_TRUE(client.Receive(answer));
        EXPECT_EQ(answer.InvokeId(), client.LastInvokeId());
        EXPECT_EQ(answer.SourcePort(), 851);
        EXPECT_EQ(answer.Flags(), 0x0005);
        EXPECT_EQ(first.InvokeId() != answer.InvokeId(), c.eKind == FaultKind::OtherInvokeId);
        EXPECT_EQ(first.SourcePort() != answer.SourcePort(), c.eKind == FaultKind::OtherSource);
        EXPECT_EQ(first.Flags(), c.eKind == FaultKind::OtherFlags ? 0x0004 : 0x0005);
        EXPECT_EQ(first.DataLength(), answer.DataLength());
        // With wrong lengths the outer length is 4 more than header and data need, while the inner
        // one stays right. The 4 bytes are really sent: Receive goes by the outer length, and the
        // answer behind would otherwise be read from the wrong place.
        EXPECT_EQ(first.TcpLength(), answer.TcpLength() + (c.eKind == FaultKind::OtherLengths ? 4u : 0u));
    }
}

TEST_F(ServerTest, ChatterSendsOtherFramesInsteadOfTheAnswer)
{
    Fault chatter;
    chatter.eKind = FaultKind::Chatter;
    chatter.dwChatterEveryMs = 20;
    chatter.nChatterFrames = 3;
    m_sim->AddFault(chatter);
    Client client(m_sim->Port());
    client.Send(2, Head({0xF008, 0, 1}));
    for (int n = 0; n < 3; ++n) {
        Frame frame;
        ASSERT_TRUE(client.Receive(frame));
        EXPECT_NE(frame.InvokeId(), client.LastInvokeId());
    }
    uint8_t b;
    // -1 and not 0: the connection is still open but silent. The next request is answered
    // normally, as the fault was good for one request.
    EXPECT_EQ(client.RecvSome(&b, 1, 200), -1) << "the answer never comes";
    client.Send(2, Head({0xF008, 0, 1}));
    Frame answer;
    ASSERT_TRUE(client.Receive(answer));
    EXPECT_EQ(answer.InvokeId(), client.LastInvokeId());
}

TEST_F(ServerTest, ShortHeaderIsALoneSixBytesBeforeTheAnswer)
{
    Fault fault;
    fault.eKind = FaultKind::ShortHeader;
    // Any value below 32 shows the case, since Receive then stops after the 6 bytes. The 10 bytes
    // it promises are not sent; the answer follows directly.
    fault.dwHeaderLength = 10;
    m_sim->AddFault(fault);
    Client client(m_sim->Port());
    client.Send(1, {});
    Frame shortOne, answer;
    ASSERT_TRUE(client.Receive(shortOne));
    EXPECT_EQ(shortOne.bytes.size(), 6u);
    EXPECT_EQ(shortOne.TcpLength(), 10u);
    ASSERT_TRUE(client.Receive(answer));
    EXPECT_EQ(answer.InvokeId(), client.LastInvokeId());
    EXPECT_EQ(answer.Result(), 0u);
}

TEST_F(ServerTest, LyingLengthClaimsMoreDataThanFollows)
{
    Fault lie;
    lie.eKind = FaultKind::LyingLength;
    lie.dwDataLength = 0x6400000;
    m_sim->AddFault(lie);
    Client client(m_sim->Port());
    client.Send(1, {});
    // Read by hand, because Receive would make room for the claimed length and then wait in vain.
    // 38 is both headers, 6 + 32, and 24 the device info that really follows.
    std::vector<uint8_t> headers(38), data(24);
    ASSERT_TRUE(client.ReadExactly(headers.data(), headers.size(), 2000));
    EXPECT_EQ(U32(&headers[2]), 32u + 0x6400000u);
    EXPECT_EQ(U32(&headers[6 + 20]), 0x6400000u);
    ASSERT_TRUE(client.ReadExactly(data.data(), data.size(), 2000));
    EXPECT_STREQ(reinterpret_cast<const char*>(&data[8]), "Plc30 App");
    uint8_t b;
    EXPECT_EQ(client.RecvSome(&b, 1, 100), -1) << "nothing more than the real answer";
}

TEST_F(ServerTest, DropAndErrorFaultsCountDownAndFollowTheirMatch)
{
    Fault drop;
    drop.eKind = FaultKind::Drop;
    // The two faults wait side by side, and each is used up only by requests that fit its own
    // match: the reads of 0xF008 do not touch the two errors meant for command 1.
    drop.match.dwIndexGroup = 0xF008;
    m_sim->AddFault(drop);
    Fault error;
    error.eKind = FaultKind::Error;
    error.dwError = 0x745;
    error.nCount = 2;
    error.match.wCommand = 1;
    m_sim->AddFault(error);
    Client client(m_sim->Port());
    client.Send(2, Head({0xF008, 0, 1}));
    Frame f;
    EXPECT_FALSE(client.Receive(f, 200)) << "the first symbol version read is dropped";
    EXPECT_EQ(client.Request(2, Head({0xF008, 0, 1})).Result(), 0u);
    EXPECT_EQ(client.Request(1, {}).Result(), 0x745u);
    Frame second = client.Request(1, {});
    EXPECT_EQ(second.Result(), 0x745u);
    // A failed device info has the result alone, 4 bytes instead of 24, so a client must look at
    // the result before the fields behind it.
    EXPECT_EQ(second.DataLength(), 4u);
    EXPECT_EQ(client.Request(1, {}).Result(), 0u);
}

TEST_F(ServerTest, DelayHoldsTheAnswerBack)
{
    Fault delay;
    delay.eKind = FaultKind::Delay;
    delay.dwDelayMs = 150;
    m_sim->AddFault(delay);
    Client client(m_sim->Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request(1, {}).Result(), 0u);
    // Only a lower bound is checked, so a slow machine cannot make the test fail; steady_clock is
    // not affected by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(ServerTest, TrickledAnswerArrivesInPiecesAndWhole)
{
    Fault trickle;
    trickle.eKind = FaultKind::Trickle;
    trickle.nChunkBytes = 5;
    trickle.dwChunkPauseMs = 20;
    m_sim->AddFault(trickle);
    Client client(m_sim->Port());
    client.Send(1, {});
    // Larger than the whole frame of 62 bytes, so an answer sent in one go would arrive at once
    // and break the limit of 5.
    uint8_t buffer[128];
    ssize_t nFirst = client.RecvSome(buffer, sizeof buffer, 2000);
    EXPECT_GT(nFirst, 0);
    EXPECT_LE(nFirst, 5);
    Frame rest;
    // A time-out gives -1, which would put the end of the range before its start; max turns it
    // into an empty range, and the failed check above has already reported it.
    std::vector<uint8_t> whole(buffer, buffer + std::max<ssize_t>(nFirst, 0));
    // The answer is 6 + 32 + 24 = 62 bytes, and the tail is what the first piece left over. Put
    // together as a Frame, it shows that no byte was lost or doubled between the pieces.
    std::vector<uint8_t> tail(62 - whole.size());
    ASSERT_TRUE(client.ReadExactly(tail.data(), tail.size(), 2000));
    whole.insert(whole.end(), tail.begin(), tail.end());
    rest.bytes = whole;
    EXPECT_EQ(rest.TcpLength(), 56u);
    EXPECT_EQ(rest.InvokeId(), client.LastInvokeId());
    EXPECT_STREQ(reinterpret_cast<const char*>(rest.Data() + 8), "Plc30 App");
}

TEST_F(ServerTest, CloseFaultAndDisconnectEndTheConnection)
{
    Fault close;
    close.eKind = FaultKind::Close;
    m_sim->AddFault(close);
    {
        Client client(m_sim->Port());
        client.Send(1, {});
        EXPECT_TRUE(client.ClosedByPeer());
    }
    // A new connection is needed, since the fault closed the first instead of answering. It is
    // served normally, and CloseConnections then ends it without any request being involved.
    Client client(m_sim->Port());
    EXPECT_EQ(client.Request(1, {}).Result(), 0u);
    m_sim->CloseConnections();
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, JunkFrameBeforeTheAnswerAndCloseAfterIt)
{
    Fault junk;
    junk.eKind = FaultKind::Junk;
    junk.nJunkBytes = 40;
    m_sim->AddFault(junk);
    Fault closeAfter;
    closeAfter.eKind = FaultKind::CloseAfterAnswer;
    m_sim->AddFault(closeAfter);
    Client client(m_sim->Port());
    client.Send(1, {});
    Frame noise, answer;
    ASSERT_TRUE(client.Receive(noise));
    EXPECT_EQ(noise.bytes.size(), 6u + 40u);
    EXPECT_EQ(noise.TcpLength(), 40u);
    // The junk has a well-formed header whose data length fits its size, 40 - 32 = 8, so it can be
    // skipped as a frame and the answer is found right behind it.
    EXPECT_EQ(noise.DataLength(), 8u) << "the noise is taken whole";
    ASSERT_TRUE(client.Receive(answer));
    EXPECT_EQ(answer.InvokeId(), client.LastInvokeId());
    EXPECT_EQ(answer.Result(), 0u);
    // Both faults act on the same request: junk first, then the answer, then the close. The answer
    // must be received before this check, which would otherwise eat its first byte.
    EXPECT_TRUE(client.ClosedByPeer());
    Client next(m_sim->Port());
    EXPECT_EQ(next.Request(1, {}).Result(), 0u) << "both faults counted down";
}

TEST_F(ServerTest, RefusedConnectionsAndListeningAgainOnTheSamePort)
{
    uint16_t wPort = m_sim->Port();
    m_sim->SetRefuse(RefuseMode::CloseAtOnce);
    {
        Client client(wPort);
        // The connect itself succeeds and the close comes after it, whereas in the next mode the
        // connect already fails. A client meets these as two different errors.
        ASSERT_TRUE(client.Connected());
        EXPECT_TRUE(client.ClosedByPeer());
    }
    m_sim->SetRefuse(RefuseMode::NotListening);
    EXPECT_FALSE(Client(wPort).Connected());
    m_sim->SetRefuse(RefuseMode::Accept);
    Client client(wPort);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Request(1, {}).Result(), 0u);
    // The connection closed at once counts as accepted, the attempt made while nobody listened
    // does not.
    EXPECT_EQ(m_sim->AcceptedConnections(), 2u);
}

TEST_F(ServerTest, BadFramesFromTheClient)
{
    Client client(m_sim->Port());
    client.Send(1, {}, 851, kNetId, 0x0005);     // an answer, not a request: ignored
    Frame f;
    // An ignored frame gets no answer but leaves the connection usable, as the next request shows.
    // The length below 32 ends it, because no frame boundary can be relied on after that.
    EXPECT_FALSE(client.Receive(f, 100));
    EXPECT_EQ(client.Request(1, {}).Result(), 0u);
    client.SendRaw({0, 0, 10, 0, 0, 0});         // a length below 32: the connection ends
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, ConnectionsAreServedAtOnce)
{
    Fault delay;
    delay.eKind = FaultKind::Delay;
    delay.dwDelayMs = 500;
    delay.match.wAmsPort = 851;
    m_sim->AddFault(delay);
    Client slow(m_sim->Port()), quick(m_sim->Port());
    slow.Send(1, {}, 851);
    // Makes sure the slow request has been taken before the quick one is sent; without the wait
    // the quick answer could come first simply by being earlier.
    ASSERT_TRUE(m_sim->WaitForRequests({851, {}, {}}, 1, 1000));
    EXPECT_EQ(quick.Request(1, {}, 852).SourcePort(), 852);
    Frame f;
    // With a time-out of 0 this only looks whether something has arrived. As nothing is read, the
    // next call still begins at the start of the frame.
    EXPECT_FALSE(slow.Receive(f, 0)) << "the delayed answer is still to come";
    EXPECT_TRUE(slow.Receive(f, 3000));
    EXPECT_EQ(m_sim->OpenConnections(), 2u);
}

TEST_F(ServerTest, CommandLanguage)
{
    struct Case { const char* pszLine; bool bOk; };
    // The lines run in order on one simulator and build on each other: the 5 set here is read back
    // below, and the last "clear" removes the faults and the scheduled change that earlier lines
    // left behind, so that they cannot disturb the requests further down.
    const Case cases[] = {
        {"", true}, {"help", true}, {"status", true}, {"get 851 MAIN.Level", true},
        {"get 851 MAIN.Motor", false}, {"set 851 MAIN.Level 5", true}, {"set 851 MAIN.Level x", false},
        {"bump 852", true}, {"bump 999", false}, {"bump 851 /nonexistent.st", false},
        {"delay 10 2 port=852", true}, {"drop 1 cmd=2 group=0xF008", true}, {"drop 0", false},
        {"unrelated invoke", true}, {"unrelated sideways", false}, {"short 40", false},
        {"trickle 4 0", true}, {"lie", true}, {"lie 8 2 cmd=1", true}, {"lie -1", false}, {"failitem 1 0x710 -1", true}, {"error", false},
        {"chatter 300", true}, {"chatter 300 5 2 cmd=2", true}, {"chatter 300 0", false}, {"chatter", false},
        {"refuse sometimes", false}, {"clear", true}, {"frobnicate", false}, {"drop port=x", false},
        {"online 852", true}, {"online 999", false}, {"restart 852 version=1", true}, {"restart 852 version=300", false},
        {"download 852 version=2", false}, {"online 852 /nonexistent.st", false}, {"after 3 cmd=3 online 852", true},
        {"after 0 online 852", false}, {"after 2 cmd=3 sideways 852", false}, {"after 2 cmd=x online 852", false},
        {"failgroup 0xF008 0x745", true}, {"failgroup 0xF008", false}, {"clear", true},
    };
    for (const Case& c : cases) {
        std::string strOut;
        EXPECT_EQ(m_sim->RunCommand(c.pszLine, strOut), c.bOk) << c.pszLine << " -> " << strOut;
    }
    std::string strOut;
    ASSERT_TRUE(m_sim->RunCommand("get 851 MAIN.Level", strOut));
    EXPECT_EQ(strOut, "5\n");
    EXPECT_EQ(m_sim->SymbolVersion(852), 1);   // bumped, then restarted counting from 1
    EXPECT_EQ(m_sim->PendingChanges(), 0u);    // clear drops the scheduled change
    // A bump from a file switches the program; a bad file's errors name it and its line.
    std::string strGood = testing::TempDir() + "plcsim_good.st", strBad = testing::TempDir() + "plcsim_bad.st";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(strGood) << "PROGRAM MAIN VAR Fresh : INT := 3; END_VAR END_PROGRAM";
    std::ofstream(strBad) << "PROGRAM MAIN VAR\n Fresh : NOPE; END_VAR END_PROGRAM";
    EXPECT_FALSE(m_sim->RunCommand("bump 851 " + strBad, strOut));
    EXPECT_EQ(strOut, strBad + ":2: unknown type NOPE\n");
    ASSERT_TRUE(m_sim->RunCommand("bump 851 " + strGood, strOut)) << strOut;
    // The first successful bump of 851: those in the table named a missing file or another port,
    // and the bad file just before changed nothing.
    EXPECT_EQ(strOut, "symbol version 2\n");
    EXPECT_EQ(m_sim->GetValueText(851, "MAIN.Fresh"), "3");
    // A command's fault takes effect: the failing item of every sum read until cleared.
    ASSERT_TRUE(m_sim->RunCommand("failitem 0 0x711 -1", strOut));
    Client client(m_sim->Port());
    std::vector<uint8_t> items = Head({0xF080, 1, 6, 12, kDataAreaGroup, 0, 2});
    EXPECT_EQ(U32(client.Request(9, items).Data() + 8), 0x711u);
    EXPECT_EQ(U32(client.Request(9, items).Data() + 8), 0x711u);
    ASSERT_TRUE(m_sim->RunCommand("clear", strOut));
    EXPECT_EQ(U32(client.Request(9, items).Data() + 8), 0u);
}

TEST(ServerCounterTest, CounterAdvancesOnItsPeriod)
{
    SimConfig config;
    config.runtimes = {RuntimeConfig{851, kProgram, "main.st"}};
    config.dwCounterPeriodMs = 5;
    std::string strError;
    auto sim = PlcSim::Start(config, strError);
    ASSERT_TRUE(sim) << strError;
    // Polls until the counter has moved, usually after a few milliseconds; the 5 seconds only
    // bound the wait on a busy machine or when it does not advance at all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim->GetValueText(851, "MAIN.Counter") == "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(sim->GetValueText(851, "MAIN.Counter"), "0");
}

TEST(ServerStartTest, StartFailuresSayWhy)
{
    struct Case { SimConfig config; const char* pszError; };
    SimConfig noRuntime;
    SimConfig badNetId;
    badNetId.strNetId = "1.2.3.4.5";
    badNetId.runtimes = {RuntimeConfig{}};
    SimConfig twice;
    twice.runtimes = {RuntimeConfig{}, RuntimeConfig{}};
    SimConfig badProgram;
    badProgram.runtimes = {RuntimeConfig{851, "PROGRAM", "p.st"}};
    SimConfig badAddress;
    badAddress.strListenAddress = "localhost";
    badAddress.runtimes = {RuntimeConfig{}};
    // Each configuration has one mistake and is otherwise valid, so the text must come from that
    // mistake. A default RuntimeConfig takes port 851, which is why two of them collide, and
    // "localhost" is refused because names are not resolved.
    for (const Case& c : {Case{noRuntime, "no runtime given"},
                          Case{badNetId, "not an AMS Net Id: 1.2.3.4.5"},
                          Case{twice, "AMS port 851 given twice"},
                          Case{badProgram, "p.st:1: expected a program name, found the end of the text"},
                          Case{badAddress, "cannot listen on localhost:0: not an IPv4 address"}}) {
        std::string strError;
        EXPECT_EQ(PlcSim::Start(c.config, strError), nullptr);
        EXPECT_EQ(strError, c.pszError);
    }
}

} // namespace
} // namespace plcsim

/*
 * Exercises the TCP calls of the platform layer over loopback: connecting, sending, receiving,
 * shutting down, binding and resolving. Several tests block one thread in a call and let another
 * end it by a shutdown, a byte or a stop flag, with time limits that tell a wake-up from a plain
 * time-out. Errors are expected under their Winsock numbers on every system.
 */
#include "TestSupport.h"

#include "platform/Time.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { plat::StartSockets(); }
    // The sockets are locals of the test body, so they are closed before the socket layer is
    // stopped.
    void TearDown() override { plat::StopSockets(); }
};

TEST_F(SocketTest, ConnectsSendsAndReceivesBothWaysOverLoopback)
{
    LoopbackPair pair = ConnectOverLoopback();
    ASSERT_TRUE(pair.server);

    uint32_t dwAddr = 0;
    uint16_t wPort = 0;
    ASSERT_TRUE(plat::SocketLocalEndpoint(pair.client.Get(), dwAddr, wPort));
    EXPECT_EQ(dwAddr, Loopback());
    EXPECT_NE(wPort, 0);
    // The client's end has a port of its own, chosen by the system, not the one it connected to.
    EXPECT_NE(wPort, pair.wPort);

    EXPECT_EQ(plat::SocketSend(pair.client.Get(), "request", 7), 7);
    EXPECT_EQ(ReceiveBytes(pair.server.Get(), 7), "request");
    EXPECT_EQ(plat::SocketSend(pair.server.Get(), "answer", 6), 6);
    EXPECT_EQ(ReceiveBytes(pair.client.Get(), 6), "answer");

    pair.server.Reset();
    char c;
    EXPECT_EQ(plat::SocketRecv(pair.client.Get(), &c, 1), 0) << "a closed peer reads as 0";
}

TEST_F(SocketTest, ShutdownFromAnotherThreadWakesABlockedReceive)
{
    LoopbackPair pair = ConnectOverLoopback();
    ASSERT_TRUE(pair.server);
    // The thread gets a copy of the handle and so does not touch the owning object, which stays
    // with this thread.
    plat::SocketHandle sClient = pair.client.Get();
    std::future<int> received = std::async(std::launch::async, [sClient] {
        char buf[16];
        return plat::SocketRecv(sClient, buf, sizeof buf);
    });
    plat::SleepMs(100);
    // Shows that the receive is still waiting, so that its later end can be put down to the
    // shutdown.
    EXPECT_EQ(received.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "nothing was sent";

    plat::SocketShutdown(sClient);
    bool bWoken = received.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(bWoken);
    // The future waits for its thread, so a receive that never ended would hang the test; closing
    // the peer ends it.
    if (!bWoken)
        pair.server.Reset(); // release the receive so the test can end
    // Either an orderly end, 0, or a failure, -1, is accepted after the shutdown.
    EXPECT_LE(received.get(), 0);
}

TEST_F(SocketTest, ConnectToAPortWithoutListenerFailsWithConnectionRefused)
{
    uint16_t wPort = 0;
    ListenOnLoopback(wPort); // closed again at once: the port is free and nobody listens
    plat::UniqueSocket sock(plat::SocketOpenTcp());
    ASSERT_TRUE(sock);
    EXPECT_FALSE(plat::SocketConnect(sock.Get(), Loopback(), wPort));
    EXPECT_EQ(plat::SocketLastError(), 10061);
}

// The bounded connect: through, refused, or given up on a listener that never answers the handshake,
// by its time-out or by its stop flag; a connected socket is blocking again.
TEST_F(SocketTest, BoundedConnectEndsByItsOutcomeItsTimeOutOrItsStopFlag)
{
    using Ms = std::chrono::milliseconds;
    uint16_t wPort = 0;
    plat::UniqueSocket listener = ListenOnLoopback(wPort);
    plat::UniqueSocket sock(plat::SocketOpenTcp());
    ASSERT_TRUE(plat::SocketConnectWithin(sock.Get(), Loopback(), wPort, 2000, nullptr));
    plat::UniqueSocket server(plat::SocketAccept(listener.Get()));
    std::thread sender([&] {
        // The byte comes late on purpose: a socket left non-blocking by the bounded connect would
        // fail the receive at once instead of waiting.
        plat::SleepMs(100);
        plat::SocketSend(server.Get(), "x", 1);
    });
    char c = 0;
    EXPECT_EQ(plat::SocketRecv(sock.Get(), &c, 1), 1) << "a blocking receive waits for the byte";
    sender.join();

    uint16_t wFree = 0;
    ListenOnLoopback(wFree);
    plat::UniqueSocket refused(plat::SocketOpenTcp());
    EXPECT_FALSE(plat::SocketConnectWithin(refused.Get(), Loopback(), wFree, 2000, nullptr));
    EXPECT_EQ(plat::SocketLastError(), 10061);

    StuckListener stuck;
    plat::UniqueSocket timed(plat::SocketOpenTcp());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(plat::SocketConnectWithin(timed.Get(), Loopback(), stuck.Port(), 300, nullptr));
    EXPECT_EQ(plat::SocketLastError(), 10060);
    auto took = std::chrono::steady_clock::now() - start;
    // Allows 10 ms for coarse timers below the 300 ms asked for; the upper limit shows that the
    // given time-out ends the wait, not the system's own longer one.
    EXPECT_GE(took, Ms(290));
    EXPECT_LT(took, Ms(1500));

    std::atomic<int> nStop{0};
    std::thread stopper([&] {
        plat::SleepMs(200);
        nStop = 1;
    });
    plat::UniqueSocket stopped(plat::SocketOpenTcp());
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(plat::SocketConnectWithin(stopped.Get(), Loopback(), stuck.Port(), 60000, &nStop));
    // Stopping has its own error, so a caller can tell it from the 10060 of a time-out.
    EXPECT_EQ(plat::SocketLastError(), 10004);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(1500)) << "not the 60 s time-out";
    // The thread writes to nStop by reference and must end before that variable goes.
    stopper.join();
}

TEST_F(SocketTest, BindsToALocalAddressBeforeConnecting)
{
    uint16_t wPort = 0;
    plat::UniqueSocket listener = ListenOnLoopback(wPort);
    plat::UniqueSocket sock(plat::SocketOpenTcp());
    // Only a dotted address is taken here, not a host name, and the refusal leaves the socket fit
    // for the next bind.
    EXPECT_FALSE(plat::SocketBindLocal(sock.Get(), "plc.local"));
    ASSERT_TRUE(plat::SocketBindLocal(sock.Get(), "127.0.0.1"));
    ASSERT_TRUE(plat::SocketConnect(sock.Get(), Loopback(), wPort));
    uint32_t dwAddr = 0;
    uint16_t wLocalPort = 0;
    ASSERT_TRUE(plat::SocketLocalEndpoint(sock.Get(), dwAddr, wLocalPort));
    EXPECT_EQ(dwAddr, Loopback());
}

TEST_F(SocketTest, ResolvesDottedAddressesAndLocalhost)
{
    uint32_t dwAddr = 0;
    ASSERT_TRUE(plat::ResolveIPv4("192.168.17.4", dwAddr));
    // The address is in network byte order, so its first number is the first byte in memory on any
    // machine. The pointer looks into dwAddr itself and therefore also sees the result of the
    // second call.
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&dwAddr);
    EXPECT_EQ((std::vector<int>{pb[0], pb[1], pb[2], pb[3]}), (std::vector<int>{192, 168, 17, 4}));
    ASSERT_TRUE(plat::ResolveIPv4("localhost", dwAddr));
    EXPECT_EQ(pb[0], 127);
}

TEST_F(SocketTest, SendTimeoutEndsASendThatThePeerDoesNotRead)
{
    LoopbackPair pair = ConnectOverLoopback();
    ASSERT_TRUE(pair.server);
    ASSERT_TRUE(plat::SocketSetSendTimeout(pair.client.Get(), 200));
    std::vector<char> data(64 << 20, 'x'); // far more than the socket buffers hold
    int nSent = plat::SocketSend(pair.client.Get(), data.data(), static_cast<int>(data.size()));
    // Both outcomes of a timed-out send pass: a part of the bytes, or -1. The size is cast to int
    // so that -1 compares as less; unsigned, it would be the largest value.
    EXPECT_LT(nSent, static_cast<int>(data.size()));
}

} // namespace

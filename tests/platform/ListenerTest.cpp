// The tools' listening socket: a Stop from another thread must end a blocked Accept on every
// system (Winsock does not wake it on a shutdown), and whole frames cross its connections.
#include "TestSupport.h"

#include "platform/Listener.h"
#include "platform/Time.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Listener, StopFromAnotherThreadEndsABlockedAcceptAndEveryLaterOne)
{
    plat::CListener listener;
    std::string strError;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 4, strError)) << strError;
    // The flag is atomic because it is read while the acceptor still runs; the accepted handle is
    // plain and is read only after the join.
    std::atomic<bool> bReturned{false};
    plat::SocketHandle accepted = 0;
    std::thread acceptor([&] {
        accepted = listener.Accept();
        bReturned = true;
    });
    // Gives the acceptor time to block, so that Stop meets an Accept in progress.
    plat::SleepMs(100);
    EXPECT_FALSE(bReturned) << "Accept returned with no connection and no Stop";
    listener.Stop();
    acceptor.join();
    EXPECT_EQ(accepted, plat::kNoSocket);
    // Stop is lasting: an Accept that begins after it returns at once with no socket.
    EXPECT_EQ(listener.Accept(), plat::kNoSocket);
}

TEST(Listener, AcceptsAConnectionThatCarriesWholeFramesBothWays)
{
    plat::CListener listener;
    std::string strError;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 4, strError)) << strError;
    ASSERT_NE(listener.Port(), 0);
    plat::UniqueSocket client(plat::SocketOpenTcp());
    // The system completes the handshake for a listening socket by itself, so one thread can
    // connect first and accept afterwards.
    ASSERT_TRUE(plat::SocketConnect(client.Get(), Loopback(), listener.Port()));
    plat::UniqueSocket server(listener.Accept());
    ASSERT_TRUE(server);

    std::vector<char> frame(1 << 20);
    // The pattern repeats only after 256 bytes, so lost or shifted bytes show up in the
    // comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    // A mebibyte may not fit the socket buffers. Sending and receiving on one thread could then
    // block for good, so the sender gets its own.
    std::thread sender([&] { EXPECT_TRUE(plat::SocketSendAll(client.Get(), frame.data(), frame.size())); });
    std::vector<char> received(frame.size());
    EXPECT_TRUE(plat::SocketRecvAll(server.Get(), received.data(), received.size()));
    sender.join();
    EXPECT_EQ(received, frame);

    EXPECT_TRUE(plat::SocketSendAll(server.Get(), "ok", 2));
    EXPECT_EQ(ReceiveBytes(client.Get(), 2), "ok");
    client.Reset();
    char c;
    EXPECT_FALSE(plat::SocketRecvAll(server.Get(), &c, 1)) << "a closed peer ends a whole receive";
}

TEST(Listener, RefusesAnAddressThatIsNotIpv4WithTheReason)
{
    plat::CListener listener;
    std::string strError;
    EXPECT_FALSE(listener.Listen("localhost:80", 0, 4, strError));
    EXPECT_NE(strError.find("not an IPv4 address"), std::string::npos) << strError;
}

} // namespace

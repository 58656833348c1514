/*
 * Arms faults in the socket layer and checks which calls then fail, fall short or go through. A
 * fault names the call it begins with, whether it lasts, the result it forces and the error to
 * report. Each test first makes its connections, then arms the fault, then counts calls, because
 * calls made after arming take part in the count. The last test does the same across a loaded
 * library that has its own copy of the layer.
 */
#include "TestSupport.h"

#include "platform/Library.h"
#include "platform/SocketFaults.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using plat::SocketFault;
using plat::SocketOp;

class SocketFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::StartSockets();
        // Armed faults outlive a test's objects, so they are cleared on both sides of each test
        // and none reaches the next one.
        plat::ClearSocketFaults();
    }
    void TearDown() override
    {
        plat::ClearSocketFaults();
        plat::StopSockets();
    }
};

// Each call's outcome: bytes of an 8-byte send or 1-byte receive (-1 failed), or 1/0 for a
// connect that went through or failed.
int RunOnce(SocketOp op, LoopbackPair& pair, bool bBounded = false)
{
    switch (op) {
    case SocketOp::Send:
        return plat::SocketSend(pair.client.Get(), "12345678", 8);
    case SocketOp::Recv: {
        char c;
        return plat::SocketRecv(pair.client.Get(), &c, 1);
    }
    case SocketOp::Connect: {
        // A connected socket cannot connect again, so each connect uses a new one; of the pair
        // only the port is needed.
        plat::UniqueSocket sock(plat::SocketOpenTcp());
        bool bConnected = bBounded ? plat::SocketConnectWithin(sock.Get(), Loopback(), pair.wPort, 5000, nullptr)
                                   : plat::SocketConnect(sock.Get(), Loopback(), pair.wPort);
        return bConnected ? 1 : 0;
    }
    }
    // Matches no expected outcome, so an operation without a case would fail the test.
    return -99;
}

// One fault and the outcomes of the calls that follow it. {2, false, -1, 0} on sends fails the
// second call only, giving 8, -1, 8; with true in second place the failure stays. A positive third
// value is the number of bytes a send is cut to, and a first value of 0 hits no call.
struct FaultCase {
    const char* pszName;
    SocketOp op;
    SocketFault fault;
    std::vector<int> anOutcomes;
    // Can differ from the fault's own error: a connect fault with error 0 reports 10061, the
    // refused connection.
    int nError; // the error a failed call reports
    bool bBounded = false; // connects through SocketConnectWithin
};

TEST_F(SocketFaultsTest, FailsTheNthCallOnceOrFromThenOnOrCutsASendShort)
{
    const FaultCase aCases[] = {
        {"second send once", SocketOp::Send, {2, false, -1, 0}, {8, -1, 8, 8}, 10054},
        {"second send from then on", SocketOp::Send, {2, true, -1, 10053}, {8, -1, -1, -1}, 10053},
        {"first send cut to 3 bytes", SocketOp::Send, {1, false, 3, 0}, {3, 8, 8}, 0},
        {"sends cut from the second on", SocketOp::Send, {2, true, 5, 0}, {8, 5, 5}, 0},
        {"first receive once", SocketOp::Recv, {1, false, -1, 10060}, {-1, 1, 1}, 10060},
        {"second connect from then on", SocketOp::Connect, {2, true, -1, 0}, {1, 0, 0}, 10061},
        {"first bounded connect once", SocketOp::Connect, {1, false, -1, 10060}, {0, 1}, 10060, true},
        {"no fault", SocketOp::Send, {0, true, -1, 0}, {8, 8}, 0},
    };
    for (const FaultCase& c : aCases) {
        SCOPED_TRACE(c.pszName);
        LoopbackPair pair = ConnectOverLoopback();
        ASSERT_TRUE(pair.server);
        // Sent before the fault is armed, so it is not counted. The bytes wait in the client's
        // buffer, and a receive that is let through returns at once.
        ASSERT_EQ(plat::SocketSend(pair.server.Get(), "abcdefgh", 8), 8); // for the receives
        plat::ClearSocketFaults();
        ASSERT_TRUE(plat::SetSocketFault(c.op, c.fault));
        int nSentTotal = 0;
        for (size_t i = 0; i < c.anOutcomes.size(); ++i) {
            int nOutcome = RunOnce(c.op, pair, c.bBounded);
            EXPECT_EQ(nOutcome, c.anOutcomes[i]) << "call " << i + 1;
            // A failed connect shows as 0 and a failed send or receive as -1. The error is read
            // right after the call, before another socket call can replace it.
            if (nOutcome == (c.op == SocketOp::Connect ? 0 : -1)) {
                EXPECT_EQ(plat::SocketLastError(), c.nError) << "call " << i + 1;
            }
            if (c.op == SocketOp::Send && nOutcome > 0)
                nSentTotal += nOutcome;
        }
        plat::ClearSocketFaults();
        if (c.op == SocketOp::Send) { // a short send really sent its first bytes
            // For the send cut to 3 bytes the outcomes add up to 3 + 8 + 8 = 19, and just that
            // many bytes must arrive.
            EXPECT_EQ(static_cast<int>(ReceiveBytes(pair.server.Get(), nSentTotal).size()), nSentTotal);
        }
    }
}

TEST_F(SocketFaultsTest, ClearingEndsAStickyFault)
{
    LoopbackPair pair = ConnectOverLoopback();
    ASSERT_TRUE(plat::SetSocketFault(SocketOp::Send, {1, true, -1, 0}));
    EXPECT_EQ(RunOnce(SocketOp::Send, pair), -1);
    plat::ClearSocketFaults();
    EXPECT_EQ(RunOnce(SocketOp::Send, pair), 8);
}

TEST_F(SocketFaultsTest, CountsCallsOfAllThreadsTogether)
{
    constexpr int kThreads = 4, kSends = 200;
    std::vector<LoopbackPair> pairs;
    for (int i = 0; i < kThreads; ++i)
        pairs.push_back(ConnectOverLoopback());
    // The fault is set on call 400 of 800. A count kept per thread would end at 200 and fail
    // nothing, so exactly one failure proves that the count is shared.
    ASSERT_TRUE(plat::SetSocketFault(SocketOp::Send, {kThreads * kSends / 2, false, -1, 0}));
    std::atomic<int> nFailed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < kSends; ++n)
                if (plat::SocketSend(pairs[static_cast<size_t>(i)].client.Get(), "x", 1) != 1)
                    ++nFailed;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nFailed.load(), 1);
}

// The test module connects through its own copy of the platform layer; this executable exports
// VkSocketFaultHook (ads_socket_fault_hook), so the module's calls take this process's faults.
TEST_F(SocketFaultsTest, ReachesTheCopyInsideALoadedLibraryThroughTheProcessHook)
{
    plat::UniqueLibrary module(plat::LoadLibraryByBaseName("AdsTestModule"));
    ASSERT_TRUE(module);
    auto pfnConnect = reinterpret_cast<int (*)(uint32_t, uint16_t)>(plat::LookupEntryPoint(module.Get(), "ModuleConnect"));
    ASSERT_NE(pfnConnect, nullptr);
    uint16_t wPort = 0;
    plat::UniqueSocket listener = ListenOnLoopback(wPort);
    // Holds no connection, only the port, which is all that a connect in RunOnce reads.
    LoopbackPair own;
    own.wPort = wPort;

    ASSERT_TRUE(plat::SetSocketFault(SocketOp::Connect, {1, false, -1, 10053}, plat::FaultTarget::LoadedLibraries));
    // This connect comes first on purpose: if it were counted for the libraries, it would use up
    // the one-time fault meant for the module.
    EXPECT_EQ(RunOnce(SocketOp::Connect, own), 1) << "this binary's own calls are not the library's";
    EXPECT_EQ(pfnConnect(Loopback(), wPort), 10053);
    EXPECT_EQ(pfnConnect(Loopback(), wPort), 0) << "once";

    plat::ClearSocketFaults();
    ASSERT_TRUE(plat::SetSocketFault(SocketOp::Connect, {1, true, -1, 0}, plat::FaultTarget::ThisModule));
    // The fault lasts from the first call on, so the module's connect would fail here if the fault
    // reached it.
    EXPECT_EQ(pfnConnect(Loopback(), wPort), 0) << "this binary's faults stay in it";
    EXPECT_EQ(RunOnce(SocketOp::Connect, own), 0);
}

} // namespace

// The receive path of a TCP connection over an arbitrary byte stream: ADSRcvThread cuts it into
// frames (AMS/TCP header, AMS header, data), applies the acceptance rules, and hands the payload of
// the frame that answers the waiting request (of a command and buffer size the input chooses) to
// it. Input: a 6-byte head (the awaited source port, a buffer size, the invoke id), then what the
// router sends; the stream ends with the connection. Besides running clean under the sanitizers:
// the thread ends when the stream does (giving the socket up) or at a frame it refuses to take
// (leaving the connection to the waiter's time-out), wakes the waiter, and writes nothing past
// the request's buffer.
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "ads/Channel.h"
#include "platform/Event.h"
#include "platform/Socket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHeadSize = 6;
constexpr size_t kStreamLimit = 65536;
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

void Check(bool bHolds)
{
    if (!bHolds) std::abort();
}

// A TCP connection over loopback through the platform layer (Winsock too): the receive thread's
// end and the router's end. One listener serves every input.
bool ConnectOverLoopback(plat::UniqueSocket& receiving, plat::UniqueSocket& sending)
{
    static plat::UniqueSocket s_listen = [] {
        plat::StartSockets();
        return plat::UniqueSocket(plat::SocketListen("127.0.0.1", 0, 4));
    }();
    uint32_t dwAddr = 0;
    uint16_t wPort = 0;
    uint32_t dwLoopback = 0;
    if (!s_listen || !plat::SocketLocalEndpoint(s_listen.Get(), dwAddr, wPort) ||
        !plat::ResolveIPv4("127.0.0.1", dwLoopback))
        return false;
    sending.Reset(plat::SocketOpenTcp());
    if (!sending || !plat::SocketConnect(sending.Get(), dwLoopback, wPort)) return false;
    receiving.Reset(plat::SocketAccept(s_listen.Get()));
    return bool(receiving);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < kHeadSize) return 0;
    plat::UniqueSocket receiving, sending;
    if (!ConnectOverLoopback(receiving, sending)) return 0;
    const size_t nStream = std::min(nSize - kHeadSize, kStreamLimit);
    // The router's bytes from a thread of their own, so that no socket buffer must hold them all;
    // a send cut short by the receiving end's shut-down below is no fault.
    std::thread router([&] {
        if (nStream) plat::SocketSend(sending.Get(), pData + kHeadSize, int(nStream));
        plat::SocketShutdown(sending.Get());
    });

    auto pChannel = std::make_unique<ADSCHANNEL>();
    plat::ManualResetEvent event;
    const uint32_t dwCapacity = (pData[2] | pData[3] << 8) % 2048;
    std::vector<uint8_t> buffer(dwCapacity + kGuardBytes, kGuard);
    pChannel->expectedSource = {{{5, 1, 2, 3, 1, 1}}, static_cast<uint16_t>(851 + pData[0] % 4)};
    pChannel->invokeId = (pData[4] | pData[5] << 8) & 0x7FFF;
    pChannel->responseBuffer = buffer.data();
    pChannel->responseCapacity = dwCapacity;
    pChannel->hResponseEvent = &event;
    pChannel->answerState = kAnswerWaiting;
    pChannel->sdPLC.store(receiving.Get());

    ADSRcvThread(pChannel.get());
    // A refused frame leaves bytes unread; the router's end is shut down so that its send ends.
    plat::SocketShutdown(receiving.Get());
    router.join();

    Check(pChannel->sdPLC.load() == plat::kNoSocket || pChannel->stopReceive.load() == 1);
    Check(pChannel->receiveRunning.load() == 0);
    Check(event.Wait(0));
    Check(std::all_of(buffer.begin() + dwCapacity, buffer.end(), [](uint8_t b) { return b == kGuard; }));
    return 0;
}

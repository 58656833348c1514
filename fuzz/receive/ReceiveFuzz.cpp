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

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kHeadSize = 6;
constexpr size_t kStreamLimit = 65536; // the socket pair holds it without a reader
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

void Check(bool bHolds)
{
    if (!bHolds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < kHeadSize) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const size_t nStream = std::min(nSize - kHeadSize, kStreamLimit);
    Check(write(fds[1], pData + kHeadSize, nStream) == static_cast<ssize_t>(nStream) || nStream == 0);
    shutdown(fds[1], SHUT_WR);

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
    pChannel->sdPLC.store(fds[0]);

    ADSRcvThread(pChannel.get());

    Check(pChannel->sdPLC.load() == plat::kNoSocket || pChannel->stopReceive.load() == 1);
    Check(pChannel->receiveRunning.load() == 0);
    Check(event.Wait(0));
    Check(std::all_of(buffer.begin() + dwCapacity, buffer.end(), [](uint8_t b) { return b == kGuard; }));
    close(fds[0]);
    close(fds[1]);
    return 0;
}

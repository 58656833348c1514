// The receive thread of a TCP connection: reads frames exactly (6 bytes, 32 bytes, the data) and
// hands the one that answers the waiting request over to it.
#include "ads/AdsOperations.h"
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "hostif/HostServices.h"
#include "platform/Event.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

bool ReceiveGoesOn(ADSCHANNEL* pChannel)
{
    return !pChannel->stopReceive.load() && !pChannel->ShutdownThreads.load() &&
           pChannel->sdPLC.load() != plat::kNoSocket;
}

// Under the lock: a frame that answers the waiting request is handed over; any other frame is
// dropped with its reason.
void HandOverFrame(ADSCHANNEL* pChannel, const AMSHEADER& header, const uint8_t* pData)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (pChannel->answerState != kAnswerWaiting) {
        Trace(pChannel, kTrcFrames, nullptr, 0, "ADSRcvThread: Dropped frame (Inv:%d, no request waits)",
              int(header.invokeId));
        return;
    }
    FrameVerdict eVerdict = CheckAnswerEnvelope(header, pChannel->invokeId, pChannel->expectedSource);
    if (eVerdict != FrameVerdict::Accepted) {
        Trace(pChannel, kTrcFrames, nullptr, 0, "ADSRcvThread: Dropped frame (Inv:%d, %s)",
              int(header.invokeId), FrameVerdictText(eVerdict));
        return;
    }
    AnswerPayload answer = TakeAnswerPayload(header.commandId, pData, header.dataLength,
                                             pChannel->responseBuffer, pChannel->responseCapacity);
    pChannel->answerResult = answer.dwResult;
    pChannel->receivedLength = answer.dwPayloadLength;
    pChannel->answerState = kAnswerAccepted;
    pChannel->hResponseEvent->Set();
}

// Under the lock: a waiting request wakes at once, without an answer.
void WakeWaiterOnExit(ADSCHANNEL* pChannel, uint8_t* pData)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (pChannel->answerState != kAnswerAccepted)
        pChannel->receivedLength = 0;
    std::free(pData);
    pChannel->hResponseEvent->Set();
}

} // namespace

void ADSRcvThread(ADSCHANNEL* pChannel)
{
    pChannel->receiveRunning.store(1);
    uint8_t* pData = nullptr;
    uint32_t dwCapacity = 0;
    while (ReceiveGoesOn(pChannel)) {
        AMSTCPHEADER tcp{};
        if (!AdsTcpRcv(pChannel, &tcp, sizeof tcp))
            continue;
        std::memcpy(pChannel->rcvTcpHeader, &tcp, sizeof tcp);
        Trace(pChannel, kTrcFrames, pChannel->rcvTcpHeader, sizeof tcp,
              "ADSRcvThread: recv AMSTCPHEADER (Len:%d)", int(tcp.length));
        if (tcp.length < sizeof(AMSHEADER))
            continue;

        AMSHEADER ams{};
        if (!AdsTcpRcv(pChannel, &ams, sizeof ams))
            continue;
        std::memcpy(pChannel->rcvAmsHeader, &ams, sizeof ams);
        Trace(pChannel, kTrcFrames, pChannel->rcvAmsHeader, sizeof ams,
              "ADSRcvThread: recv AMSHEADER (CmdId:0x%04x/Err:%d/Inv:%d/Len:%d/Flgs:0x%04x)",
              ams.commandId, int(ams.errorCode), int(ams.invokeId), int(ams.dataLength),
              ams.stateFlags);

        if (ams.dataLength != 0) {
            if (!GrowBuffer(pChannel, pData, dwCapacity, ams.dataLength) ||
                !AdsTcpRcv(pChannel, pData, int(ams.dataLength))) {
                pChannel->stopReceive.store(1);
                break;
            }
            Trace(pChannel, kTrcFrames, pData, uint16_t(ams.dataLength),
                  "ADSRcvThread: recv ADS Data (%d bytes): ", int(ams.dataLength));
        }
        AddStatistic(pChannel, kStatRxPackets, 1);
        if (pChannel->sdPLC.load() == plat::kNoSocket)
            break;
        HandOverFrame(pChannel, ams, pData);
    }
    WakeWaiterOnExit(pChannel, pData);
    pChannel->receiveRunning.store(0);
}

int AdsTcpRcv(ADSCHANNEL* pChannel, void* pBuffer, int nLength)
{
    plat::SocketHandle sd = pChannel->sdPLC.load();
    if (nLength < 1 || sd == plat::kNoSocket)
        return 0;
    uint8_t* pBytes = static_cast<uint8_t*>(pBuffer);
    std::memset(pBytes, 0, size_t(nLength));
    int nSoFar = 0;
    while (nSoFar < nLength) {
        int nThisLoop = plat::SocketRecv(sd, pBytes + nSoFar, nLength - nSoFar);
        if (nThisLoop <= 0) {
            if (!pChannel->ShutdownThreads.load()) {
                Trace(pChannel, kTrcFrames | kTrcError, reinterpret_cast<const uint8_t*>(&nThisLoop),
                      sizeof nThisLoop,
                      "ADSThread: recv failed (socket was closed - router table bad or timeout?)");
                Trace(pChannel, kTrcFrames | kTrcError, nullptr, 0,
                      "ADSThread: Excpected %d but got only %d bytes", nLength, nSoFar);
                ShutdownConnection(pChannel);
            }
            return 0;
        }
        nSoFar += nThisLoop;
        Trace(pChannel, kTrcFrames, nullptr, 0,
              "AdsTcpRcv: Number of bytes for complete response: %d, Rx this loop: %d, Rx so far: %d",
              nLength, nThisLoop, nSoFar);
        AddStatistic(pChannel, kStatRxBytes, nThisLoop);
        std::atomic_ref<uint32_t>(pChannel->dwLastTrafficAt).store(HostClock());
    }
    return 1;
}

bool GrowBuffer(ADSCHANNEL* pChannel, uint8_t*& pBuffer, uint32_t& dwCapacity, uint32_t dwSize)
{
    if (dwSize >= kAmsDataLimit)
        return false;
    if (dwCapacity >= dwSize)
        return true;
    void* pGrown = std::realloc(pBuffer, dwSize);
    if (!pGrown) {
        Trace(pChannel, kTrcError, nullptr, 0, "ADSRcv: Out of memory allocating %d bytes", int(dwSize));
        return false;
    }
    pBuffer = static_cast<uint8_t*>(pGrown);
    dwCapacity = dwSize;
    return true;
}

// The receive thread of a TCP connection: reads the stream through a buffer, cuts it into frames
// (6 bytes, 32 bytes, the data) and hands the one that answers the waiting request over to it. A
// large awaited payload (a table upload) is received straight into the requester's buffer,
// without a copy.
#include "ads/AdsOperations.h"
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "hostif/HostServices.h"
#include "platform/Event.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A receive takes what the socket has, up to this much: a whole answer (a sum read's is about
// 10 KB at most) or several frames in one call, where a system call costs (a tenth of a
// millisecond and more under Wine).
constexpr uint32_t kStreamBufferBytes = 16 * 1024;
// Between frames the buffer keeps at most this much: a table upload's frame (megabytes) is not
// held for the rest of the connection beside the table it was copied into.
constexpr uint32_t kKeptBufferBytes = 64 * 1024;
// An awaited payload of at least this many bytes that fits its requester's buffer goes straight
// into it; smaller ones are copied from the frame buffer.
constexpr uint32_t kDirectPayloadBytes = 64 * 1024;

bool ReceiveGoesOn(ADSCHANNEL* pChannel)
{
    return !pChannel->stopReceive.load() && !pChannel->ShutdownThreads.load() &&
           pChannel->sdPLC.load() != plat::kNoSocket;
}

void NoteAnswerTraffic(ADSCHANNEL* pChannel)
{
    std::atomic_ref<uint32_t>(pChannel->dwLastTrafficAt).store(HostClock());
}

bool RequestWaits(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    return pChannel->answerState == kAnswerWaiting;
}

// What the bytes of a receive renew: nothing; the waiting request's time-out (they belong to its
// answer); or, for the headers of a frame that may be its answer, the wait until the headers are
// in (headerPending).
enum class Renews { Nothing, Answer, MaybeAnswer };

// The connection's byte stream. Each receive takes what the socket has, up to the buffer, and the
// frames are taken out of it by their lengths; a part of a take at least as large as the buffer
// that the buffer does not hold is received straight into its destination.
class CReceiveStream {
public:
    explicit CReceiveStream(ADSCHANNEL* pChannel) : m_pChannel(pChannel) {}
    // The next dwLength bytes into pDest, or dropped when pDest is null. False when the
    // connection broke: traced, and the connection is shut down.
    bool Take(uint8_t* pDest, uint32_t dwLength, Renews eRenews);

private:
    // One receive of at most dwRoom bytes into p, for a take of dwLength that has dwSoFar; 0 when
    // the connection broke.
    uint32_t ReceiveSome(uint8_t* p, uint32_t dwRoom, uint32_t dwLength, uint32_t dwSoFar, Renews eRenews);
    void Renew(uint32_t dwReceived, uint32_t dwWanted, Renews eRenews);

    ADSCHANNEL* m_pChannel;
    uint32_t m_dwStart = 0; // the buffered bytes not taken yet: m_ab[m_dwStart, m_dwEnd)
    uint32_t m_dwEnd = 0;
    uint8_t m_ab[kStreamBufferBytes];
};

bool CReceiveStream::Take(uint8_t* pDest, uint32_t dwLength, Renews eRenews)
{
    for (uint32_t dwSoFar = 0; dwSoFar < dwLength;) {
        uint32_t dwWanted = dwLength - dwSoFar;
        if (m_dwStart == m_dwEnd) {
            m_dwStart = m_dwEnd = 0;
            if (pDest && dwWanted >= sizeof m_ab) {
                uint32_t dwGot = ReceiveSome(pDest + dwSoFar, dwWanted, dwLength, dwSoFar, eRenews);
                if (dwGot == 0)
                    return false;
                dwSoFar += dwGot;
                continue;
            }
            m_dwEnd = ReceiveSome(m_ab, sizeof m_ab, dwLength, dwSoFar, eRenews);
            if (m_dwEnd == 0)
                return false;
        }
        uint32_t dwPart = std::min(dwWanted, m_dwEnd - m_dwStart);
        if (pDest)
            std::memcpy(pDest + dwSoFar, m_ab + m_dwStart, dwPart);
        m_dwStart += dwPart;
        dwSoFar += dwPart;
    }
    return true;
}

uint32_t CReceiveStream::ReceiveSome(uint8_t* p, uint32_t dwRoom, uint32_t dwLength, uint32_t dwSoFar, Renews eRenews)
{
    plat::SocketHandle sd = m_pChannel->sdPLC.load();
    if (sd == plat::kNoSocket)
        return 0;
    int nGot = plat::SocketRecv(sd, p, int(std::min<uint32_t>(dwRoom, INT32_MAX)));
    if (nGot <= 0) {
        if (!m_pChannel->ShutdownThreads.load()) {
            Trace(m_pChannel, kTrcFrames | kTrcError, reinterpret_cast<const uint8_t*>(&nGot), sizeof nGot,
                  "ADSThread: recv failed (socket was closed - router table bad or timeout?)");
            Trace(m_pChannel, kTrcFrames | kTrcError, nullptr, 0, "ADSThread: Excpected %d but got only %d bytes",
                  int(dwLength), int(dwSoFar));
            ShutdownConnection(m_pChannel);
        }
        return 0;
    }
    uint32_t dwGot = uint32_t(nGot), dwWanted = dwLength - dwSoFar;
    Trace(m_pChannel, kTrcFrames, nullptr, 0,
          "AdsTcpRcv: Number of bytes for complete response: %d, Rx this loop: %d, Rx so far: %d", int(dwLength),
          nGot, int(dwSoFar + std::min(dwGot, dwWanted)));
    AddStatistic(m_pChannel, kStatRxBytes, nGot);
    Renew(dwGot, dwWanted, eRenews);
    return dwGot;
}

// Bytes beyond the take belong to the frames after it, whose headers may be the answer's.
void CReceiveStream::Renew(uint32_t dwReceived, uint32_t dwWanted, Renews eRenews)
{
    if (eRenews == Renews::Answer)
        NoteAnswerTraffic(m_pChannel);
    if ((eRenews == Renews::MaybeAnswer || dwReceived > dwWanted) && RequestWaits(m_pChannel)) {
        m_pChannel->dwHeaderTrafficAt.store(HostClock());
        m_pChannel->headerPending.store(1);
    }
}

// What the receive thread knows of a frame once its headers are in: whether it answers the
// request that waits now, that request's invoke id and what its requester can take.
struct FrameClaim {
    bool bWaiting = false;
    FrameVerdict eVerdict = FrameVerdict::OtherInvokeId;
    uint32_t dwInvokeId = 0;
    uint32_t dwCapacity = 0;
    uint8_t* pDirect = nullptr;   // where the payload goes straight (the answer is then Receiving)
    bool Awaited() const { return bWaiting && eVerdict == FrameVerdict::Accepted; }
};

FrameClaim ClaimFrame(ADSCHANNEL* pChannel, const AMSHEADER& header)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    FrameClaim claim;
    claim.bWaiting = pChannel->answerState == kAnswerWaiting;
    claim.eVerdict = CheckAnswerEnvelope(header, pChannel->invokeId, pChannel->expectedSource);
    claim.dwInvokeId = pChannel->invokeId;
    claim.dwCapacity = pChannel->responseBuffer ? pChannel->responseCapacity : 0;
    uint32_t dwSkip = ResponseHeadSkip(header.commandId);
    if (claim.Awaited() && dwSkip >= 4 && header.dataLength < kAmsDataLimit && header.dataLength >= dwSkip) {
        uint32_t dwPayload = header.dataLength - dwSkip;
        if (dwPayload >= kDirectPayloadBytes && dwPayload <= claim.dwCapacity) {
            claim.pDirect = pChannel->responseBuffer;
            pChannel->answerState = kAnswerReceiving;
        }
    }
    return claim;
}

// A frame's headers are in: their renewal of the wait ends, and becomes the answer's own when
// they name the awaited answer.
void EndHeaders(ADSCHANNEL* pChannel, bool bAwaited)
{
    if (bAwaited)
        NoteAnswerTraffic(pChannel);
    pChannel->headerPending.store(0);
}

void TraceDroppedFrame(ADSCHANNEL* pChannel, const AMSHEADER& header, const char* pszReason)
{
    Trace(pChannel, kTrcFrames, nullptr, 0, "ADSRcvThread: Dropped frame (Inv:%d, %s)", int(header.invokeId),
          pszReason);
}

// Under the lock: the awaited answer is handed over while its request still waits; a request
// that gave up (or a newer one) gets nothing of it.
void HandOverFrame(ADSCHANNEL* pChannel, const AMSHEADER& header, const uint8_t* pData, const FrameClaim& claim)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (pChannel->answerState != kAnswerWaiting || pChannel->invokeId != claim.dwInvokeId) {
        TraceDroppedFrame(pChannel, header, "no request waits");
        return;
    }
    AnswerPayload answer = TakeAnswerPayload(header.commandId, pData, header.dataLength,
                                             pChannel->responseBuffer, pChannel->responseCapacity);
    pChannel->answerResult = answer.dwResult;
    pChannel->receivedLength = answer.dwPayloadLength;
    pChannel->answerState = kAnswerAccepted;
    pChannel->hResponseEvent->Set();
}

// Under the lock: an answer whose payload was received into the requester's buffer.
void HandOverReceived(ADSCHANNEL* pChannel, const AMSHEADER& header, const uint8_t* pHead)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    std::memcpy(&pChannel->answerResult, pHead, 4);
    pChannel->receivedLength = header.dataLength - ResponseHeadSkip(header.commandId);
    pChannel->answerState = kAnswerAccepted;
    pChannel->hResponseEvent->Set();
}

// A stream whose framing is lost cannot recover: the connection ends at once, so that the
// reconnect starts instead of the next request waiting its whole time-out.
void EndLostStream(ADSCHANNEL* pChannel)
{
    pChannel->stopReceive.store(1);
    ShutdownConnection(pChannel);
}

// A frame of kAmsDataLimit data bytes or more is never read: the stream is taken as lost.
bool DataLengthRefused(ADSCHANNEL* pChannel, uint32_t dwDataLength)
{
    if (dwDataLength < kAmsDataLimit)
        return false;
    Trace(pChannel, kTrcFrames | kTrcError, nullptr, 0,
          "ADSRcvThread: Refused a data length of %u bytes, closing the connection", unsigned(dwDataLength));
    return true;
}

// Reads a frame's data: the bytes it keeps into the data buffer, a direct payload into its
// requester's buffer, and drops the rest. False when the connection broke or the data cannot be
// held.
bool ReceiveFrameData(CReceiveStream& stream, ADSCHANNEL* pChannel, const AMSHEADER& header,
                      const FrameClaim& claim, uint8_t*& pData, uint32_t& dwCapacity)
{
    if (DataLengthRefused(pChannel, header.dataLength))
        return false;
    bool bAwaited = claim.Awaited();
    Renews eRenews = bAwaited ? Renews::Answer : Renews::Nothing;
    // A direct answer keeps only its head (the result and length words) here; its payload goes
    // straight into the requester's buffer.
    uint32_t dwKeep = claim.pDirect ? ResponseHeadSkip(header.commandId)
                                    : FrameBytesToKeep(header.dataLength, bAwaited, header.commandId, claim.dwCapacity);
    if (!GrowBuffer(pChannel, pData, dwCapacity, dwKeep) || !stream.Take(pData, dwKeep, eRenews) ||
        !stream.Take(claim.pDirect, header.dataLength - dwKeep, eRenews))
        return false;
    Trace(pChannel, kTrcFrames, pData, uint16_t(dwKeep), "ADSRcvThread: recv ADS Data (%d bytes): ",
          int(header.dataLength));
    return true;
}

// Under the lock: a waiting request wakes at once, without an answer.
void WakeWaiterOnExit(ADSCHANNEL* pChannel, uint8_t* pData)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (pChannel->answerState == kAnswerReceiving)
        pChannel->answerState = kAnswerWaiting; // the payload never arrived whole
    if (pChannel->answerState != kAnswerAccepted)
        pChannel->receivedLength = 0;
    std::free(pData);
    pChannel->headerPending.store(0);
    pChannel->hResponseEvent->Set();
}

} // namespace

// Frames are cut by their AMS/TCP length, so that a frame too short for an AMS header or one
// whose AMS data length disagrees is skipped whole and the stream stays in step.
void ADSRcvThread(ADSCHANNEL* pChannel)
{
    pChannel->receiveRunning.store(1);
    uint8_t* pData = nullptr;
    uint32_t dwCapacity = 0;
    CReceiveStream stream(pChannel);
    while (ReceiveGoesOn(pChannel)) {
        AMSTCPHEADER tcp{};
        if (!stream.Take(reinterpret_cast<uint8_t*>(&tcp), sizeof tcp, Renews::MaybeAnswer))
            continue;
        std::memcpy(pChannel->rcvTcpHeader, &tcp, sizeof tcp);
        Trace(pChannel, kTrcFrames, pChannel->rcvTcpHeader, sizeof tcp,
              "ADSRcvThread: recv AMSTCPHEADER (Len:%d)", int(tcp.length));
        if (tcp.length < sizeof(AMSHEADER)) {
            EndHeaders(pChannel, false);
            Trace(pChannel, kTrcFrames, nullptr, 0,
                  "ADSRcvThread: Skipped a frame of %u bytes, too short for an AMS header", unsigned(tcp.length));
            if (!stream.Take(nullptr, tcp.length, Renews::Nothing)) {
                EndLostStream(pChannel);
                break;
            }
            continue;
        }

        AMSHEADER ams{};
        if (!stream.Take(reinterpret_cast<uint8_t*>(&ams), sizeof ams, Renews::MaybeAnswer))
            continue;
        std::memcpy(pChannel->rcvAmsHeader, &ams, sizeof ams);
        Trace(pChannel, kTrcFrames, pChannel->rcvAmsHeader, sizeof ams,
              "ADSRcvThread: recv AMSHEADER (CmdId:0x%04x/Err:%d/Inv:%d/Len:%d/Flgs:0x%04x)",
              ams.commandId, int(ams.errorCode), int(ams.invokeId), int(ams.dataLength),
              ams.stateFlags);
        if (!AmsLengthsAgree(tcp, ams)) {
            EndHeaders(pChannel, false);
            TraceDroppedFrame(pChannel, ams, "AMS/TCP and AMS lengths disagree");
            uint32_t dwRest = tcp.length - uint32_t(sizeof ams);
            if (DataLengthRefused(pChannel, dwRest) || !stream.Take(nullptr, dwRest, Renews::Nothing)) {
                EndLostStream(pChannel);
                break;
            }
            AddStatistic(pChannel, kStatRxPackets, 1);
            continue;
        }

        // Once the header names the awaited answer all its bytes renew its request's time-out;
        // the data of a frame that is dropped never holds a request longer.
        FrameClaim claim = ClaimFrame(pChannel, ams);
        EndHeaders(pChannel, claim.Awaited());
        if (ams.dataLength != 0 && !ReceiveFrameData(stream, pChannel, ams, claim, pData, dwCapacity)) {
            EndLostStream(pChannel);
            break;
        }
        AddStatistic(pChannel, kStatRxPackets, 1);
        if (pChannel->sdPLC.load() == plat::kNoSocket)
            break;
        if (claim.pDirect)
            HandOverReceived(pChannel, ams, pData);
        else if (claim.Awaited())
            HandOverFrame(pChannel, ams, pData, claim);
        else
            TraceDroppedFrame(pChannel, ams, claim.bWaiting ? FrameVerdictText(claim.eVerdict) : "no request waits");
        if (dwCapacity > kKeptBufferBytes) {
            std::free(pData);
            pData = nullptr;
            dwCapacity = 0;
        }
    }
    WakeWaiterOnExit(pChannel, pData);
    pChannel->receiveRunning.store(0);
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

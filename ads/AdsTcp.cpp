// The TCP request path: frame, send, wait for the receive thread's hand-over; the socket
// helpers and the address resolution.
#include "ads/AdsTransport.h"
#include "ads/AdsOperations.h"
#include "ads/AmsFrame.h"
#include "hostif/HostServices.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Carries one ADS request at a time over the channel's socket, and holds the socket and address
// helpers around it. AdsSyncReqTcp runs three steps: SendRequest registers the awaited answer in
// the channel and sends, WaitForAnswer polls without the lock, and TakeOutcome reads the result
// and clears the registration. In between, the receive thread fills the registered buffer and sets
// hResponseEvent. The channel has room for one registration, so requests must not overlap. A
// failed send or a time-out also ends the connection.
constexpr uint32_t kAnswerPollMs = 50;

// The field is a plain integer that the receive thread stores to as well, so both sides go through
// atomic_ref.
void NoteTraffic(ADSCHANNEL* pChannel)
{
    std::atomic_ref<uint32_t>(pChannel->dwLastTrafficAt).store(HostClock());
}

// Since the send or the last bytes of the request's answer, or of headers that may be its answer.
uint32_t MsSinceTraffic(ADSCHANNEL* pChannel)
{
    uint32_t dwSince = HostElapsed(std::atomic_ref<uint32_t>(pChannel->dwLastTrafficAt).load());
    if (pChannel->headerPending.load()) {
        uint32_t dwSinceHeader = HostElapsed(pChannel->dwHeaderTrafficAt.load());
        if (dwSinceHeader < dwSince)
            dwSince = dwSinceHeader;
    }
    return dwSince;
}

AmsAddr UnitAddress(const ADSUNIT* pUnit)
{
    return AmsAddr{pUnit->targetNetId, pUnit->targetPort};
}

// Under the lock: frames the request into the send frame, registers the awaited answer and
// sends. 0 when sent.
uint32_t SendRequest(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint16_t wCommandId, const void* pHead,
                     uint32_t dwHeadLength, const void* pWrite, uint32_t dwWriteLength,
                     void* pResponse, uint32_t dwExpectedLength)
{
    // The mutex has to be recursive: a failed send reaches ShutdownConnection, which locks it
    // again on this thread.
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    AmsRequest request{UnitAddress(pUnit), pChannel->LocalAmsAddr, wCommandId,
                       NextInvokeId(pChannel->invokeId), pHead, dwHeadLength, pWrite, dwWriteLength};
    uint32_t dwFrameLength = 0;
    // The frame is built before the registration changes, so a request that is too large uses up
    // no invoke id.
    if (BuildRequestFrame(request, pChannel->sendFrame, dwFrameLength) != kAdsOk)
        return kAdsSizeError;
    pChannel->invokeId = request.dwInvokeId;
    pChannel->expectedSource = request.target;
    pChannel->responseBuffer = static_cast<uint8_t*>(pResponse);
    pChannel->responseCapacity = dwExpectedLength;
    pChannel->receivedLength = 0;
    pChannel->answerResult = 0;
    pChannel->answerState = kAnswerWaiting;
    // Clears a signal left by an earlier request or by a receive thread that ended; it would
    // finish this wait at once.
    pChannel->hResponseEvent->Reset();
    // Starts the time-out; the receive thread moves it on with each piece of the awaited answer.
    NoteTraffic(pChannel);
    if (!AdsTcpSend(pChannel, pChannel->sendFrame, int(dwFrameLength))) {
        // The response buffer belongs to the caller, who is about to return, so the registration
        // is withdrawn first.
        pChannel->answerState = kAnswerIdle;
        pChannel->responseBuffer = nullptr;
        return kAdsNoConnection;
    }
    AddStatistic(pChannel, kStatTxPackets, 1);
    return kAdsOk;
}

// The round trip of each channel's recent answers, in microseconds (0: none yet), by channel slot
// (the channel record has no room; only the channel's connection thread makes requests, and a
// thread-local value in the driver library upsets LeakSanitizer's check of the host's thread at
// exit). It moves half way to a shorter one and an eighth at most towards a longer one, so that
// one slow answer (a table upload) does not make the next waits sleep through their answers.
std::atomic<uint32_t> g_adwRoundTripUs[kMaxChannels];
constexpr uint32_t kMaxWatchUs = 100;

std::atomic<uint32_t>& RoundTripOf(const ADSCHANNEL* pChannel)
{
    return g_adwRoundTripUs[size_t(pChannel->slot) % kMaxChannels];
}

// From the send to the receive thread's hand-over of the answer (not to the waiter's waking).
void LearnRoundTrip(const ADSCHANNEL* pChannel, uint64_t qwSentUs)
{
    const uint64_t qwAnsweredUs = pChannel->hResponseEvent->SetAtUs();
    if (qwAnsweredUs < qwSentUs)
        return;
    const uint32_t dwUs = uint32_t(std::min<uint64_t>(qwAnsweredUs - qwSentUs, 1000000));
    uint32_t dwTrip = RoundTripOf(pChannel).load(std::memory_order_relaxed);
    if (dwTrip == 0)
        dwTrip = dwUs;
    else if (dwUs < dwTrip)
        dwTrip = (dwTrip + dwUs) / 2;
    else
        dwTrip += std::min(dwUs - dwTrip, dwTrip / 8);
    RoundTripOf(pChannel).store(dwTrip, std::memory_order_relaxed);
}

// The answer comes from the receive thread, whose hand-over wakes a sleeping waiter only after a
// wake-up that costs most of a loopback round trip. So the wait sleeps through three quarters of
// the recent round trip and then looks for the answer awake until a quarter past it (0.1 ms at
// most); an answer that comes sooner ends the sleep. Then it waits in 50 ms steps while no answer
// came, the time-out has not passed since the send or the last bytes of the request's own answer,
// and the channel is not closing. True when the event was signalled.
bool WaitForAnswer(ADSCHANNEL* pChannel, uint64_t qwSentUs)
{
    const uint32_t dwTrip = RoundTripOf(pChannel).load(std::memory_order_relaxed);
    const uint64_t qwSinceSent = plat::MonotonicUs() - qwSentUs;
    const uint64_t qwAwake = dwTrip - dwTrip / 4; // since the send
    const uint32_t dwSleepUs = qwAwake > qwSinceSent ? uint32_t(qwAwake - qwSinceSent) : 0;
    if (dwTrip > 0 &&
        pChannel->hResponseEvent->WaitThenWatch(dwSleepUs, std::min(dwTrip / 2, kMaxWatchUs))) {
        LearnRoundTrip(pChannel, qwSentUs);
        return true;
    }
    for (;;) {
        if (pChannel->hResponseEvent->Wait(kAnswerPollMs)) {
            LearnRoundTrip(pChannel, qwSentUs);
            return true;
        }
        if (pChannel->ShutdownThreads.load() || MsSinceTraffic(pChannel) >= pChannel->TimeOut)
            return false;
    }
}

// Under the lock, returned held: the receive thread no longer writes into the request's buffer.
// A request that gives up while it does ends the connection, which ends that receive at once.
std::unique_lock<std::recursive_mutex> LockOutsideReceive(ADSCHANNEL* pChannel)
{
    std::unique_lock<std::recursive_mutex> guard(pChannel->lock);
    while (pChannel->answerState == kAnswerReceiving) {
        ShutdownConnection(pChannel);
        guard.unlock();
        plat::SleepMs(1);
        guard.lock();
    }
    return guard;
}

// Under the lock: what the wait brought, and the awaited answer forgotten, so that a late frame
// can never be copied into a buffer its requester has given up.
uint32_t TakeOutcome(ADSCHANNEL* pChannel, bool bSignalled, uint32_t dwExpectedLength,
                     uint32_t* pdwReceivedLength)
{
    std::unique_lock<std::recursive_mutex> guard = LockOutsideReceive(pChannel);
    uint32_t dwResult = kAdsNoConnection;
    if (pChannel->answerState == kAnswerAccepted && !pChannel->ShutdownThreads.load()) {
        if (pdwReceivedLength)
            *pdwReceivedLength = pChannel->receivedLength;
        dwResult = RequestOutcome(pChannel->answerResult, pChannel->receivedLength, dwExpectedLength);
    } else if (!bSignalled && !pChannel->ShutdownThreads.load()) {
        Trace(pChannel, kTrcFrames | kTrcError, nullptr, 0,
              "AdsSyncReqTcp: Timed out waiting for %d bytes", int(dwExpectedLength));
        ShutdownConnection(pChannel);
        AddStatistic(pChannel, kStatRequestTimeouts, 1);
        dwResult = kAdsTimeout;
    }
    pChannel->answerState = kAnswerIdle;
    pChannel->responseBuffer = nullptr;
    pChannel->responseCapacity = 0;
    return dwResult;
}

// Shuts the socket down without closing its handle. With bForget the field is emptied too, so a
// second call finds nothing to do; the lock keeps the check, the shutdown and the store together.
void ShutdownSocketField(ADSCHANNEL* pChannel, std::atomic<intptr_t>& sdField, bool bForget)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    plat::SocketHandle sd = sdField.load();
    if (sd == plat::kNoSocket)
        return;
    plat::SocketShutdown(sd);
    if (bForget)
        sdField.store(plat::kNoSocket);
    Trace(pChannel, kTrcSocket, nullptr, 0, "ShutdownSocket: Socket 0x%08x", unsigned(sd));
}

} // namespace

uint32_t AdsSyncReqTcp(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint16_t wCommandId,
                       const void* pHead, uint32_t dwHeadLength, const void* pWrite,
                       uint32_t dwWriteLength, void* pResponse, uint32_t dwExpectedLength,
                       uint32_t* pdwReceivedLength)
{
    if (pdwReceivedLength)
        *pdwReceivedLength = 0;
    if (pChannel->sdPLC.load() == plat::kNoSocket)
        return kAdsNoConnection;
    const uint64_t qwSentUs = plat::MonotonicUs();
    uint32_t dwSent = SendRequest(pChannel, pUnit, wCommandId, pHead, dwHeadLength, pWrite,
                                  dwWriteLength, pResponse, dwExpectedLength);
    if (dwSent != kAdsOk)
        return dwSent;
    DoPendingWork(pChannel);
    bool bSignalled = WaitForAnswer(pChannel, qwSentUs);
    return TakeOutcome(pChannel, bSignalled, dwExpectedLength, pdwReceivedLength);
}

int AdsTcpSend(ADSCHANNEL* pChannel, const void* pBytes, int nLength)
{
    plat::SocketHandle sd = pChannel->sdPLC.load();
    if (sd == plat::kNoSocket)
        return 0;
    // A short send counts as a failure: after 50 of 70 bytes the peer would take the next frame
    // for the rest of this one, so the connection cannot be kept.
    if (plat::SocketSend(sd, pBytes, nLength) < nLength) {
        ShutdownConnection(pChannel);
        return 0;
    }
    Trace(pChannel, kTrcFrames, static_cast<const uint8_t*>(pBytes), uint16_t(nLength),
          "AdsTcpSend -> Sent %d bytes", nLength);
    AddStatistic(pChannel, kStatTxBytes, nLength);
    return 1;
}

void ShutdownConnection(ADSCHANNEL* pChannel)
{
    ShutdownSocketField(pChannel, pChannel->sdPLC, true);
}

// sdPLC is emptied, while sdConnect is shut down but keeps its handle, so that code reading this
// field still finds it.
void ShutdownChannelSockets(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    ShutdownSocketField(pChannel, pChannel->sdPLC, true);
    ShutdownSocketField(pChannel, pChannel->sdConnect, false);
}

// Takes no lock, so the caller must own the handle. It is passed by reference and reset, which
// makes a second call harmless.
void CloseAndShutdownSocket(ADSCHANNEL* pChannel, plat::SocketHandle& sd)
{
    if (sd == plat::kNoSocket)
        return;
    plat::SocketShutdown(sd);
    plat::SocketClose(sd);
    Trace(pChannel, kTrcSocket, nullptr, 0, "CloseAndShutdownSocket: Socket 0x%08x", unsigned(sd));
    sd = plat::kNoSocket;
}

// False has two meanings for address: if the host does not resolve it is untouched, but with port
// 0 it is filled in all the same.
bool ResolveAddress(const char* pszText, RouterAddress& address, uint16_t wDefaultPort)
{
    if (!pszText || !*pszText)
        return false;
    // Reads at most 255 characters; anything beyond is cut off.
    std::string strHost(pszText, strnlen(pszText, 255));
    uint32_t dwPort = wDefaultPort;
    size_t nColon = strHost.find(':');
    if (nColon != std::string::npos) {
        // Only a plain decimal port counts; "", "x" or a number above 65535 leave it 0.
        std::string strPort = strHost.substr(nColon + 1);
        char* pEnd = nullptr;
        unsigned long ulPort = std::strtoul(strPort.c_str(), &pEnd, 10);
        // strtoul would skip leading blanks and accept a sign, hence the test of the first
        // character; the test of *pEnd turns down "80x".
        bool bNumber = !strPort.empty() && strPort[0] >= '0' && strPort[0] <= '9' && *pEnd == 0;
        dwPort = bNumber && ulPort <= 0xFFFF ? uint32_t(ulPort) : 0;
        strHost.resize(nColon);
    }
    uint32_t dwAddr = 0;
    if (!plat::ResolveIPv4(strHost.c_str(), dwAddr))
        return false;
    address = RouterAddress{};
    address.wFamily = 2;
    // Swaps the two bytes: port 48898 is 0xBF02 and is stored as 0x02BF.
    address.wPortNetOrder = uint16_t((dwPort >> 8) | ((dwPort & 0xFF) << 8));
    address.dwAddrNetOrder = dwAddr;
    return dwPort != 0;
}

// Undoes the swap made by ResolveAddress: 0x02BF gives 48898 again.
uint16_t PortOf(const RouterAddress& address)
{
    return uint16_t((address.wPortNetOrder >> 8) | ((address.wPortNetOrder & 0xFF) << 8));
}

bool IsDottedIpv4(const char* pszText)
{
    unsigned a[4];
    char cRest = 0;
    if (std::sscanf(pszText, "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &cRest) != 4)
        return false;
    // Three digits still allow up to 999, hence the range checks. The first character is tested
    // because %u skips leading blanks and takes a sign.
    return a[0] <= 255 && a[1] <= 255 && a[2] <= 255 && a[3] <= 255 &&
           pszText[0] >= '0' && pszText[0] <= '9';
}

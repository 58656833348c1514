// The connection thread of a channel. TCP mode: resolve, connect, start the receive thread, run
// the work cycle until the connection breaks, answer queued reads and writes with error 23 for
// WatchTime, and connect again. DLL mode: one ADS port of the vendor library for the thread's
// life, and the work cycle until the channel closes.
#include "ads/AdsLibrary.h"
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "hostif/Reply.h"
#include "hostif/HostServices.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "platform/Event.h"
#include "platform/Pause.h"
#include "platform/Time.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kUnitPollMs = 100; // a bound unit also wakes the thread at once
constexpr uint32_t kStopPollMs = 10;
constexpr uint32_t kPauseStepMs = 50;
constexpr int kWsaTimedOut = 10060;

ConnectionWork s_work{};

bool Closing(ADSCHANNEL* pChannel)
{
    return pChannel->ShutdownThreads.load() != 0;
}

// Pauses dwMs, measured with the high-resolution clock, in one wait where it is short. A wake ends
// it early: a unit was bound, or the channel closes; the steps of at most kPauseStepMs only bound
// the wait should a close go unnoticed.
void PauseUnlessClosing(ADSCHANNEL* pChannel, uint32_t dwMs, uint64_t qwStart = plat::MonotonicUs())
{
    if (dwMs == 0) {
        plat::SleepMs(0); // a Delay of 0 still gives the other threads their turn
        return;
    }
    const uint64_t qwLength = uint64_t(dwMs) * 1000u;
    while (!Closing(pChannel)) {
        uint64_t qwPassed = plat::MonotonicUs() - qwStart;
        if (qwPassed >= qwLength)
            return;
        const uint64_t qwLeft = qwLength - qwPassed;
        const uint64_t qwStep = std::min<uint64_t>(qwLeft, uint64_t(kPauseStepMs) * 1000u);
        // The last step's wait ends when the pause judges it due (it may end a little early to
        // make up for how late its waits wake); only a wait cut short by the step goes on.
        if (pChannel->pause->Wait(uint32_t(qwStep)) || qwStep == qwLeft)
            return;
    }
}

void WaitUntilZero(const std::atomic<int32_t>& flag)
{
    while (flag.load() != 0)
        plat::SleepMs(kStopPollMs);
}

bool IsBoundUnit(ADSUNIT* pUnit)
{
    return pUnit->inUse.load() == 1 && pUnit->configuredUnit != nullptr;
}

// Until unit initialisation has bound a unit record; false when the channel closes first.
bool WaitForBoundUnit(ADSCHANNEL* pChannel)
{
    for (;;) {
        if (Closing(pChannel))
            return false;
        for (int n = 0; n < pChannel->unitCount; ++n)
            if (IsBoundUnit(FindUnitRecord(pChannel, n)))
                return true;
        pChannel->pause->Wait(kUnitPollMs * 1000u);
    }
}

// One work cycle for every bound unit, in order; stops early when the channel closes.
void RunWorkPass(ADSCHANNEL* pChannel, int bFirstCycle)
{
    for (int n = 0; n < pChannel->unitCount && !Closing(pChannel); ++n) {
        ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
        if (pUnit->inUse.load() == 1)
            s_work.pfnDoSomeWork(pChannel, pUnit, bFirstCycle);
    }
}

// The pause between two passes, Delay ms without PLC traffic. It begins with the work that needs
// no PLC: the pass's last values in hand are handed to the host (nothing is left in hand when
// the loop ends on a connection loss or a close), and each bound unit's next batch is collected
// ahead, within the Delay rather than in front of the next pass's requests.
void PauseBetweenPasses(ADSCHANNEL* pChannel)
{
    const uint64_t qwStart = plat::MonotonicUs();
    DoPendingWork(pChannel);
    for (int n = 0; n < pChannel->unitCount && s_work.pfnCollectAhead && !Closing(pChannel); ++n) {
        ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
        if (pUnit->inUse.load() == 1)
            s_work.pfnCollectAhead(pChannel, pUnit);
    }
    PauseUnlessClosing(pChannel, uint32_t(pChannel->Delay), qwStart);
}

// ---- DLL mode

void OpenDllPort(ADSCHANNEL* pChannel)
{
    if (!IsAdsLibraryLoaded())
        return;
    pChannel->dllPort = g_ads.pfnPortOpenEx();
    if (pChannel->dllPort == 0) {
        Trace(pChannel, kTrcError, nullptr, 0, "ADSThread: AdsPortOpenExDll failed");
        return;
    }
    Trace(pChannel, kTrcGeneral, nullptr, 0, "ADSThread: AdsPortOpenExDll returned port number 0x%08x",
          unsigned(pChannel->dllPort));
    int32_t nOld = 0;
    if (g_ads.pfnSyncGetTimeoutEx(pChannel->dllPort, &nOld) != 0) {
        Trace(pChannel, kTrcError, nullptr, 0, "ADSThread: Failed to read the communication timeout value");
        return;
    }
    int32_t nNew = int32_t(pChannel->TimeOut);
    if (g_ads.pfnSyncSetTimeoutEx(pChannel->dllPort, nNew) == 0)
        Trace(pChannel, kTrcGeneral, nullptr, 0,
              "ADSThread: Changed the communication timeout from %d to %d msec", nOld, nNew);
    else
        Trace(pChannel, kTrcError, nullptr, 0,
              "ADSThread: Could not change the communication timeout from %d to %d msec", nOld, nNew);
}

void RunDllWorkLoop(ADSCHANNEL* pChannel)
{
    int bFirstCycle = 1;
    while (!Closing(pChannel)) {
        PauseBetweenPasses(pChannel);
        RunWorkPass(pChannel, bFirstCycle);
        bFirstCycle = 0;
    }
}

// ---- TCP mode

void TraceConnectFailure(ADSCHANNEL* pChannel, int nError, plat::SocketHandle sd)
{
    const uint32_t dwLevel = kTrcSocket | kTrcError;
    if (nError == 10053)
        Trace(pChannel, dwLevel, nullptr, 0,
              "ADSThread: Failed to connect 'WSAECONNABORTED' (sdConnect: 0x%08x), bad router setup?",
              unsigned(sd));
    else if (nError == kWsaTimedOut)
        Trace(pChannel, dwLevel, nullptr, 0, "ADSThread: Failed to connect 'WSAETIMEDOUT' (sdConnect: 0x%08x)",
              unsigned(sd));
    else
        Trace(pChannel, dwLevel, nullptr, 0, "ADSThread: Failed to connect, WSAError: %d (sdConnect: 0x%08x)",
              nError, unsigned(sd));
}

void BindLocalNetworkAddress(ADSCHANNEL* pChannel, plat::SocketHandle sd)
{
    const char* pszLocal = pChannel->LocalNetworkAddress;
    if (!*pszLocal)
        return;
    uint32_t dwAddr = 0;
    if (!IsDottedIpv4(pszLocal) || !plat::ResolveIPv4(pszLocal, dwAddr)) { // never a name lookup
        Trace(pChannel, kTrcSocket | kTrcError, nullptr, 0,
              "ADSThread: Failed to resolve LocalNetworkAddress '%s'", pszLocal);
        return;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&dwAddr);
    if (plat::SocketBindLocal(sd, pszLocal))
        Trace(pChannel, kTrcSocket, nullptr, 0, "ADSThread: Bind to LocalNetworkAddress '%d.%d.%d.%d' succeeded",
              b[0], b[1], b[2], b[3]);
    else
        Trace(pChannel, kTrcSocket | kTrcError, nullptr, 0,
              "ADSThread: Bind to LocalNetworkAddress '%d.%d.%d.%d' failed", b[0], b[1], b[2], b[3]);
}

// The socket of the connect attempt: the one kept from a failed attempt, or a new one.
// kNoSocket when the channel is closing or no socket can be had.
plat::SocketHandle PrepareConnectSocket(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (Closing(pChannel))
        return plat::kNoSocket;
    plat::SocketHandle sd = pChannel->sdConnect.load();
    if (sd != plat::kNoSocket)
        return sd;
    sd = plat::SocketOpenTcp();
    pChannel->sdConnect.store(sd);
    if (sd != plat::kNoSocket)
        BindLocalNetworkAddress(pChannel, sd);
    return sd;
}

// The socket of an unfinished connect attempt: closed as the thread ends, and after a connect
// that was given up (its socket cannot connect again).
void CloseConnectSocket(ADSCHANNEL* pChannel)
{
    plat::SocketHandle sd;
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        sd = pChannel->sdConnect.exchange(plat::kNoSocket);
    }
    CloseAndShutdownSocket(pChannel, sd);
}

// The receive thread of a new connection, waited for through receiveRunning (never joined, as
// the connection thread itself: see StartConnectionThread).
void StartReceiveThread(ADSCHANNEL* pChannel)
{
    pChannel->stopReceive.store(0);
    pChannel->receiveRunning.store(1); // before the start, so that the wait for its end never misses it
    try {
        std::thread(ADSRcvThread, pChannel).detach();
    } catch (const std::system_error&) {
        pChannel->receiveRunning.store(0);
        Trace(pChannel, kTrcSocket | kTrcError, nullptr, 0, "ADSThread: Could not start AdsRcvThread");
        ShutdownConnection(pChannel);
    }
}

// A connect may take longer than a request: a small TimeOut on a slow link would never connect.
constexpr uint32_t kConnectFloorMs = 1000;

uint32_t ConnectTimeOut(const ADSCHANNEL* pChannel)
{
    return pChannel->TimeOut > kConnectFloorMs ? pChannel->TimeOut : kConnectFloorMs;
}

// Connects sdConnect to the router; on success it becomes sdPLC and the receive thread runs.
// Returns the connected socket, or kNoSocket.
plat::SocketHandle ConnectToRouter(ADSCHANNEL* pChannel, const RouterAddress& router)
{
    plat::SocketHandle sd = PrepareConnectSocket(pChannel);
    if (sd == plat::kNoSocket) {
        if (!Closing(pChannel)) {
            TraceConnectFailure(pChannel, plat::SocketLastError(), sd);
            AddStatistic(pChannel, kStatFailedConnects, 1);
        }
        return plat::kNoSocket;
    }
    // Bounded by the port's time-out (at least kConnectFloorMs) and ended by a close: a router whose
    // accept queue is full would otherwise hold the thread for the system's connect time-out.
    if (!plat::SocketConnectWithin(sd, router.dwAddrNetOrder, PortOf(router), ConnectTimeOut(pChannel),
                                   &pChannel->ShutdownThreads)) {
        int nError = plat::SocketLastError();
        if (!Closing(pChannel)) {
            TraceConnectFailure(pChannel, nError, sd);
            AddStatistic(pChannel, kStatFailedConnects, 1);
        }
        if (nError == kWsaTimedOut)
            CloseConnectSocket(pChannel);
        return plat::kNoSocket;
    }
    AddStatistic(pChannel, kStatOkConnects, 1);
    // A send blocked by a peer that reads nothing must not hold the channel lock for ever.
    plat::SocketSetSendTimeout(sd, int(pChannel->TimeOut));
    uint32_t dwLocal = 0;
    uint16_t wLocalPort = 0;
    plat::SocketLocalEndpoint(sd, dwLocal, wLocalPort);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&dwLocal);
    Trace(pChannel, kTrcSocket, nullptr, 0,
          "ADSThread: Connected to device using local endpoint %d.%d.%d.%d:%d, socket 0x%08x -> creating AdsRcvThread",
          b[0], b[1], b[2], b[3], wLocalPort, unsigned(sd));
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        if (Closing(pChannel))
            return plat::kNoSocket; // CloseChannel shut the socket down; it stays in sdConnect
        pChannel->sdPLC.store(sd);
        pChannel->sdConnect.store(plat::kNoSocket);
        pChannel->connectionLost.store(0);
    }
    StartReceiveThread(pChannel);
    return sd;
}

void RunTcpWorkLoop(ADSCHANNEL* pChannel)
{
    int bFirstCycle = 1;
    while (!Closing(pChannel) && pChannel->sdPLC.load() != plat::kNoSocket) {
        RunWorkPass(pChannel, bFirstCycle);
        bFirstCycle = 0;
        PauseBetweenPasses(pChannel);
    }
    Trace(pChannel, kTrcSocket, nullptr, 0, "ADSThread: Exiting thread (ShutdownThreads: %d, sdPLC: 0x%08x)",
          int(pChannel->ShutdownThreads.load()), unsigned(pChannel->sdPLC.load()));
}

// Stops the receive thread and, once it has ended, closes the connection's socket.
void EndConnection(ADSCHANNEL* pChannel, plat::SocketHandle& sdConnected)
{
    pChannel->stopReceive.store(1);
    ShutdownConnection(pChannel);
    WaitUntilZero(pChannel->receiveRunning);
    CloseAndShutdownSocket(pChannel, sdConnected);
}

// Under the lock: answers what each bound unit's queueB holds now with error 23. A DCB that a
// completion function queues again waits for the next pass.
void AnswerQueuedWithConnectionLost(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    std::vector<DCB*> aDcbs;
    for (int n = 0; n < pChannel->unitCount; ++n) {
        ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
        if (pUnit->inUse.load() != 1)
            continue;
        aDcbs.clear();
        while (DCB* pDcb = VkListRemoveFirst(&pUnit->queueB))
            aDcbs.push_back(pDcb);
        for (DCB* pDcb : aDcbs) {
            s_work.pfnForgetQueuedDcb(pChannel, pDcb);
            if (!StillToAnswer(pDcb))
                continue;
            pDcb->DriverError = kErrConnectionLost;
            Trace(pChannel, kTrcQueue | kTrcError, nullptr, 0,
                  "RequestTimer DoReply ->DCB: 0x%08x, Cmd: %d, DriverError: %d (Reason: %s), UnitType: 0x%08x, UnitAddress: 0x%08x",
                  unsigned(uintptr_t(pDcb)), pDcb->CmdRef().load(std::memory_order_relaxed), int(pDcb->DriverError), "ConnectionFailed",
                  unsigned(pDcb->UnitType), unsigned(pDcb->UnitAddress));
            DoReply(pDcb, kErrConnectionLost);
        }
    }
}

// For WatchTime after a loss (1000 ms when WatchTime is not above 0), queued reads and writes
// are answered with error 23, once per Delay.
void StayLost(ADSCHANNEL* pChannel)
{
    pChannel->connectionLost.store(1);
    pChannel->dwConnectionLostAt = HostClock();
    int32_t nWatch = EffectiveWatchTime();
    while (!Closing(pChannel) && HostElapsed(pChannel->dwConnectionLostAt) < uint32_t(nWatch)) {
        AnswerQueuedWithConnectionLost(pChannel);
        PauseUnlessClosing(pChannel, uint32_t(pChannel->Delay));
    }
}

void RunTcpConnections(ADSCHANNEL* pChannel)
{
    while (!Closing(pChannel)) {
        RouterAddress router{};
        if (!ResolveAddress(pChannel->remoteAddress, router, kAmsRouterTcpPort)) {
            Trace(pChannel, kTrcSocket | kTrcError, nullptr, 0, "Failed to Resolve address '%s'",
                  pChannel->remoteAddress);
        } else {
            std::memcpy(pChannel->routerAddress, &router, sizeof router);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&router.dwAddrNetOrder);
            Trace(pChannel, kTrcSocket, nullptr, 0,
                  "ADSThread: Resolved address '%s' to IP address '%d.%d.%d.%d:%d', trying to connect",
                  pChannel->remoteAddress, b[0], b[1], b[2], b[3], PortOf(router));
            plat::SocketHandle sdConnected = ConnectToRouter(pChannel, router);
            if (sdConnected != plat::kNoSocket) {
                RunTcpWorkLoop(pChannel);
                EndConnection(pChannel, sdConnected);
            }
        }
        StayLost(pChannel);
    }
}

void SetPause(ADSCHANNEL* pChannel, plat::CPause* pPause)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    pChannel->pause = pPause;
}

} // namespace

void SetConnectionWork(const ConnectionWork& work)
{
    s_work = work;
}

void DoPendingWork(ADSCHANNEL* pChannel)
{
    if (s_work.pfnGiveAnswerInHand)
        s_work.pfnGiveAnswerInHand(pChannel);
}

void WakeConnectionThread(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (pChannel->pause)
        pChannel->pause->Wake();
}

void ADSThread(ADSCHANNEL* pChannel)
{
    pChannel->threadRunning.store(1);
    plat::CPause pause;
    SetPause(pChannel, &pause);
    if (pChannel->tcp) {
        plat::ManualResetEvent event;
        pChannel->hResponseEvent = &event;
        if (WaitForBoundUnit(pChannel))
            RunTcpConnections(pChannel);
        CloseConnectSocket(pChannel);
        pChannel->hResponseEvent = nullptr;
    } else {
        OpenDllPort(pChannel);
        if (WaitForBoundUnit(pChannel))
            RunDllWorkLoop(pChannel);
        CloseChannelAdsPort(pChannel);
    }
    SetPause(pChannel, nullptr);
    // The last trace comes first: once threadRunning is 0 the host may free the channel block.
    Trace(pChannel, kTrcSocket, nullptr, 0, "ADSThread: Thread was exited (ShutdownThreads: %d)",
          int(pChannel->ShutdownThreads.load()));
    pChannel->threadRunning.store(0);
}

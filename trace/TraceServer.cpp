// The trace server link: a TCP connection to a trace server that receives trace lines and sends
// two commands back ("SelectChannel", "TraceLevel"). A thread that traces only appends its line to
// the line store under a short lock; the link thread alone sends, so a server that reads slowly
// or not at all holds up nobody but the link: when the store is full, lines are dropped and
// counted. Lines kept before the link settles wait in the same store. Only the link thread
// closes its sockets; every other place shuts them down, so a descriptor is never closed twice or
// while another thread uses it.
#include "trace/TraceServerLink.h"

#include "hostif/Settings.h"
#include "platform/Socket.h"
#include "platform/Time.h"
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <thread>
#include <utility>

namespace {

constexpr size_t kLineStoreSize = 500000;
constexpr size_t kReceiveSize = 1024;
constexpr int kSendTimeoutMs = 1500;   // how long the link waits on a server that stops reading
// The line store is the link's buffer: megabytes of system buffer would only hide a stalled server
// behind lines already seconds old.
constexpr int kSendBufferSize = 65536;
constexpr int kRetrySteps = 100;       // 5 s between attempts, in 50 ms steps
constexpr int kPollMs = 20;            // how long queued lines may wait while the server is quiet
constexpr uint32_t kDroppedLevel = kTrcGeneral | kTrcError;
constexpr uint32_t kConnectTimeoutMs = 5000; // a server that never answers the handshake; a stop ends it at once
// At a stop the lines still queued (shut-down's last ones) go out within this bound, never longer
// while the server does not read.
constexpr int kFinalSendMs = 500;

struct TraceServerLink {
    std::recursive_mutex lock;         // socket, line store, I/O server name
    plat::SocketHandle sdConnection = plat::kNoSocket; // the connected socket, as tracers see it
    plat::SocketHandle sdAttempt = plat::kNoSocket;    // the link thread's socket while connecting
    std::unique_ptr<char[]> pStore;    // lines not yet sent; null when it could not be had
    std::unique_ptr<char[]> pSending;  // the link thread's: the lines it is sending (swapped)
    size_t nStored = 0;
    size_t nStoredLines = 0;
    size_t nDropped = 0;               // lines lost since the last one that got in
    std::string strIoServer;
    std::atomic<ChannelTrace*> pSelected{nullptr}; // set and used under the lock
    std::atomic<int> bRunning{0};
    std::atomic<int> bReady{0};
    std::atomic<int> bStop{0};
};

TraceServerLink g_link;

using Guard = std::lock_guard<std::recursive_mutex>;

bool SendAll(plat::SocketHandle s, const char* pData, size_t nLength)
{
    return plat::SocketSend(s, pData, static_cast<int>(nLength)) == static_cast<int>(nLength);
}

// A send that did not go out whole ends the connection; the link thread then reconnects.
void DropConnection()
{
    plat::SocketHandle s = g_link.sdConnection;
    if (s == plat::kNoSocket) return;
    g_link.sdConnection = plat::kNoSocket;
    plat::SocketShutdown(s);
    Trace(nullptr, kTrcSocket, nullptr, 0, "CloseAndShutdownSocket: Socket 0x%08x", static_cast<unsigned>(s));
}

// "host:port" or "a.b.c.d:port"; no port, port 0 or an unknown host give false.
bool ResolveTraceServer(const std::string& strAddress, uint32_t& dwAddr, uint16_t& wPort)
{
    size_t colon = strAddress.find(':');
    if (colon == std::string::npos) return false;
    long nPort = std::strtol(strAddress.c_str() + colon + 1, nullptr, 10);
    if (nPort <= 0 || nPort > 65535) return false;
    wPort = static_cast<uint16_t>(nPort);
    return plat::ResolveIPv4(strAddress.substr(0, colon).c_str(), dwAddr);
}

std::atomic<TraceChannelFinder> g_pfnFindChannel{nullptr};

ChannelTrace* FindOpenChannelByName(const char* pszPort)
{
    TraceChannelFinder pfnFind = g_pfnFindChannel.load();
    return pfnFind ? pfnFind(pszPort) : nullptr;
}

// A command line from the server: only compared, and its argument only parsed as a number. The
// selection is made and used under the lock, which a closing channel takes to clear it, so the
// link never touches a channel block after its close.
void ObeyServerLine(const std::string& strLine)
{
    size_t tab = strLine.find('\t');
    std::string strCommand = strLine.substr(0, tab);
    std::string strArgument = tab == std::string::npos ? std::string() : strLine.substr(tab + 1);
    if (!strArgument.empty() && strArgument.back() == '\r') strArgument.pop_back();
    if (!strCommand.empty() && strCommand.back() == '\r') strCommand.pop_back();
    Guard guard(g_link.lock);
    if (strcasecmp(strCommand.c_str(), "SelectChannel") == 0) {
        g_link.pSelected = FindOpenChannelByName(strArgument.c_str());
    } else if (strcasecmp(strCommand.c_str(), "TraceLevel") == 0) {
        if (ChannelTrace* pChannel = g_link.pSelected.load())
            pChannel->TraceServerMask = static_cast<uint32_t>(std::strtoul(strArgument.c_str(), nullptr, 10));
    } else if (strcasecmp(strCommand.c_str(), "InitCompleted") == 0) {
        g_link.bReady = 1;
    }
}

} // namespace

size_t ObeyServerLines(char* pBuffer, size_t nHeld)
{
    size_t nStart = 0;
    for (size_t i = 0; i < nHeld; ++i) {
        if (pBuffer[i] != '\n') continue;
        ObeyServerLine(std::string(pBuffer + nStart, i - nStart));
        nStart = i + 1;
    }
    std::memmove(pBuffer, pBuffer + nStart, nHeld - nStart);
    return nHeld - nStart;
}

namespace {

// Connected: tracers now queue every line for it, and the greeting goes out before any of them.
bool BeginConnection(plat::SocketHandle s)
{
    std::string strHello;
    {
        Guard guard(g_link.lock);
        g_link.sdConnection = s;
        g_link.pSelected = nullptr;
        strHello = "IOServer\t" + g_link.strIoServer + "\nInitCompleted\n";
    }
    if (SendAll(s, strHello.data(), strHello.size())) return true;
    Guard guard(g_link.lock);
    DropConnection();
    return false;
}

// Sends what the store holds, without the lock: tracers go on filling the other buffer. A send
// that does not go out whole ends the connection, and its lines that did not go out are dropped,
// not kept: a line is sent or kept, never both.
bool SendQueuedLines(plat::SocketHandle s)
{
    size_t nLength;
    {
        Guard guard(g_link.lock);
        if (g_link.nStored == 0) return true;
        std::swap(g_link.pStore, g_link.pSending);
        nLength = g_link.nStored;
        g_link.nStored = 0;
        g_link.nStoredLines = 0;
    }
    const char* pLines = g_link.pSending.get();
    const int nSent = plat::SocketSend(s, pLines, static_cast<int>(nLength));
    if (nSent == static_cast<int>(nLength)) return true;
    const size_t nUnsent = static_cast<size_t>(std::count(pLines + std::max(nSent, 0), pLines + nLength, '\n'));
    Guard guard(g_link.lock);
    g_link.nDropped += nUnsent;
    DropConnection();
    return false;
}

// At a stop: what is queued goes out, each send bounded by what is left of kFinalSendMs.
void SendFinalLines(plat::SocketHandle s)
{
    const uint32_t dwStart = plat::MonotonicMs();
    for (;;) {
        const int nLeftMs = kFinalSendMs - static_cast<int>(plat::MonotonicMs() - dwStart);
        if (nLeftMs <= 0) return;
        {
            Guard guard(g_link.lock);
            if (g_link.nStored == 0 || g_link.sdConnection != s) return;
        }
        plat::SocketSetSendTimeout(s, nLeftMs);
        if (!SendQueuedLines(s)) return;
    }
}

// Sends the queued lines and reads the server's until the connection ends, a line overflows the
// buffer, or stop; at a stop the last lines go out.
void ServeConnection(plat::SocketHandle s)
{
    char buffer[kReceiveSize];
    size_t nHeld = 0;
    if (!BeginConnection(s)) return;
    while (SendQueuedLines(s)) {
        if (g_link.bStop) {
            SendFinalLines(s);
            return;
        }
        int nReadable = plat::SocketWaitReadable(s, kPollMs);
        if (nReadable < 0) return;
        if (nReadable == 0) continue;
        int n = plat::SocketRecv(s, buffer + nHeld, static_cast<int>(kReceiveSize - nHeld));
        if (n <= 0) return;
        nHeld = ObeyServerLines(buffer, nHeld + static_cast<size_t>(n));
        if (nHeld == kReceiveSize) return; // 1024 bytes without a line end
    }
}

void EndConnection(plat::SocketHandle s)
{
    {
        Guard guard(g_link.lock);
        if (g_link.sdConnection == s) g_link.sdConnection = plat::kNoSocket;
        g_link.sdAttempt = plat::kNoSocket;
    }
    plat::SocketClose(s);
}

void WaitBeforeRetry()
{
    for (int i = 0; i < kRetrySteps && !g_link.bStop; ++i) plat::SleepMs(50);
}

void TraceServerThread(std::string strAddress)
{
    uint32_t dwAddr = 0;
    uint16_t wPort = 0;
    if (ResolveTraceServer(strAddress, dwAddr, wPort)) {
        while (!g_link.bStop) {
            plat::SocketHandle s = plat::SocketOpenTcp();
            {
                Guard guard(g_link.lock);
                g_link.sdAttempt = s;
            }
            if (s == plat::kNoSocket || g_link.bStop || !plat::SocketConnectWithin(s, dwAddr, wPort, kConnectTimeoutMs, &g_link.bStop)) {
                g_link.bReady = 1;
                if (s != plat::kNoSocket) EndConnection(s);
                WaitBeforeRetry();
                continue;
            }
            plat::SocketSetSendTimeout(s, kSendTimeoutMs);
            plat::SocketSetSendBuffer(s, kSendBufferSize);
            ServeConnection(s);
            EndConnection(s);
            plat::SleepMs(10);
        }
    }
    g_link.bReady = 1;
    g_link.bRunning = 0; // the thread's last touch of driver memory
}

} // namespace

void InitTraceServerLink()
{
    g_link.pStore.reset(new (std::nothrow) char[kLineStoreSize]);
    g_link.pSending.reset(new (std::nothrow) char[kLineStoreSize]);
    if (!g_link.pSending) g_link.pStore.reset();
    g_link.nStored = 0;
    g_link.nStoredLines = 0;
    g_link.nDropped = 0;
    g_link.bStop = 0;
    g_link.bReady = 0;
    g_link.sdConnection = plat::kNoSocket;
}

void StartTraceServerLink(const char* pszIoServer)
{
    std::unique_lock<std::recursive_mutex> guard(g_link.lock);
    g_link.strIoServer = pszIoServer ? pszIoServer : "";
    const std::string& strAddress = g_settings.strTraceServerAddress;
    if (strAddress.empty() || g_link.bRunning || g_link.bReady) return;
    g_link.bRunning = 1;
    std::thread(TraceServerThread, strAddress).detach();
    guard.unlock();
    for (int i = 0; i < 10 && !g_link.bReady; ++i) plat::SleepMs(100);
}

bool TraceServerLinkUsable()
{
    Guard guard(g_link.lock);
    return g_link.sdConnection != plat::kNoSocket || (!g_settings.strTraceServerAddress.empty() && !g_link.bReady);
}

namespace {

std::string ServerLine(ChannelTrace* pChannel, uint32_t dwLevel, const char* pszText)
{
    return std::to_string(static_cast<int32_t>(dwLevel)) + "\t" + (pChannel ? pChannel->portName : "") + "\t" +
           pszText + "\n";
}

void StoreLine(const std::string& strLine)
{
    std::memcpy(g_link.pStore.get() + g_link.nStored, strLine.data(), strLine.size());
    g_link.nStored += strLine.size();
    ++g_link.nStoredLines;
}

} // namespace

void SendToTraceServer(ChannelTrace* pChannel, uint32_t dwLevel, const char* pszText)
{
    const std::string strLine = ServerLine(pChannel, dwLevel, pszText);
    Guard guard(g_link.lock);
    const bool bConnected = g_link.sdConnection != plat::kNoSocket;
    if ((!bConnected && *pszText == '\0') || !g_link.pStore) return;
    std::string strNotice;
    if (g_link.nDropped > 0)
        strNotice = ServerLine(nullptr, kDroppedLevel,
                               ("SendToTraceServer: " + std::to_string(g_link.nDropped) +
                                " lines for the trace server were dropped").c_str());
    if (g_link.nStored + strNotice.size() + strLine.size() <= kLineStoreSize) {
        if (!strNotice.empty()) StoreLine(strNotice);
        StoreLine(strLine);
        g_link.nDropped = 0;
    } else if (bConnected) {
        ++g_link.nDropped; // the server reads too slowly: the newest lines give way
    } else {
        // Kept for a link not yet settled: the oldest kept lines go together with the new one.
        g_link.nDropped += g_link.nStoredLines + 1;
        g_link.nStored = 0;
        g_link.nStoredLines = 0;
    }
}

void ForgetTraceServerChannel(ChannelTrace* pChannel)
{
    Guard guard(g_link.lock);
    if (g_link.pSelected == pChannel) g_link.pSelected = nullptr;
}

void SetTraceChannelFinder(TraceChannelFinder pfnFind)
{
    g_pfnFindChannel.store(pfnFind);
}

namespace {

// bConnection: the connected socket too, which otherwise stays for the last lines.
void ShutdownLinkSockets(bool bConnection)
{
    Guard guard(g_link.lock);
    if (bConnection && g_link.sdConnection != plat::kNoSocket) plat::SocketShutdown(g_link.sdConnection);
    if (g_link.sdAttempt != plat::kNoSocket && g_link.sdAttempt != g_link.sdConnection)
        plat::SocketShutdown(g_link.sdAttempt);
}

} // namespace

void EndTraceServerLink()
{
    g_link.bStop = 1;
    // Again at every step: a connect begun just after a shutdown is caught by the next one. The
    // connection is left to send the last lines until their bound has passed.
    const uint32_t dwStart = plat::MonotonicMs();
    while (g_link.bRunning) {
        ShutdownLinkSockets(plat::MonotonicMs() - dwStart > static_cast<uint32_t>(kFinalSendMs + 100));
        plat::SleepMs(5);
    }
    // The thread's last steps after its flag (its frame, its thread object) are still the
    // library's code: give them a step before the library may go.
    plat::SleepMs(10);
    Guard guard(g_link.lock);
    g_link.pStore.reset();
    g_link.pSending.reset();
    g_link.nStored = 0;
    g_link.nStoredLines = 0;
}

// The trace server link's socket loop, against a server played here: the link connects to a
// listener of this process and reads the input, sent in pieces of the sizes a first byte picks, as
// the server's command lines: readiness, receive, its 1024-byte buffer obeyed line by line, a line
// that overflows it ending the connection, and the new connection after it. Trace lines are queued
// for the server between the pieces. Three channels stand in the channel table, one of them only
// to mark, through the link, that it has read all of an input. Besides running clean under the
// sanitizers: a channel not in the table is never touched, and the link reads every input to its
// end or ends the connection.
#include "ads/Channel.h"
#include "hostif/Settings.h"
#include "platform/Socket.h"
#include "platform/Time.h"
#include "trace/Trace.h"
#include "trace/TraceServerLink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int kWaitMs = 5000;
constexpr uint32_t kLevel = kTrcGeneral;

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    std::fprintf(stderr, "fuzz_traceserver: the link broke a promise: %s\n", pszWhat);
    std::abort();
}

ADSCHANNEL* NewChannel(const char* pszName)
{
    ADSCHANNEL* pChannel = new ADSCHANNEL();
    std::snprintf(pChannel->portName, sizeof pChannel->portName, "%s", pszName);
    return pChannel;
}

// For the process's life: the link may keep a selection from one input to the next.
ADSCHANNEL* const g_pFirst = NewChannel("PORT1");
ADSCHANNEL* const g_pSecond = NewChannel("Line 2");
ADSCHANNEL* const g_pMark = NewChannel("MARK");
ADSCHANNEL* const g_pClosed = NewChannel("CLOSED"); // never in the table

ChannelTrace* FindInTable(const char* pszPort)
{
    for (ADSCHANNEL* pChannel : {g_pFirst, g_pSecond, g_pMark})
        if (strcasecmp(pChannel->portName, pszPort) == 0) return pChannel;
    return nullptr;
}

struct Server {
    plat::SocketHandle sdListen = plat::kNoSocket;
    plat::SocketHandle sdPeer = plat::kNoSocket; // the link's connection, kept across inputs
    uint32_t nInputs = 0;
};

Server& TheServer()
{
    static Server s_server = [] {
        Server server;
        plat::StartSockets();
        server.sdListen = plat::SocketListen("127.0.0.1", 0, 4);
        uint32_t dwAddr = 0;
        uint16_t wPort = 0;
        Require(server.sdListen != plat::kNoSocket && plat::SocketLocalEndpoint(server.sdListen, dwAddr, wPort),
                "the fuzz server listens");
        g_apChannels[0].store(g_pFirst);
        g_apChannels[3].store(g_pSecond);
        g_apChannels[5].store(g_pMark);
        g_pClosed->TraceServerMask = 0x55;
        SetTraceChannelFinder(FindInTable);
        g_settings.strTraceServerAddress = "127.0.0.1:" + std::to_string(wPort);
        InitTraceServerLink();
        StartTraceServerLink("FUZZ");
        std::atexit(EndTraceServerLink); // before the link's own state goes
        return server;
    }();
    return s_server;
}

// Reads what the link has sent so far, so that its sends never wait on this side. False when the
// link ended the connection.
bool Drain(plat::SocketHandle sd, int nWaitMs)
{
    char buffer[4096];
    while (plat::SocketWaitReadable(sd, nWaitMs) > 0) {
        if (plat::SocketRecv(sd, buffer, sizeof buffer) <= 0) return false;
        nWaitMs = 0;
    }
    return true;
}

void EndPeer(Server& server)
{
    plat::SocketClose(server.sdPeer);
    server.sdPeer = plat::kNoSocket;
}

void AcceptLink(Server& server)
{
    if (server.sdPeer != plat::kNoSocket) return;
    Require(plat::SocketWaitReadable(server.sdListen, kWaitMs) > 0, "the link connects again");
    server.sdPeer = plat::SocketAccept(server.sdListen);
    Require(server.sdPeer != plat::kNoSocket, "the link's connection is accepted");
    // Each piece goes out at once, not held back for the link's delayed acknowledgement.
    const int nOn = 1;
    setsockopt(static_cast<int>(server.sdPeer), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

// After the input: a line end, then the mark's level set to this input's number. True once the
// link obeyed it (it read the whole input); false when it ended the connection first.
bool LinkReadItAll(Server& server)
{
    const uint32_t dwMark = 0x10000u + server.nInputs;
    const std::string strMark = "\nSelectChannel\tMARK\nTraceLevel\t" + std::to_string(dwMark) + "\n";
    plat::SocketSend(server.sdPeer, strMark.data(), static_cast<int>(strMark.size()));
    const uint32_t dwStart = plat::MonotonicMs();
    while (g_pMark->TraceServerMask.load() != dwMark) {
        if (!Drain(server.sdPeer, 1)) return false;
        Require(plat::MonotonicMs() - dwStart < static_cast<uint32_t>(kWaitMs), "the link reads what the server sends");
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Server& server = TheServer();
    if (nSize == 0) return 0;
    ++server.nInputs;
    AcceptLink(server);
    const size_t nPiece = 1 + pData[0] % 64;
    for (size_t nAt = 1; nAt < nSize;) {
        const size_t n = std::min(nPiece, nSize - nAt);
        if (plat::SocketSend(server.sdPeer, pData + nAt, static_cast<int>(n)) != static_cast<int>(n)) break;
        nAt += n;
        SendToTraceServer(nAt & 1 ? g_pFirst : nullptr, kLevel, "a line for the server");
        if (!Drain(server.sdPeer, 0)) break;
    }
    if (!LinkReadItAll(server)) EndPeer(server);
    Require(g_pClosed->TraceServerMask.load() == 0x55, "a channel not in the table is not touched");
    return 0;
}

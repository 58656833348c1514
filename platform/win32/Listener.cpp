#include "platform/Listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace plat {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// A socket accepted from a listener in event-select mode inherits it; the connection is used
// blocking, without events.
void MakeBlocking(SOCKET s)
{
    // The event selection has to go first: while one is active, Windows refuses to switch the
    // socket back to blocking.
    WSAEventSelect(s, nullptr, 0);
    u_long nOff = 0;
    ioctlsocket(s, FIONBIO, &nOff);
}

// Sends or receives all nLength bytes; false on an error, and on a close while receiving.
bool TransferAll(SocketHandle s, char* p, size_t nLength, bool bSend)
{
    while (nLength > 0) {
        // Windows Sockets takes an int length, so larger buffers go in chunks of at most 1 GiB; 3
        // GiB needs at least three rounds.
        int nChunk = static_cast<int>(std::min<size_t>(nLength, 1 << 30));
        int n = bSend ? send(Sock(s), p, nChunk, 0) : recv(Sock(s), p, nChunk, 0);
        if (n <= 0)
            return false;
        p += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

CListener::~CListener()
{
    if (m_s != kNoSocket)
        closesocket(Sock(m_s));
    if (m_hAcceptable)
        WSACloseEvent(static_cast<WSAEVENT>(m_hAcceptable));
    if (m_hStop)
        CloseHandle(static_cast<HANDLE>(m_hStop));
}

bool CListener::Listen(const std::string& strIpv4, uint16_t wPort, int nBacklog, std::string& strError)
{
    // Windows Sockets must be started before the socket calls below can work.
    StartSockets();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    auto fail = [&](const char* pszWhat) {
        strError = "cannot listen on " + strIpv4 + ":" + std::to_string(wPort) + ": " + pszWhat +
                   ": Windows Sockets error " + std::to_string(WSAGetLastError());
        return false;
    };
    if (inet_pton(AF_INET, strIpv4.c_str(), &addr.sin_addr) != 1) {
        strError = "cannot listen on " + strIpv4 + ":" + std::to_string(wPort) + ": not an IPv4 address";
        return false;
    }
    // Until Release below, a failing step closes the socket on return and m_s is not set.
    UniqueSocket sock(SocketOpenTcp());
    if (!sock)
        return fail("socket");
    if (bind(Sock(sock.Get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind");
    if (listen(Sock(sock.Get()), nBacklog) != 0)
        return fail("listen");
    int nLen = sizeof addr;
    // With wPort 0 this finds the port the system chose.
    getsockname(Sock(sock.Get()), reinterpret_cast<sockaddr*>(&addr), &nLen);
    // Winsock wakes a blocked accept only by closing its socket, which would race with the
    // handle's reuse; the listener waits on two events instead, one of them Stop's.
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Selecting FD_ACCEPT on this event also makes the listening socket non-blocking; Accept
    // relies on that to get WSAEWOULDBLOCK when no connection is queued.
    m_hAcceptable = WSACreateEvent();
    if (!m_hStop || m_hAcceptable == WSA_INVALID_EVENT ||
        WSAEventSelect(Sock(sock.Get()), static_cast<WSAEVENT>(m_hAcceptable), FD_ACCEPT) != 0)
        return fail("event select");
    m_wPort = ntohs(addr.sin_port);
    m_s = sock.Release();
    return true;
}

SocketHandle CListener::Accept()
{
    HANDLE ahWait[2] = {static_cast<HANDLE>(m_hStop), static_cast<HANDLE>(m_hAcceptable)};
    for (;;) {
        // Stop's event is manual-reset and stays set, so this check ends every later Accept too,
        // even with connections still queued.
        if (WaitForSingleObject(ahWait[0], 0) == WAIT_OBJECT_0)
            return kNoSocket;
        // Trying before waiting picks up a connection that is already queued, whatever the state
        // of the event.
        SOCKET c = accept(Sock(m_s), nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            MakeBlocking(c);
            BOOL bOn = TRUE;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn), sizeof bOn);
            return static_cast<SocketHandle>(c);
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return kNoSocket;
        // If both events are set, the lower index is reported, so Stop wins over a new connection.
        // A failed wait also ends the accept.
        if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            return kNoSocket;
        WSANETWORKEVENTS events;
        // Without the reset the wait above would return at once each time and the loop would spin.
        // A connection that arrives around the reset is not lost, because the loop tries accept
        // again before it waits.
        WSAEnumNetworkEvents(Sock(m_s), static_cast<WSAEVENT>(m_hAcceptable), &events); // resets the event
    }
}

void CListener::Stop()
{
    // Only signals; before Listen has created the event there is nothing to wake.
    if (m_hStop)
        SetEvent(static_cast<HANDLE>(m_hStop));
}

bool SocketSendAll(SocketHandle s, const void* pData, size_t nLength)
{
    return TransferAll(s, const_cast<char*>(static_cast<const char*>(pData)), nLength, true);
}

bool SocketRecvAll(SocketHandle s, void* pData, size_t nLength)
{
    return TransferAll(s, static_cast<char*>(pData), nLength, false);
}

int SocketRecvSome(SocketHandle s, void* pData, size_t nLength)
{
    int n = recv(Sock(s), static_cast<char*>(pData), static_cast<int>(std::min<size_t>(nLength, 1 << 30)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

} // namespace plat

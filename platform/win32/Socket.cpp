/*
 * Wraps Winsock's IPv4 TCP calls: sockets are opened, bound, connected or accepted, used for
 * transfer and closed, with failures reported by return value and the reason left in Winsock's
 * last error. SocketConnect, SocketSend and SocketRecv first ask CheckSocketFault, which can make
 * them fail without touching the network. A connect with a time limit runs in steps instead:
 * BeginConnect starts it and WaitForConnect is repeated while it answers Pending. StartSockets
 * must have run before other calls, though SocketListen does that itself.
 */
#include "platform/Socket.h"
#include "platform/Internal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace plat {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// The address is already in network order and is stored as it is; the port comes in host order and
// is swapped here.
sockaddr_in Ipv4Address(uint32_t dwAddrNetOrder, uint16_t wPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = dwAddrNetOrder;
    return addr;
}

bool ParseIpv4(const char* pszIpv4, uint32_t& dwAddrNetOrder)
{
    in_addr ip{};
    if (inet_pton(AF_INET, pszIpv4, &ip) != 1) {
        // inet_pton returns 0 for malformed text without setting an error, so one is set here for
        // callers that read SocketLastError.
        WSASetLastError(WSAEINVAL);
        return false;
    }
    dwAddrNetOrder = ip.s_addr;
    return true;
}

bool SetBlocking(SOCKET s, bool bBlocking)
{
    u_long ulNonBlocking = bBlocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &ulNonBlocking) == 0;
}

// The connect's outcome as the last step saw it; a finished connect is blocking again.
detail::ConnectStep Finish(SOCKET s, int nError)
{
    // The mode is restored before the error is set, because ioctlsocket can itself change the last
    // error.
    SetBlocking(s, true);
    if (nError == 0)
        return detail::ConnectStep::Connected;
    WSASetLastError(nError);
    return detail::ConnectStep::Failed;
}

} // namespace

namespace detail {

void SetSocketLastError(int nError) { WSASetLastError(nError); }

ConnectStep BeginConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort)
{
    // In non-blocking mode connect returns at once with WSAEWOULDBLOCK, and the waiting is left to
    // WaitForConnect.
    if (!SetBlocking(Sock(s), false))
        return ConnectStep::Failed;
    sockaddr_in addr = Ipv4Address(dwAddrNetOrder, wPort);
    if (connect(Sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Finish(Sock(s), 0);
    // Read before anything else calls Winsock and replaces it.
    int nError = WSAGetLastError();
    return nError == WSAEWOULDBLOCK ? ConnectStep::Pending : Finish(Sock(s), nError);
}

ConnectStep WaitForConnect(SocketHandle s, uint32_t dwMs)
{
    // Winsock reports a completed connect in the write set and a refused one in the except set, so
    // both are watched.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Sock(s), &writable);
    FD_SET(Sock(s), &failed);
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<long>(dwMs / 1000), static_cast<long>(dwMs % 1000) * 1000};
    int nReady = select(0, nullptr, &writable, &failed, &tv);
    // The time ran out. The socket stays non-blocking, so the caller can wait again.
    if (nReady == 0)
        return ConnectStep::Pending;
    if (nReady == SOCKET_ERROR)
        return Finish(Sock(s), WSAGetLastError());
    if (!FD_ISSET(Sock(s), &failed))
        return Finish(Sock(s), 0);
    int nError = 0;
    int nLen = sizeof nError;
    // Finish takes error 0 as success, so a failed connect whose reason is unavailable is given
    // WSAECONNREFUSED.
    if (getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLen) != 0 || nError == 0)
        nError = WSAECONNREFUSED;
    return Finish(Sock(s), nError);
}

} // namespace detail

void StartSockets()
{
    WSADATA data;
    // Winsock counts successful startups, so each one needs its own StopSockets.
    WSAStartup(MAKEWORD(2, 0), &data);
}

void StopSockets()
{
    WSACleanup();
}

int SocketLastError() { return WSAGetLastError(); }

SocketHandle SocketOpenTcp()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

bool SocketBindLocal(SocketHandle s, const char* pszIpv4)
{
    uint32_t dwAddr = 0;
    if (!ParseIpv4(pszIpv4, dwAddr))
        return false;
    // Port 0 lets the system choose a free port; SocketLocalEndpoint can then tell which.
    sockaddr_in addr = Ipv4Address(dwAddr, 0);
    return bind(Sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool ResolveIPv4(const char* pszHost, uint32_t& dwAddrNetOrder)
{
    in_addr ip{};
    // A dotted address is converted directly, without a name lookup.
    if (inet_pton(AF_INET, pszHost, &ip) == 1) {
        dwAddrNetOrder = ip.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(pszHost, nullptr, &hints, &pResult) != 0 || !pResult)
        return false;
    // The first result is taken. The hints admit AF_INET alone, which makes the cast to
    // sockaddr_in valid.
    dwAddrNetOrder = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(pResult);
    return true;
}

bool SocketConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Connect, 0);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        detail::SetSocketLastError(fault.nError);
        return false;
    }
    sockaddr_in addr = Ipv4Address(dwAddrNetOrder, wPort);
    // The socket is in its own mode here; on a blocking one this waits for as long as the system
    // allows.
    return connect(Sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int SocketSend(SocketHandle s, const void* pData, int nLength)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Send, nLength);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        WSASetLastError(fault.nError);
        return -1;
    }
    // A short send transmits just the first nBytes and returns that count, as if the connection
    // had taken no more.
    int nWanted = fault.kind == detail::SocketFaultAction::ShortSend ? fault.nBytes : nLength;
    const char* p = static_cast<const char*>(pData);
    int nSent = 0;
    // send may accept only part of the data, so the rest is offered again from where it stopped.
    while (nSent < nWanted) {
        int n = send(Sock(s), p + nSent, nWanted - nSent, 0);
        // An error after some bytes went out returns their number: with 4096 of 10000 sent, the
        // caller gets 4096, not -1. A result below nLength therefore has to be treated as
        // incomplete.
        if (n == SOCKET_ERROR)
            return nSent > 0 ? nSent : -1;
        nSent += n;
    }
    return nSent;
}

int SocketRecv(SocketHandle s, void* pData, int nLength)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Recv, nLength);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        WSASetLastError(fault.nError);
        return -1;
    }
    // 0 means that the peer closed its side in an orderly way; a single call may return fewer
    // bytes than asked for.
    int n = recv(Sock(s), static_cast<char*>(pData), nLength, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int SocketWaitReadable(SocketHandle s, int nMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Sock(s), &readable);
    timeval wait{nMs / 1000, (nMs % 1000) * 1000};
    int n = select(0, &readable, nullptr, nullptr, &wait);
    // 1 when a receive would not block, which includes a closed connection, 0 when the time ran
    // out, -1 on error.
    return n == SOCKET_ERROR ? -1 : n > 0 ? 1 : 0;
}

// Wakes users of the socket but keeps the handle; SocketClose must still follow.
void SocketShutdown(SocketHandle s)
{
    if (s == kNoSocket)
        return;
    shutdown(Sock(s), SD_BOTH);
    // Windows leaves a receive blocked in another thread waiting after a shutdown; cancel it.
    CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
}

void SocketClose(SocketHandle s)
{
    if (s != kNoSocket)
        closesocket(Sock(s));
}

bool SocketSetSendTimeout(SocketHandle s, int nMs)
{
    // Windows takes this timeout as a DWORD of milliseconds, not as a timeval; 0 means no limit.
    DWORD dwMs = static_cast<DWORD>(nMs);
    return setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs) == 0;
}

bool SocketSetSendBuffer(SocketHandle s, int nBytes)
{
    return setsockopt(Sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nBytes), sizeof nBytes) == 0;
}

bool SocketSetReceiveBuffer(SocketHandle s, int nBytes)
{
    return setsockopt(Sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nBytes), sizeof nBytes) == 0;
}

bool SocketLocalEndpoint(SocketHandle s, uint32_t& dwAddrNetOrder, uint16_t& wPort)
{
    sockaddr_in addr{};
    int nLen = sizeof addr;
    if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return false;
    dwAddrNetOrder = addr.sin_addr.s_addr;
    wPort = ntohs(addr.sin_port);
    return true;
}

SocketHandle SocketListen(const char* pszIpv4, uint16_t wPort, int nBacklog)
{
    StartSockets(); // a tool or test may listen before anything else in it started Winsock
    uint32_t dwAddr = 0;
    if (!ParseIpv4(pszIpv4, dwAddr))
        return kNoSocket;
    // Keeps ownership through the early returns below; Release hands the socket to the caller.
    UniqueSocket sock(SocketOpenTcp());
    if (!sock)
        return kNoSocket;
    sockaddr_in addr = Ipv4Address(dwAddr, wPort);
    if (bind(Sock(sock.Get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(Sock(sock.Get()), nBacklog) != 0)
        return kNoSocket;
    return sock.Release();
}

SocketHandle SocketAccept(SocketHandle s)
{
    SOCKET c = accept(Sock(s), nullptr, nullptr);
    return c == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(c);
}

} // namespace plat

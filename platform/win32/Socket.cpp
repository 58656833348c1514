#include "platform/Socket.h"
#include "platform/Internal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace plat {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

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
        WSASetLastError(WSAEINVAL);
        return false;
    }
    dwAddrNetOrder = ip.s_addr;
    return true;
}

} // namespace

void StartSockets()
{
    WSADATA data;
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
    sockaddr_in addr = Ipv4Address(dwAddr, 0);
    return bind(Sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool ResolveIPv4(const char* pszHost, uint32_t& dwAddrNetOrder)
{
    in_addr ip{};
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
    dwAddrNetOrder = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(pResult);
    return true;
}

bool SocketConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Connect, 0);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        WSASetLastError(fault.nError);
        return false;
    }
    sockaddr_in addr = Ipv4Address(dwAddrNetOrder, wPort);
    return connect(Sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int SocketSend(SocketHandle s, const void* pData, int nLength)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Send, nLength);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        WSASetLastError(fault.nError);
        return -1;
    }
    int nWanted = fault.kind == detail::SocketFaultAction::ShortSend ? fault.nBytes : nLength;
    const char* p = static_cast<const char*>(pData);
    int nSent = 0;
    while (nSent < nWanted) {
        int n = send(Sock(s), p + nSent, nWanted - nSent, 0);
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
    int n = recv(Sock(s), static_cast<char*>(pData), nLength, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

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
    DWORD dwMs = static_cast<DWORD>(nMs);
    return setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs) == 0;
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

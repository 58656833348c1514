// TCP client sockets over BSD sockets / Windows Sockets 2. Handles are plain integers so that
// they fit the host's channel record; kNoSocket is none. A socket may be shut down from any
// thread, but only its owner closes it. Tests can inject faults below this layer (SocketFaults.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

void StartSockets();   // WSAStartup(2.0) on Windows; nothing on POSIX
void StopSockets();

SocketHandle SocketOpenTcp();                                   // kNoSocket on failure
bool SocketBindLocal(SocketHandle s, const char* pszIpv4);      // bind to a local IPv4 address
bool ResolveIPv4(const char* pszHost, uint32_t& dwAddrNetOrder); // dotted text or host name
bool SocketConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort);
// A connect that ends within dwTimeoutMs, or within 50 ms of *pStop becoming non-zero (pStop may
// be null), whatever the peer does: a blocking connect is not cancelled by a shutdown on Windows,
// and a peer whose accept queue is full leaves it waiting for the system's time-out. On failure
// SocketLastError is 10060 (time-out), 10004 (stopped) or the connect's own error; a socket whose
// connect timed out or was stopped is unusable and must be closed. Seen by the fault seam.
bool SocketConnectWithin(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort, uint32_t dwTimeoutMs,
                         const std::atomic<int>* pStop);
int SocketSend(SocketHandle s, const void* pData, int nLength);  // bytes sent, -1 on error
int SocketRecv(SocketHandle s, void* pData, int nLength);        // bytes, 0 closed, -1 error
// Waits at most nMs for bytes to receive (or the peer's close): 1 readable, 0 not yet, -1 error.
int SocketWaitReadable(SocketHandle s, int nMs);
void SocketShutdown(SocketHandle s);                             // both directions; wakes waiters
void SocketClose(SocketHandle s);
bool SocketSetSendTimeout(SocketHandle s, int nMs);
bool SocketSetSendBuffer(SocketHandle s, int nBytes);            // the system's send buffer size
bool SocketSetReceiveBuffer(SocketHandle s, int nBytes);         // and its receive buffer size
bool SocketLocalEndpoint(SocketHandle s, uint32_t& dwAddrNetOrder, uint16_t& wPort);
// The Windows Sockets error (10053 WSAECONNABORTED, 10060 WSAETIMEDOUT, ...) of this thread's last
// failed socket call; POSIX maps errno to the same numbers (other errors: 10000 + errno).
int SocketLastError();

// Server side, for the tools and tests (plcsim, tracesrv, test servers) on loopback.
SocketHandle SocketListen(const char* pszIpv4, uint16_t wPort, int nBacklog); // port 0: any free
SocketHandle SocketAccept(SocketHandle s);                      // kNoSocket on failure

// Owns a socket; closes it when it goes.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle s) : m_s(s) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(UniqueSocket&& o) noexcept : m_s(o.Release()) {}
    UniqueSocket& operator=(UniqueSocket&& o) noexcept { Reset(o.Release()); return *this; }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    SocketHandle Get() const { return m_s; }
    SocketHandle Release() { SocketHandle s = m_s; m_s = kNoSocket; return s; }
    void Reset(SocketHandle s = kNoSocket) { if (m_s != kNoSocket) SocketClose(m_s); m_s = s; }
    explicit operator bool() const { return m_s != kNoSocket; }
private:
    SocketHandle m_s = kNoSocket;
};

} // namespace plat

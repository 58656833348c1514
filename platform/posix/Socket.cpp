/*
 * Blocking IPv4 TCP sockets over the POSIX calls, with failures reported as Windows Sockets error
 * numbers. A failing call stores its number per thread for SocketLastError. Connect, send and
 * receive first ask the fault seam whether to fail or, for a send, to stop short. Besides the
 * plain blocking connect there is a stepwise one, where BeginConnect starts it and WaitForConnect
 * is repeated until the answer is no longer Pending.
 */
#include "platform/Socket.h"
#include "platform/Internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

// One value per thread, so a failure in one thread does not overwrite the error another is about
// to read. Success does not reset it.
thread_local int t_nLastError = 0;

// errno as the Windows Sockets error of the same meaning, so callers trace one set of numbers.
int WsaErrorOf(int nErrno)
{
    switch (nErrno) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10060; // a send or receive time-out
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    // A send on a connection already closed gives EPIPE here; callers see it as a reset, the same
    // number as ECONNRESET.
    case EPIPE: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // An errno without a counterpart stays recognisable: 2 becomes 10002.
    default: return 10000 + nErrno;
    }
}

// Must run straight after the failing call, before anything else can change errno. It returns
// false so that callers can write "call == 0 || Failed()".
bool Failed()
{
    t_nLastError = WsaErrorOf(errno);
    return false;
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in Ipv4Address(uint32_t dwAddrNetOrder, uint16_t wPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = dwAddrNetOrder;
    return addr;
}

// A connect interrupted by a signal goes on in the background; wait for its outcome.
bool FinishInterruptedConnect(int fd)
{
    // The socket becomes writable when the connect ends, whether it succeeded or not. Calling
    // connect again instead would report EALREADY while the first attempt is still running.
    pollfd pfd{fd, POLLOUT, 0};
    while (poll(&pfd, 1, -1) < 0)
        if (errno != EINTR)
            return Failed();
    int nError = 0;
    socklen_t nLen = sizeof nError;
    // SO_ERROR tells the two outcomes apart: 0 for connected, otherwise the errno of the failed
    // attempt.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0)
        return Failed();
    if (nError == 0)
        return true;
    errno = nError;
    return Failed();
}

bool SetBlocking(int fd, bool bBlocking)
{
    int nFlags = fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is changed; the descriptor's other status flags are written back as they
    // were read.
    return nFlags >= 0 && fcntl(fd, F_SETFL, bBlocking ? nFlags & ~O_NONBLOCK : nFlags | O_NONBLOCK) == 0;
}

// The connect's outcome as the last step saw it; a finished connect is blocking again.
detail::ConnectStep Finish(int fd, int nError)
{
    SetBlocking(fd, true);
    if (nError == 0)
        return detail::ConnectStep::Connected;
    // The error comes in as a parameter because SetBlocking may have changed errno by now; it is
    // put back for Failed to translate.
    errno = nError;
    Failed();
    return detail::ConnectStep::Failed;
}

} // namespace

namespace detail {

void SetSocketLastError(int nError) { t_nLastError = nError; }

// Puts the socket in non-blocking mode and starts the connect. While the result is Pending the
// socket stays non-blocking, and WaitForConnect must be called until it gives a final answer; both
// final answers go through Finish, which makes it blocking again, except when the mode could not
// be changed at all.
ConnectStep BeginConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort)
{
    if (!SetBlocking(Fd(s), false)) {
        Failed();
        return ConnectStep::Failed;
    }
    sockaddr_in addr = Ipv4Address(dwAddrNetOrder, wPort);
    if (connect(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Finish(Fd(s), 0);
    // EINTR counts as Pending because an interrupted connect continues in the background, just as
    // one in progress does.
    return errno == EINPROGRESS || errno == EINTR ? ConnectStep::Pending : Finish(Fd(s), errno);
}

// Waits for one slice of at most dwMs. A time-out and a signal both give Pending with the attempt
// still running, so the caller can check its own deadline or a cancel request between slices and
// call again.
ConnectStep WaitForConnect(SocketHandle s, uint32_t dwMs)
{
    pollfd pfd{Fd(s), POLLOUT, 0};
    int nReady = poll(&pfd, 1, static_cast<int>(dwMs));
    if (nReady == 0 || (nReady < 0 && errno == EINTR))
        return ConnectStep::Pending;
    if (nReady < 0)
        return Finish(Fd(s), errno);
    int nError = 0;
    socklen_t nLen = sizeof nError;
    // A failure to read the outcome is treated as the outcome, so the connect ends as Failed and
    // not as connected.
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0)
        nError = errno;
    return Finish(Fd(s), nError);
}

} // namespace detail

// POSIX sockets need no process-wide start or stop, unlike Windows Sockets.
void StartSockets() {}
void StopSockets() {}

int SocketLastError() { return t_nLastError; }

SocketHandle SocketOpenTcp()
{
    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes, which could
    // otherwise hold the connection open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Failed();
        return kNoSocket;
    }
    return fd;
}

bool SocketBindLocal(SocketHandle s, const char* pszIpv4)
{
    in_addr ip{};
    if (inet_pton(AF_INET, pszIpv4, &ip) != 1) {
        t_nLastError = WsaErrorOf(EINVAL);
        return false;
    }
    // Port 0 fixes only the local address and leaves the choice of port to the system.
    sockaddr_in addr = Ipv4Address(ip.s_addr, 0);
    return bind(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || Failed();
}

// A dotted address is converted directly, without a name lookup. For a name, the first IPv4 result
// is taken and the others are ignored. A failed lookup leaves SocketLastError unchanged, since
// getaddrinfo has error codes of its own.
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
    // The seam is asked before the real call, so an injected failure leaves the socket untouched.
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Connect, 0);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        detail::SetSocketLastError(fault.nError);
        return false;
    }
    sockaddr_in addr = Ipv4Address(dwAddrNetOrder, wPort);
    if (connect(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    return errno == EINTR ? FinishInterruptedConnect(Fd(s)) : Failed();
}

// Returns the number of bytes sent, or -1 if an error came before the first byte. If 600 of 1000
// bytes go out and the send time-out then strikes, the result is 600 and SocketLastError is 10060,
// so callers must compare the result with nLength.
int SocketSend(SocketHandle s, const void* pData, int nLength)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Send, nLength);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        t_nLastError = fault.nError;
        return -1;
    }
    // An injected short send really transmits its first bytes, so the peer sees a truncated
    // message; asked for 10 of 1000, the loop ends at 10.
    int nWanted = fault.kind == detail::SocketFaultAction::ShortSend ? fault.nBytes : nLength;
    const char* p = static_cast<const char*>(pData);
    int nSent = 0;
    // A blocking send returns early only on a signal or the send time-out; finish the rest.
    while (nSent < nWanted) {
        ssize_t n = send(Fd(s), p + nSent, static_cast<size_t>(nWanted - nSent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Failed();
            return nSent > 0 ? nSent : -1;
        }
        nSent += static_cast<int>(n);
    }
    return nSent;
}

// Returns what one recv delivers, which may be less than nLength. With a nonzero nLength, 0 means
// the peer closed its side; -1 is an error.
int SocketRecv(SocketHandle s, void* pData, int nLength)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Recv, nLength);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        t_nLastError = fault.nError;
        return -1;
    }
    for (;;) {
        ssize_t n = recv(Fd(s), pData, static_cast<size_t>(nLength), 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR) {
            Failed();
            return -1;
        }
    }
}

int SocketWaitReadable(SocketHandle s, int nMs)
{
    pollfd pfd{Fd(s), POLLIN, 0};
    int n;
    while ((n = poll(&pfd, 1, nMs)) < 0)
        if (errno != EINTR) {
            Failed();
            return -1;
        }
    // A closed or broken connection also ends the poll with 1; the receive that follows then
    // reports what happened.
    return n > 0 ? 1 : 0;
}

void SocketShutdown(SocketHandle s)
{
    // Wakes threads blocked on the socket while keeping the descriptor valid; SocketClose still
    // has to release it.
    if (s != kNoSocket)
        shutdown(Fd(s), SHUT_RDWR);
}

void SocketClose(SocketHandle s)
{
    if (s != kNoSocket)
        close(Fd(s));
}

bool SocketSetSendTimeout(SocketHandle s, int nMs)
{
    timeval tv{};
    tv.tv_sec = nMs / 1000;
    // The remainder is turned into microseconds: 1500 ms gives 1 s and 500000 us. A value of 0
    // means no time-out.
    tv.tv_usec = (nMs % 1000) * 1000;
    return setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 || Failed();
}

bool SocketSetSendBuffer(SocketHandle s, int nBytes)
{
    return setsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &nBytes, sizeof nBytes) == 0 || Failed();
}

bool SocketSetReceiveBuffer(SocketHandle s, int nBytes)
{
    return setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes) == 0 || Failed();
}

bool SocketLocalEndpoint(SocketHandle s, uint32_t& dwAddrNetOrder, uint16_t& wPort)
{
    sockaddr_in addr{};
    socklen_t nLen = sizeof addr;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return Failed();
    dwAddrNetOrder = addr.sin_addr.s_addr;
    // The port is returned in host order, while the address stays in network order, as
    // SocketConnect expects both.
    wPort = ntohs(addr.sin_port);
    return true;
}

SocketHandle SocketListen(const char* pszIpv4, uint16_t wPort, int nBacklog)
{
    in_addr ip{};
    if (inet_pton(AF_INET, pszIpv4, &ip) != 1) {
        t_nLastError = WsaErrorOf(EINVAL);
        return kNoSocket;
    }
    // The owner closes the socket on each early return below; Release hands it to the caller only
    // once it is listening.
    UniqueSocket sock(SocketOpenTcp());
    if (!sock)
        return kNoSocket;
    int nOn = 1;
    setsockopt(Fd(sock.Get()), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    sockaddr_in addr = Ipv4Address(ip.s_addr, wPort);
    if (bind(Fd(sock.Get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(Fd(sock.Get()), nBacklog) != 0) {
        // Translated before the return, because closing the socket on the way out could change
        // errno.
        Failed();
        return kNoSocket;
    }
    return sock.Release();
}

SocketHandle SocketAccept(SocketHandle s)
{
    for (;;) {
        int fd = accept4(Fd(s), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != EINTR) {
            Failed();
            return kNoSocket;
        }
    }
}

} // namespace plat

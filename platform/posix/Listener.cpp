#include "platform/Listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

CListener::~CListener()
{
    if (m_s != kNoSocket)
        close(static_cast<int>(m_s));
}

bool CListener::Listen(const std::string& strIpv4, uint16_t wPort, int nBacklog, std::string& strError)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    auto fail = [&](const char* pszWhat, int fd) {
        strError = "cannot listen on " + strIpv4 + ":" + std::to_string(wPort) + ": " + pszWhat +
                   (errno ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd >= 0)
            close(fd);
        return false;
    };
    // inet_pton returns 0 for malformed text without setting errno, so a stale value would
    // otherwise end up in the message.
    errno = 0;
    if (inet_pton(AF_INET, strIpv4.c_str(), &addr.sin_addr) != 1)
        return fail("not an IPv4 address", -1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    int nOn = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind", fd);
    if (listen(fd, nBacklog) != 0)
        return fail("listen", fd);
    socklen_t nLen = sizeof addr;
    // With wPort 0 the system picks the port at bind; reading it back gives m_wPort the real one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_wPort = ntohs(addr.sin_port);
    m_s = fd;
    return true;
}

SocketHandle CListener::Accept()
{
    for (;;) {
        int fd = accept4(static_cast<int>(m_s), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int nOn = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
            return fd;
        }
        if (errno != EINTR)
            return kNoSocket;
    }
}

// A shut-down listening socket fails a blocked accept and every later one.
void CListener::Stop()
{
    // Shutdown instead of close keeps the descriptor number taken, so a thread still in Accept
    // cannot meet an unrelated file that reused it.
    if (m_s != kNoSocket)
        shutdown(static_cast<int>(m_s), SHUT_RDWR);
}

namespace {

// Sends or receives all nLength bytes; false on an error, and on a close while receiving.
bool TransferAll(SocketHandle s, char* p, size_t nLength, bool bSend)
{
    while (nLength > 0) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
        // process by default.
        ssize_t n = bSend ? send(static_cast<int>(s), p, nLength, MSG_NOSIGNAL) : recv(static_cast<int>(s), p, nLength, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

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
    for (;;) {
        ssize_t n = recv(static_cast<int>(s), pData, std::min<size_t>(nLength, 1 << 30), 0);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -1 : static_cast<int>(n);
    }
}

} // namespace plat

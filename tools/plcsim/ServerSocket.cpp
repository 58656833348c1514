/*
 * Wraps the POSIX socket calls so that callers get one descriptor or one yes/no answer instead of
 * partial results. The descriptor from Listen goes to Accept, and the descriptors Accept returns
 * go to SendAll and RecvAll. Nothing is remembered between calls. Shutdown ends the traffic but
 * leaves the descriptor number taken, so Close must still follow.
 */
#include "tools/plcsim/ServerSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcsim::net {

int Listen(const std::string& strAddress, uint16_t wPort, uint16_t& wActualPort,
           std::string& strError)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    // Builds the message first, because close could change errno.
    auto fail = [&](const char* pszWhat, int fd) {
        strError = "cannot listen on " + strAddress + ":" + std::to_string(wPort) + ": " +
                   pszWhat + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        if (fd >= 0)
            close(fd);
        return -1;
    };
    // inet_pton rejects a malformed address without setting errno; clearing it keeps an older
    // error's text out of the message.
    errno = 0;
    if (inet_pton(AF_INET, strAddress.c_str(), &addr.sin_addr) != 1)
        return fail("not an IPv4 address", -1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    int nOn = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind", fd);
    if (listen(fd, 16) != 0)
        return fail("listen", fd);
    // With wPort 0 the system chooses the port, so the real one is read back from the socket.
    socklen_t nLen = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    wActualPort = ntohs(addr.sin_port);
    return fd;
}

int Accept(int fdListen)
{
    for (;;) {
        int fd = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int nOn = 1; // answers go out at once, as a router sends them
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
            return fd;
        }
        if (errno != EINTR)
            return -1;
    }
}

bool SendAll(int fd, const uint8_t* p, size_t nLength)
{
    while (nLength > 0) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
        // SIGPIPE, which by default ends the process.
        ssize_t n = send(fd, p, nLength, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* p, size_t nLength)
{
    while (nLength > 0) {
        // A stream may deliver 32 bytes as 10 and then 22, hence the loop; 0 means the peer
        // closed, even midway.
        ssize_t n = recv(fd, p, nLength, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

void Shutdown(int fd)
{
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void Close(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace plcsim::net

// The server side of TCP for the tools and in-process simulators (plcsim): a listening socket that
// another thread can stop, and whole sends and receives on the connections it accepts. These
// calls bypass the fault seam (SocketFaults.h): a simulator inside a test process must not take
// the faults the test sets for the driver's sockets.
#pragma once

#include "platform/Socket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// One listening socket. Listen and Accept belong to the owner's thread; Stop may be called from
// any thread, at any time, more than once: it wakes an Accept blocked in the owner's thread and
// makes every later Accept fail at once. The socket is closed only by the destructor, so that no
// thread ever calls accept on a handle that was closed (and perhaps reused) under it.
class CListener {
public:
    CListener() = default;
    ~CListener();
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;

    // Listens on an IPv4 address; port 0 takes any free one. False with strError on failure.
    bool Listen(const std::string& strIpv4, uint16_t wPort, int nBacklog, std::string& strError);
    uint16_t Port() const { return m_wPort; }
    SocketHandle Handle() const { return m_s; } // for socket options; kNoSocket before Listen
    // A connection with Nagle off (answers go out at once); kNoSocket on failure or once stopped.
    SocketHandle Accept();
    void Stop();

private:
    SocketHandle m_s = kNoSocket;
    uint16_t m_wPort = 0;
    [[maybe_unused]] void* m_hStop = nullptr;       // Windows: set by Stop
    [[maybe_unused]] void* m_hAcceptable = nullptr; // Windows: set while a connection waits
};

bool SocketSendAll(SocketHandle s, const void* pData, size_t nLength); // false on error
bool SocketRecvAll(SocketHandle s, void* pData, size_t nLength);       // false on error or close
int SocketRecvSome(SocketHandle s, void* pData, size_t nLength);       // one receive: bytes, 0 closed, -1 error

// Whole receives on one connection through a buffer: each system call takes what the socket has,
// up to the buffer, so that a frame that arrived at once is read in one call however its reader
// cuts it (a call costs a tenth of a millisecond and more under Wine). A part at least as large
// as the buffer that the buffer does not hold goes straight into its destination.
class CBufferedReceiver {
public:
    static constexpr size_t kDefaultBytes = 16 * 1024;
    explicit CBufferedReceiver(SocketHandle s, size_t nBufferBytes = kDefaultBytes);
    bool RecvAll(void* pData, size_t nLength); // false on error or close

private:
    SocketHandle m_s;
    std::vector<uint8_t> m_buffer;
    size_t m_nStart = 0; // the bytes received and not taken yet: [m_nStart, m_nEnd)
    size_t m_nEnd = 0;
};

} // namespace plat

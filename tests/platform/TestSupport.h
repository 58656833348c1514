// Shared by the platform tests: a connected pair of loopback sockets.
#pragma once

#include "platform/Socket.h"

#include <gtest/gtest.h>

struct LoopbackPair {
    plat::UniqueSocket listener, client, server;
    uint16_t wPort = 0;
};

inline uint32_t Loopback()
{
    uint32_t dwAddr = 0;
    plat::ResolveIPv4("127.0.0.1", dwAddr);
    return dwAddr;
}

// A listener on a free loopback port; the port is returned in wPort.
inline plat::UniqueSocket ListenOnLoopback(uint16_t& wPort)
{
    plat::UniqueSocket listener(plat::SocketListen("127.0.0.1", 0, 16));
    uint32_t dwAddr = 0;
    if (!listener || !plat::SocketLocalEndpoint(listener.Get(), dwAddr, wPort))
        ADD_FAILURE() << "no loopback listener, error " << plat::SocketLastError();
    return listener;
}

inline LoopbackPair ConnectOverLoopback()
{
    LoopbackPair pair;
    pair.listener = ListenOnLoopback(pair.wPort);
    pair.client = plat::UniqueSocket(plat::SocketOpenTcp());
    if (!plat::SocketConnect(pair.client.Get(), Loopback(), pair.wPort))
        ADD_FAILURE() << "connect failed, error " << plat::SocketLastError();
    pair.server = plat::UniqueSocket(plat::SocketAccept(pair.listener.Get()));
    if (!pair.server)
        ADD_FAILURE() << "accept failed, error " << plat::SocketLastError();
    return pair;
}

// Receives exactly n bytes (or fewer when the peer closes).
inline std::string ReceiveBytes(plat::SocketHandle s, int n)
{
    std::string strData;
    char buf[4096];
    while (static_cast<int>(strData.size()) < n) {
        int nWant = n - static_cast<int>(strData.size());
        int nGot = plat::SocketRecv(s, buf, nWant < static_cast<int>(sizeof buf) ? nWant : static_cast<int>(sizeof buf));
        if (nGot <= 0)
            break;
        strData.append(buf, static_cast<size_t>(nGot));
    }
    return strData;
}

// A loopback listener whose accept queue is full: a connect to it hangs (its handshake is never
// answered) until the connecting side gives up.
class StuckListener {
public:
    StuckListener() : m_listen(plat::SocketListen("127.0.0.1", 0, 0))
    {
        uint32_t dwAddr = 0;
        plat::SocketLocalEndpoint(m_listen.Get(), dwAddr, m_wPort);
        // A backlog of 0 queues one connection; the next one's handshake is never answered.
        m_fill.Reset(plat::SocketOpenTcp());
        if (!plat::SocketConnect(m_fill.Get(), Loopback(), m_wPort))
            ADD_FAILURE() << "the filling connect failed, error " << plat::SocketLastError();
    }
    uint16_t Port() const { return m_wPort; }

private:
    plat::UniqueSocket m_listen;
    plat::UniqueSocket m_fill;
    uint16_t m_wPort = 0;
};

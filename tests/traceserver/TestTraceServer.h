// A trace server on loopback for the link's tests: accepts connections one after the other, keeps
// each one's received text and sends the link's commands. It reads as fast as it can, or (to
// stand for a server that stalls) not at all or a few bytes at a time, until told to read freely.
#pragma once

#include "platform/Listener.h"
#include "platform/Socket.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How the server reads: nChunk bytes every dwPauseMs; nChunk 0 reads nothing.
struct ReadPace {
    int nChunk = 65536;
    uint32_t dwPauseMs = 0;
};

// A small receive buffer makes a server that stalls hold up its sender after a few kilobytes
// rather than after megabytes of system buffering. In a file of its own: the system's socket
// header on Windows brings a DCB of its own, which the host's record of that name collides with.
void SetReceiveBuffer(plat::SocketHandle s, int nBytes);

class TestTraceServer {
public:
    // nReceiveBuffer 0: the system's default.
    explicit TestTraceServer(ReadPace pace = {}, int nReceiveBuffer = 0)
        : m_nChunk(pace.nChunk), m_dwPauseMs(pace.dwPauseMs)
    {
        std::string strError;
        EXPECT_TRUE(m_listener.Listen("127.0.0.1", 0, 4, strError)) << strError;
        // The connections it accepts inherit the listener's buffer size.
        if (nReceiveBuffer > 0) SetReceiveBuffer(m_listener.Handle(), nReceiveBuffer);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TestTraceServer()
    {
        m_bStop = true;
        m_listener.Stop();
        {
            std::lock_guard lock(m_mutex);
            if (m_current != plat::kNoSocket) plat::SocketShutdown(m_current);
        }
        m_thread.join();
    }
    uint16_t Port() const { return m_listener.Port(); }

    void SetPace(ReadPace pace)
    {
        m_dwPauseMs = pace.dwPauseMs;
        m_nChunk = pace.nChunk;
    }

    // Waits until connection n (from 0) has received text holding strNeedle.
    bool WaitFor(size_t n, const std::string& strNeedle, uint32_t dwMs = 5000)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [&] {
            return m_received.size() > n && m_received[n].find(strNeedle) != std::string::npos;
        });
    }
    // The same over every connection so far.
    bool WaitForAny(const std::string& strNeedle, uint32_t dwMs = 5000)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [&] {
            return std::any_of(m_received.begin(), m_received.end(),
                               [&](const std::string& s) { return s.find(strNeedle) != std::string::npos; });
        });
    }
    bool WaitForClose(size_t n, uint32_t dwMs = 5000)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [&] { return m_closed.size() > n && m_closed[n]; });
    }
    std::string Received(size_t n)
    {
        std::lock_guard lock(m_mutex);
        return n < m_received.size() ? m_received[n] : std::string();
    }
    size_t Connections()
    {
        std::lock_guard lock(m_mutex);
        return m_received.size();
    }
    void Send(const std::string& strText)
    {
        std::lock_guard lock(m_mutex);
        plat::SocketSend(m_current, strText.data(), static_cast<int>(strText.size()));
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            plat::SocketHandle s = m_listener.Accept();
            if (s == plat::kNoSocket) return;
            size_t n;
            {
                std::lock_guard lock(m_mutex);
                m_current = s;
                n = m_received.size();
                m_received.emplace_back();
                m_closed.push_back(false);
            }
            ReadUntilClosed(s, n);
            std::lock_guard lock(m_mutex);
            m_closed[n] = true;
            m_current = plat::kNoSocket;
            plat::SocketClose(s);
            m_cv.notify_all();
        }
    }

    void ReadUntilClosed(plat::SocketHandle s, size_t n)
    {
        std::vector<char> buffer(65536);
        while (!m_bStop) {
            const uint32_t dwPauseMs = m_dwPauseMs;
            const int nChunk = m_nChunk;
            if (dwPauseMs > 0 || nChunk == 0) {
                plat::SleepMs(dwPauseMs > 0 ? dwPauseMs : 10);
                if (nChunk == 0) continue;
            }
            int got = plat::SocketRecv(s, buffer.data(), std::min(nChunk, static_cast<int>(buffer.size())));
            if (got <= 0) return;
            std::lock_guard lock(m_mutex);
            m_received[n].append(buffer.data(), static_cast<size_t>(got));
            m_cv.notify_all();
        }
    }

    plat::CListener m_listener;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nChunk;
    std::atomic<uint32_t> m_dwPauseMs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    plat::SocketHandle m_current = plat::kNoSocket;
    std::vector<std::string> m_received;
    std::vector<bool> m_closed;
};

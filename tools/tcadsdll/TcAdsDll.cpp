// The stand-in's ports, their connections to the router and the synchronous requests.
#include "tools/tcadsdll/TcAdsDll.h"

#include "ads/AmsFrame.h"
#include "platform/Socket.h"
#include "platform/Time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kDefaultTimeoutMs = 5000;
constexpr int32_t kFirstPort = 32768;
constexpr int kWsaTimedOut = 10060;
constexpr uint32_t kConnectFloorMs = 1000;
constexpr uint32_t kAnswerHead = 8; // result and length before a read answer's data

struct Settings {
    std::string strRouterHost = "127.0.0.1";
    uint16_t wRouterPort = kAmsRouterTcpPort;
    AmsNetId localNetId{{127, 0, 0, 1, 1, 1}};
};

const char* Env(const char* pszName)
{
    const char* psz = std::getenv(pszName);
    return psz ? psz : "";
}

Settings ReadSettings()
{
    Settings settings;
    std::string strRouter = Env("TCADSDLL_ROUTER");
    if (!strRouter.empty()) {
        size_t nColon = strRouter.find(':');
        settings.strRouterHost = strRouter.substr(0, nColon);
        if (nColon != std::string::npos)
            settings.wRouterPort = uint16_t(std::atoi(strRouter.c_str() + nColon + 1));
    }
    unsigned a[6];
    if (std::sscanf(Env("TCADSDLL_LOCAL_NETID"), "%u.%u.%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6)
        for (int n = 0; n < 6; ++n)
            settings.localNetId.b[n] = uint8_t(a[n]);
    return settings;
}

// Milliseconds left until dwDeadline (plat::MonotonicMs), 0 once it has passed.
uint32_t MsUntil(uint32_t dwDeadline)
{
    int32_t nLeft = int32_t(dwDeadline - plat::MonotonicMs());
    return nLeft > 0 ? uint32_t(nLeft) : 0;
}

bool MadeToFail(const char* pszEntry)
{
    std::string strList = std::string(",") + Env("TCADSDLL_FAIL") + ",";
    return strList.find(std::string(",") + pszEntry + ",") != std::string::npos;
}

bool ReceiveExactly(plat::SocketHandle sd, void* pBuffer, uint32_t dwLength)
{
    uint8_t* p = static_cast<uint8_t*>(pBuffer);
    while (dwLength > 0) {
        int n = plat::SocketRecv(sd, p, int(dwLength));
        if (n <= 0)
            return false;
        p += n;
        dwLength -= uint32_t(n);
    }
    return true;
}

// Reads and forgets dwLength bytes.
bool SkipBytes(plat::SocketHandle sd, uint32_t dwLength)
{
    uint8_t abScratch[256];
    while (dwLength > 0) {
        uint32_t dwChunk = dwLength < sizeof abScratch ? dwLength : uint32_t(sizeof abScratch);
        if (!ReceiveExactly(sd, abScratch, dwChunk))
            return false;
        dwLength -= dwChunk;
    }
    return true;
}

// One TCP connection to the router with a reader thread that hands the awaited answer over. Its
// owner ends it with Shutdown (or Abort, which also ends a pending Exchange at once) and joins it
// with the object once ReaderEnded says the reader is done, so that neither a thread nor its
// stack outlives the connection for long. The join never runs under the loader lock: the
// driver makes requests and closes ports only on threads of its own.
class CConnection {
public:
    explicit CConnection(plat::SocketHandle sd) : m_socket(sd), m_reader([this] { ReadFrames(); }) {}
    ~CConnection()
    {
        Shutdown();
        m_reader.join();
    }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    void Shutdown() { plat::SocketShutdown(m_socket.Get()); }

    // The port closes: the connection ends and a waiting Exchange returns now.
    void Abort()
    {
        Shutdown();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bBroken = true;
        m_cv.notify_all();
    }

    // Sends the frame and waits until dwDeadline (plat::MonotonicMs) for the answer of that
    // invoke id from the target, whose data can be at most dwMaxAnswer bytes; false on a broken
    // connection, with bTimedOut when the time ran out first.
    bool Exchange(const uint8_t* pFrame, uint32_t dwLength, const AmsAddr& target, uint32_t dwInvokeId,
                  uint32_t dwMaxAnswer, uint32_t dwDeadline, std::vector<uint8_t>& data, bool& bTimedOut)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bWaiting = true;
        m_bAnswered = false;
        m_dwInvokeId = dwInvokeId;
        m_dwMaxAnswer = dwMaxAnswer;
        m_target = target;
        bTimedOut = false;
        if (m_bBroken || plat::SocketSend(m_socket.Get(), pFrame, int(dwLength)) != int(dwLength)) {
            m_bBroken = true;
            m_bWaiting = false;
            return false;
        }
        bool bDone = m_cv.wait_for(lock, std::chrono::milliseconds(MsUntil(dwDeadline)),
                                   [this] { return m_bAnswered || m_bBroken; });
        m_bWaiting = false;
        if (!bDone) {
            bTimedOut = true;
            return false;
        }
        if (!m_bAnswered)
            return false;
        data.swap(m_answer);
        return true;
    }

    bool Broken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bBroken;
    }

    bool ReaderEnded()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bReaderEnded;
    }

private:
    // What a frame's data may take: the awaited answer's size while one is awaited, else none.
    uint32_t AnswerRoom()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bWaiting && !m_bAnswered ? m_dwMaxAnswer : 0;
    }

    // Frames as their AMS/TCP headers delimit them: a header that announces fewer bytes than an
    // AMS header, or a frame whose AMS header disagrees with its AMS/TCP length, is skipped whole,
    // so that the next frame is read from its first byte. A frame whose data the awaited answer
    // cannot hold is no answer: its bytes are read and forgotten, never allocated, so that a
    // length read out of step costs no memory.
    void ReadFrames()
    {
        std::vector<uint8_t> data;
        for (;;) {
            AMSTCPHEADER tcp;
            AMSHEADER ams;
            if (!ReceiveExactly(m_socket.Get(), &tcp, sizeof tcp))
                break;
            if (tcp.length < sizeof ams) {
                if (!SkipBytes(m_socket.Get(), tcp.length))
                    break;
                continue;
            }
            uint32_t dwBody = tcp.length - uint32_t(sizeof ams);
            if (dwBody >= kAmsDataLimit || !ReceiveExactly(m_socket.Get(), &ams, sizeof ams))
                break;
            if (dwBody > AnswerRoom()) {
                if (!SkipBytes(m_socket.Get(), dwBody))
                    break;
                continue;
            }
            data.resize(dwBody);
            if (dwBody && !ReceiveExactly(m_socket.Get(), data.data(), dwBody))
                break;
            if (!AmsLengthsAgree(tcp, ams))
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bWaiting && !m_bAnswered && CheckAnswerEnvelope(ams, m_dwInvokeId, m_target) == FrameVerdict::Accepted) {
                m_answer = data;
                m_bAnswered = true;
                m_cv.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bBroken = true;
        m_bReaderEnded = true;
        m_cv.notify_all();
    }

    plat::UniqueSocket m_socket;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bWaiting = false;
    bool m_bAnswered = false;
    bool m_bBroken = false;
    bool m_bReaderEnded = false;
    uint32_t m_dwInvokeId = 0;
    uint32_t m_dwMaxAnswer = 0;
    AmsAddr m_target{};
    std::vector<uint8_t> m_answer;
    std::thread m_reader; // last: starts once every other member is made
};

// One ADS port handed out by AdsPortOpenEx. Close, from any thread, ends the request under way
// (its connect or its wait for the answer) at once; the port then refuses every request.
class CAdsPort {
public:
    CAdsPort(int32_t nPort, Settings settings) : m_nPort(nPort), m_settings(std::move(settings)) {}

    AmsAddr LocalAddress() const { return AmsAddr{m_settings.localNetId, uint16_t(m_nPort)}; }
    int32_t Timeout() const { return m_nTimeoutMs; }
    void SetTimeout(int32_t nMs) { m_nTimeoutMs = nMs; }

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_nClosed.store(1);
        if (m_pConnection)
            m_pConnection->Abort();
    }

    // One request within the port's time-out (its connect within kConnectFloorMs at least); the
    // answer's data (result first, at most dwMaxAnswer bytes) in data. A time-out ends the
    // connection: the router may still owe the answer, so the next request goes out on a new one.
    int32_t Request(const TcAmsAddr* pTarget, uint16_t wCommand, const void* pHead, uint32_t dwHead,
                    const void* pWrite, uint32_t dwWrite, uint32_t dwMaxAnswer, std::vector<uint8_t>& data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        AmsAddr target;
        std::memcpy(&target, pTarget, sizeof target);
        m_dwInvokeId = NextInvokeId(m_dwInvokeId);
        AmsRequest request{target, LocalAddress(), wCommand, m_dwInvokeId, pHead, dwHead, pWrite, dwWrite};
        uint8_t abFrame[kAmsFrameMax];
        uint32_t dwLength = 0;
        if (BuildRequestFrame(request, abFrame, dwLength) != 0)
            return kTcErrBadArgument;
        FreeEndedConnections();
        if (m_pConnection && m_pConnection->Broken())
            Retire();
        if (!m_pConnection) {
            bool bTimedOut = false;
            if (!Connect(bTimedOut))
                return m_nClosed.load() ? kTcErrPortNotOpen : bTimedOut ? kTcErrSyncTimeout : kTcErrNoRouter;
        }
        bool bTimedOut = false;
        const uint32_t dwDeadline = plat::MonotonicMs() + uint32_t(m_nTimeoutMs);
        if (!m_pConnection->Exchange(abFrame, dwLength, target, m_dwInvokeId, dwMaxAnswer, dwDeadline, data,
                                     bTimedOut)) {
            Retire();
            return m_nClosed.load() ? kTcErrPortNotOpen : bTimedOut ? kTcErrSyncTimeout : kTcErrNoRouter;
        }
        if (data.size() < 4)
            return kTcErrBadArgument;
        int32_t nResult;
        std::memcpy(&nResult, data.data(), 4);
        return nResult;
    }

private:
    // A connect gets at least kConnectFloorMs, so that a small time-out still reaches a slow
    // router; a close stops it within 50 ms.
    bool Connect(bool& bTimedOut)
    {
        uint32_t dwAddr = 0;
        if (m_nClosed.load() || !plat::ResolveIPv4(m_settings.strRouterHost.c_str(), dwAddr))
            return false;
        plat::UniqueSocket socket(plat::SocketOpenTcp());
        if (!socket)
            return false;
        const uint32_t dwConnectMs = std::max(uint32_t(m_nTimeoutMs), kConnectFloorMs);
        if (!plat::SocketConnectWithin(socket.Get(), dwAddr, m_settings.wRouterPort, dwConnectMs, &m_nClosed)) {
            bTimedOut = plat::SocketLastError() == kWsaTimedOut;
            return false;
        }
        // A router that stops reading must not hold a request beyond its time-out either.
        plat::SocketSetSendTimeout(socket.Get(), m_nTimeoutMs);
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        if (m_nClosed.load())
            return false;
        m_pConnection = std::make_unique<CConnection>(socket.Release());
        return true;
    }

    // The connection ends now; it is joined and freed once its reader has ended.
    void Retire()
    {
        std::unique_ptr<CConnection> pRetired;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            pRetired = std::move(m_pConnection);
        }
        pRetired->Shutdown();
        m_retired.push_back(std::move(pRetired));
        FreeEndedConnections();
    }

    void FreeEndedConnections()
    {
        m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                       [](const std::unique_ptr<CConnection>& p) { return p->ReaderEnded(); }),
                        m_retired.end());
    }

    int32_t m_nPort;
    Settings m_settings;
    std::atomic<int32_t> m_nTimeoutMs{kDefaultTimeoutMs};
    uint32_t m_dwInvokeId = 0;
    std::atomic<int> m_nClosed{0};
    std::mutex m_mutex;           // one request at a time
    std::mutex m_connectionMutex; // m_pConnection's pointer, between a request and Close
    std::unique_ptr<CConnection> m_pConnection;
    std::vector<std::unique_ptr<CConnection>> m_retired;
};

std::mutex g_portsMutex;
std::map<int32_t, std::shared_ptr<CAdsPort>> g_ports;
int32_t g_nNextPort = kFirstPort;

std::shared_ptr<CAdsPort> FindPort(int32_t nPort)
{
    std::lock_guard<std::mutex> lock(g_portsMutex);
    auto it = g_ports.find(nPort);
    return it == g_ports.end() ? nullptr : it->second;
}

// The length word after the result of a read or read-write answer, and its data copied into
// the caller's buffer up to its size.
int32_t TakeReadData(int32_t nResult, const std::vector<uint8_t>& data, void* pBuffer, uint32_t dwSize,
                     uint32_t* pdwReturned)
{
    if (pdwReturned)
        *pdwReturned = 0;
    if (nResult != 0)
        return nResult;
    if (data.size() < 8)
        return kTcErrBadArgument;
    uint32_t dwLength;
    std::memcpy(&dwLength, data.data() + 4, 4);
    uint32_t dwPresent = uint32_t(data.size() - 8);
    if (dwLength > dwPresent)
        dwLength = dwPresent;
    std::memcpy(pBuffer, data.data() + 8, dwLength < dwSize ? dwLength : dwSize);
    if (pdwReturned)
        *pdwReturned = dwLength;
    return 0;
}

} // namespace

TCADS_API int32_t TCADS_CALL AdsPortOpenEx()
{
    if (MadeToFail("AdsPortOpenEx"))
        return 0;
    static std::once_flag s_sockets;
    std::call_once(s_sockets, [] { plat::StartSockets(); });
    std::lock_guard<std::mutex> lock(g_portsMutex);
    int32_t nPort = g_nNextPort++;
    g_ports[nPort] = std::make_shared<CAdsPort>(nPort, ReadSettings());
    return nPort;
}

TCADS_API int32_t TCADS_CALL AdsPortCloseEx(int32_t nPort)
{
    std::shared_ptr<CAdsPort> pPort;
    {
        std::lock_guard<std::mutex> lock(g_portsMutex);
        auto it = g_ports.find(nPort);
        if (it == g_ports.end())
            return kTcErrPortNotOpen;
        pPort = it->second;
        g_ports.erase(it);
    }
    pPort->Close();
    return 0; // the connection goes with the last user of the port
}

TCADS_API int32_t TCADS_CALL AdsGetLocalAddressEx(int32_t nPort, TcAmsAddr* pAddr)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort || MadeToFail("AdsGetLocalAddressEx"))
        return kTcErrPortNotOpen;
    if (!pAddr)
        return kTcErrBadArgument;
    AmsAddr addr = pPort->LocalAddress();
    std::memcpy(pAddr, &addr, sizeof addr);
    return 0;
}

TCADS_API int32_t TCADS_CALL AdsSyncGetTimeoutEx(int32_t nPort, int32_t* pnMs)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort || MadeToFail("AdsSyncGetTimeoutEx"))
        return kTcErrPortNotOpen;
    if (!pnMs)
        return kTcErrBadArgument;
    *pnMs = pPort->Timeout();
    return 0;
}

TCADS_API int32_t TCADS_CALL AdsSyncSetTimeoutEx(int32_t nPort, int32_t nMs)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort || MadeToFail("AdsSyncSetTimeoutEx"))
        return kTcErrPortNotOpen;
    if (nMs <= 0)
        return kTcErrBadArgument;
    pPort->SetTimeout(nMs);
    return 0;
}

TCADS_API int32_t TCADS_CALL AdsSyncReadDeviceInfoReqEx(int32_t nPort, TcAmsAddr* pAddr, char* pszName,
                                                        void* pVersion)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort)
        return kTcErrPortNotOpen;
    if (!pAddr || !pszName || !pVersion)
        return kTcErrBadArgument;
    std::vector<uint8_t> data;
    int32_t nResult = pPort->Request(pAddr, kAdsCmdReadDeviceInfo, nullptr, 0, nullptr, 0, 4 + kDeviceInfoLength, data);
    if (nResult != 0)
        return nResult;
    if (data.size() < 4 + kDeviceInfoLength)
        return kTcErrBadArgument;
    std::memcpy(pVersion, data.data() + 4, 4);
    std::memcpy(pszName, data.data() + 8, 16);
    pszName[16] = 0;
    return 0;
}

TCADS_API int32_t TCADS_CALL AdsSyncReadReqEx2(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                               uint32_t dwOffset, uint32_t dwLength, void* pData,
                                               uint32_t* pdwReturned)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort)
        return kTcErrPortNotOpen;
    if (!pAddr || (!pData && dwLength))
        return kTcErrBadArgument;
    uint32_t adwHead[3] = {dwGroup, dwOffset, dwLength};
    std::vector<uint8_t> data;
    int32_t nResult = pPort->Request(pAddr, kAdsCmdRead, adwHead, sizeof adwHead, nullptr, 0, kAnswerHead + dwLength, data);
    return TakeReadData(nResult, data, pData, dwLength, pdwReturned);
}

TCADS_API int32_t TCADS_CALL AdsSyncWriteReqEx(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                               uint32_t dwOffset, uint32_t dwLength, void* pData)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort)
        return kTcErrPortNotOpen;
    if (!pAddr || (!pData && dwLength))
        return kTcErrBadArgument;
    uint32_t adwHead[3] = {dwGroup, dwOffset, dwLength};
    std::vector<uint8_t> data;
    return pPort->Request(pAddr, kAdsCmdWrite, adwHead, sizeof adwHead, pData, dwLength, 4, data);
}

TCADS_API int32_t TCADS_CALL AdsSyncReadWriteReqEx2(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                                    uint32_t dwOffset, uint32_t dwReadLength,
                                                    void* pReadData, uint32_t dwWriteLength,
                                                    void* pWriteData, uint32_t* pdwReturned)
{
    std::shared_ptr<CAdsPort> pPort = FindPort(nPort);
    if (!pPort)
        return kTcErrPortNotOpen;
    if (!pAddr || (!pReadData && dwReadLength) || (!pWriteData && dwWriteLength))
        return kTcErrBadArgument;
    uint32_t adwHead[4] = {dwGroup, dwOffset, dwReadLength, dwWriteLength};
    std::vector<uint8_t> data;
    int32_t nResult = pPort->Request(pAddr, kAdsCmdReadWrite, adwHead, sizeof adwHead, pWriteData,
                                     dwWriteLength, kAnswerHead + dwReadLength, data);
    return TakeReadData(nResult, data, pReadData, dwReadLength, pdwReturned);
}

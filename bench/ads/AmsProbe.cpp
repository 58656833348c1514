/*
 * Speaks just enough AMS/TCP to time ADS sum reads over a plain blocking loopback socket. The
 * constructor connects, and a failure there leaves m_fd at -1, which makes every later measurement
 * return -1. Each measurement builds a request frame, sends it whole, reads the fixed header and
 * then as much data as the header announces, so only one request is ever under way.
 */
#include "bench/ads/AmsProbe.h"
#include "bench/ads/Meters.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace adsbench {

namespace {

// Appends the low nBytes of n, lowest byte first, as AMS wants it: 0x0004 in two bytes becomes 04
// 00.
void Put(std::vector<uint8_t>& v, uint32_t n, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        v.push_back(uint8_t(n >> (8 * i)));
}

// Needs all six numbers; with fewer it returns false and leaves ab untouched.
bool ParseNetId(const std::string& str, uint8_t ab[6])
{
    unsigned a[6];
    if (std::sscanf(str.c_str(), "%u.%u.%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        ab[i] = uint8_t(a[i]);
    return true;
}

} // namespace

CAmsProbe::CAmsProbe(uint16_t wTcpPort)
{
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wTcpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without TCP_NODELAY small frames could be held back for an earlier acknowledgement and
    // lengthen the measured time, so failing to set it counts as failing to connect.
    int nOne = 1;
    if (m_fd >= 0 && (setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne) != 0 ||
                      connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
        close(m_fd);
        m_fd = -1;
    }
}

CAmsProbe::~CAmsProbe()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CAmsProbe::SendAll(const std::vector<uint8_t>& frame)
{
    size_t n = 0;
    while (n < frame.size()) {
        // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a signal that would end the process.
        ssize_t nSent = send(m_fd, frame.data() + n, frame.size() - n, MSG_NOSIGNAL);
        if (nSent <= 0)
            return false;
        n += size_t(nSent);
    }
    return true;
}

bool CAmsProbe::ReceiveExactly(uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t nGot = recv(m_fd, p, n, 0);
        if (nGot <= 0)
            return false;
        p += nGot;
        n -= size_t(nGot);
    }
    return true;
}

double CAmsProbe::SumReadRoundTripMs(const std::string& strNetId, uint16_t wAmsPort, const std::vector<SumItem>& items,
                                     int nRepeats)
{
    uint8_t abTarget[6], abSource[6] = {10, 0, 0, 9, 1, 1};
    if (m_fd < 0 || !ParseNetId(strNetId, abTarget))
        return -1;
    // The answer brings a 4-byte result word per item besides its data: two DINTs need 16 bytes.
    uint32_t dwReadLength = 0;
    for (const SumItem& item : items)
        dwReadLength += 4 + item.dwSize;
    std::vector<double> ms;
    std::vector<uint8_t> answer;
    for (int n = 0; n < nRepeats; ++n) {
        // Four 4-byte fields and 12 bytes per item: two items give 40. The length field below adds
        // the 32-byte AMS header, 72, and leaves out the 6 bytes of the TCP header before it.
        uint32_t dwData = 16 + uint32_t(items.size()) * 12;
        std::vector<uint8_t> frame;
        Put(frame, 0, 2);
        Put(frame, 32 + dwData, 4);
        frame.insert(frame.end(), abTarget, abTarget + 6);
        Put(frame, wAmsPort, 2);
        frame.insert(frame.end(), abSource, abSource + 6);
        Put(frame, 32905, 2);
        Put(frame, 9, 2);      // read-write
        Put(frame, 0x0004, 2); // request
        Put(frame, dwData, 4);
        Put(frame, 0, 4);
        Put(frame, ++m_dwInvokeId, 4);
        Put(frame, 0xF080, 4);
        Put(frame, uint32_t(items.size()), 4);
        Put(frame, dwReadLength, 4);
        Put(frame, uint32_t(items.size()) * 12, 4);
        for (const SumItem& item : items) {
            Put(frame, item.dwGroup, 4);
            Put(frame, item.dwOffset, 4);
            Put(frame, item.dwSize, 4);
        }
        Clock::time_point t0 = Clock::now();
        uint8_t abHead[38];
        if (!SendAll(frame) || !ReceiveExactly(abHead, sizeof abHead))
            return -1;
        uint32_t dwLength;
        // The data length stands 20 bytes into the AMS header, behind the two addresses, the
        // command and the flags.
        std::memcpy(&dwLength, abHead + 6 + 20, 4);
        answer.resize(dwLength);
        if (dwLength && !ReceiveExactly(answer.data(), dwLength))
            return -1;
        ms.push_back(MsSince(t0));
        // result, length, then a result word per item: every item must have been read
        if (dwLength < 8 + 4 * items.size())
            return -1;
        // The result words start at byte 8, so item 1 has bytes 12 to 15. One non-zero word voids
        // the whole measurement, as a refused item would make the round trip too short.
        for (size_t k = 0; k < items.size(); ++k)
            if (answer[8 + 4 * k] | answer[9 + 4 * k] | answer[10 + 4 * k] | answer[11 + 4 * k])
                return -1;
    }
    return Median(ms);
}

} // namespace adsbench

/*
 * Refills its buffer only when that is empty, so bytes left by one RecvAll go first to the next.
 */
#include "platform/Listener.h"

#include <algorithm>
#include <cstring>

namespace plat {

CBufferedReceiver::CBufferedReceiver(SocketHandle s, size_t nBufferBytes) : m_s(s), m_buffer(std::max<size_t>(nBufferBytes, 1))
{
}

bool CBufferedReceiver::RecvAll(void* pData, size_t nLength)
{
    uint8_t* p = static_cast<uint8_t*>(pData);
    while (nLength > 0) {
        if (m_nStart == m_nEnd) {
            m_nStart = m_nEnd = 0;
            // With a 16-byte buffer still holding 4, a request for 40 copies those 4, then
            // receives the other 36 straight into pData.
            bool bStraight = nLength >= m_buffer.size();
            int n = SocketRecvSome(m_s, bStraight ? p : m_buffer.data(), bStraight ? nLength : m_buffer.size());
            // Bytes already taken are not put back.
            if (n <= 0)
                return false;
            if (bStraight) {
                p += n;
                nLength -= size_t(n);
                continue;
            }
            m_nEnd = size_t(n);
        }
        size_t nPart = std::min(nLength, m_nEnd - m_nStart);
        std::memcpy(p, m_buffer.data() + m_nStart, nPart);
        m_nStart += nPart;
        p += nPart;
        nLength -= nPart;
    }
    return true;
}

} // namespace plat

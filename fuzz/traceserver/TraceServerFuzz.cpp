// The trace server's command lines, as the link thread reads them off its socket: the input in
// pieces of the sizes a first byte picks, taken into the link's 1024-byte buffer and obeyed
// line by line; 1024 bytes without a line end end the connection (and the buffer starts again).
// Two open ports stand in the channel table. Besides running clean under the sanitizers: what is
// left is the unfinished line and fits the buffer, and a channel not in the table is never
// touched.
#include "ads/Channel.h"
#include "trace/TraceServerLink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kReceiveSize = 1024;

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    std::fprintf(stderr, "fuzz_traceserver: the link broke a promise: %s\n", pszWhat);
    std::abort();
}

ADSCHANNEL* NewChannel(const char* pszName)
{
    ADSCHANNEL* pChannel = new ADSCHANNEL();
    std::snprintf(pChannel->portName, sizeof pChannel->portName, "%s", pszName);
    return pChannel;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    // For the process's life: the link may keep a selection from one input to the next.
    static ADSCHANNEL* const s_pFirst = NewChannel("PORT1");
    static ADSCHANNEL* const s_pSecond = NewChannel("Line 2");
    static ADSCHANNEL* const s_pClosed = NewChannel("CLOSED");
    g_apChannels[0].store(s_pFirst);
    g_apChannels[3].store(s_pSecond);
    s_pClosed->TraceServerMask = 0x55;
    if (nSize == 0) return 0;
    const size_t nPiece = 1 + pData[0] % 64;
    char buffer[kReceiveSize];
    size_t nHeld = 0;
    for (size_t nAt = 1; nAt < nSize;) {
        const size_t n = std::min({nPiece, nSize - nAt, kReceiveSize - nHeld});
        std::memcpy(buffer + nHeld, pData + nAt, n);
        nAt += n;
        const size_t nBefore = nHeld + n;
        nHeld = ObeyServerLines(buffer, nBefore);
        Require(nHeld <= nBefore && std::memchr(buffer, '\n', nHeld) == nullptr, "only an unfinished line is left");
        if (nHeld == kReceiveSize) nHeld = 0; // the link drops the connection and begins anew
    }
    Require(s_pClosed->TraceServerMask == 0x55, "a channel not in the table is not touched");
    g_apChannels[0].store(nullptr);
    g_apChannels[3].store(nullptr);
    return 0;
}

// The bounded connect: the system's non-blocking steps, polled in short steps so that a time-out
// or a stop is seen at once.
#include "platform/Internal.h"
#include "platform/Socket.h"
#include "platform/Time.h"

namespace plat {
namespace {

constexpr uint32_t kStepMs = 50;
constexpr int kWsaInterrupted = 10004;
constexpr int kWsaTimedOut = 10060;

bool Stopped(const std::atomic<int>* pStop)
{
    return pStop && pStop->load() != 0;
}

} // namespace

bool SocketConnectWithin(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort, uint32_t dwTimeoutMs,
                         const std::atomic<int>* pStop)
{
    detail::SocketFaultAction fault = detail::CheckSocketFault(SocketOp::Connect, 0);
    if (fault.kind == detail::SocketFaultAction::Fail) {
        detail::SetSocketLastError(fault.nError);
        return false;
    }
    if (Stopped(pStop)) {
        detail::SetSocketLastError(kWsaInterrupted);
        return false;
    }
    const uint32_t dwStart = MonotonicMs();
    detail::ConnectStep step = detail::BeginConnect(s, dwAddrNetOrder, wPort);
    while (step == detail::ConnectStep::Pending) {
        uint32_t dwPassed = MonotonicMs() - dwStart;
        if (Stopped(pStop) || dwPassed >= dwTimeoutMs) {
            detail::SetSocketLastError(Stopped(pStop) ? kWsaInterrupted : kWsaTimedOut);
            return false;
        }
        uint32_t dwLeft = dwTimeoutMs - dwPassed;
        step = detail::WaitForConnect(s, dwLeft < kStepMs ? dwLeft : kStepMs);
    }
    // A shutdown meant to stop the connect may let it look finished.
    if (step == detail::ConnectStep::Connected && Stopped(pStop)) {
        detail::SetSocketLastError(kWsaInterrupted);
        return false;
    }
    return step == detail::ConnectStep::Connected;
}

} // namespace plat

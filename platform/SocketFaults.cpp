/*
 * Decides whether a socket call runs for real, fails or sends short. CheckSocketFault asks the
 * process's hook when that lies in another binary, and this binary's own table otherwise. A second
 * table serves loaded libraries: their calls come in through the exported hook, which passes them
 * to DecideLoadedLibraryFault. Between binaries a decision travels as one int: -2 is a failure, -1
 * a real call, and 0 or more the byte count of a short send.
 */
#include "platform/Internal.h"

#include <atomic>
#include <mutex>

namespace plat {
namespace {

constexpr int kWsaConnReset = 10054;
constexpr int kWsaConnRefused = 10061;
constexpr int kOps = 3;

struct FaultSlot {
    SocketFault fault;
    int nCalls = 0;
};

// One set of faults: the calls it counts and when they fail.
class FaultTable {
public:
    void Set(SocketOp op, const SocketFault& fault)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting a fault also restarts its count, so nNth counts from this moment.
        m_aSlots[Index(op)] = FaultSlot{fault, 0};
        UpdateArmed();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (FaultSlot& slot : m_aSlots)
            slot = FaultSlot{};
        UpdateArmed();
    }
    detail::SocketFaultAction Decide(SocketOp op, int nLength)
    {
        detail::SocketFaultAction action;
        // With no fault armed, calls pass without the lock and are not counted.
        if (!m_bArmed.load(std::memory_order_acquire))
            return action;
        std::lock_guard<std::mutex> lock(m_mutex);
        FaultSlot& slot = m_aSlots[Index(op)];
        if (slot.fault.nNth <= 0)
            return action;
        ++slot.nCalls;
        // With nNth 3 the third call fires; a sticky fault fires on the fourth and later ones too.
        bool bFires = slot.nCalls == slot.fault.nNth || (slot.fault.bSticky && slot.nCalls > slot.fault.nNth);
        if (!bFires)
            return action;
        // A negative nShortSend makes a send fail instead; 0 is a short send of no bytes.
        if (op == SocketOp::Send && slot.fault.nShortSend >= 0) {
            action.kind = detail::SocketFaultAction::ShortSend;
            action.nBytes = slot.fault.nShortSend < nLength ? slot.fault.nShortSend : nLength;
        } else {
            action.kind = detail::SocketFaultAction::Fail;
            action.nError = slot.fault.nError != 0 ? slot.fault.nError
                            : op == SocketOp::Connect ? kWsaConnRefused
                                                      : kWsaConnReset;
        }
        if (!slot.fault.bSticky)
            slot = FaultSlot{}; // once: spent
        UpdateArmed();
        return action;
    }

private:
    static int Index(SocketOp op) { return static_cast<int>(op); }
    // The caller holds m_mutex, since this walks the slots.
    void UpdateArmed()
    {
        bool bArmed = false;
        for (const FaultSlot& slot : m_aSlots)
            bArmed = bArmed || slot.fault.nNth > 0;
        m_bArmed.store(bArmed, std::memory_order_release);
    }

    std::mutex m_mutex;
    FaultSlot m_aSlots[kOps];
    std::atomic<bool> m_bArmed{false};
};

FaultTable& OwnFaults()
{
    static FaultTable table;
    return table;
}

FaultTable& LoadedLibraryFaults()
{
    static FaultTable table;
    return table;
}

// The process's hook when it lives in another binary; the owner of the hook counts its own calls.
VkSocketFaultHookFn ForeignHook()
{
    // Looked up once, on the first checked call, and kept from then on.
    static const VkSocketFaultHookFn pfn = [] {
        void* p = detail::FindProcessHook("VkSocketFaultHook");
        // A hook in this binary is passed over, as it would answer from the loaded libraries'
        // table instead of OwnFaults.
        return p && !detail::IsInThisModule(p) ? reinterpret_cast<VkSocketFaultHookFn>(p) : nullptr;
    }();
    return pfn;
}

} // namespace

bool SetSocketFault(SocketOp op, const SocketFault& fault, FaultTarget target)
{
    if (target == FaultTarget::ThisModule) {
        OwnFaults().Set(op, fault);
        return true;
    }
    void* pHook = detail::FindProcessHook("VkSocketFaultHook");
    // The hook reads the table of the binary it is in, so a fault stored here takes effect only
    // when that is this one.
    if (!pHook || !detail::IsInThisModule(pHook))
        return false;
    LoadedLibraryFaults().Set(op, fault);
    return true;
}

void ClearSocketFaults()
{
    OwnFaults().Clear();
    LoadedLibraryFaults().Clear();
}

namespace detail {

SocketFaultAction CheckSocketFault(SocketOp op, int nLength)
{
    VkSocketFaultHookFn pfnHook = ForeignHook();
    if (!pfnHook)
        return OwnFaults().Decide(op, nLength);
    SocketFaultAction action;
    int nError = 0;
    int nResult = pfnHook(static_cast<int>(op), nLength, &nError);
    if (nResult == -2) {
        action.kind = SocketFaultAction::Fail;
        action.nError = nError;
    } else if (nResult >= 0 && op == SocketOp::Send) {
        action.kind = SocketFaultAction::ShortSend;
        action.nBytes = nResult < nLength ? nResult : nLength;
    }
    return action;
}

int DecideLoadedLibraryFault(int nOp, int nLength, int* pnError)
{
    // nOp arrives as a plain int and becomes an index into m_aSlots, so anything outside 0 to 2 is
    // answered as a real call.
    if (nOp < 0 || nOp >= kOps)
        return -1;
    SocketFaultAction action = LoadedLibraryFaults().Decide(static_cast<SocketOp>(nOp), nLength);
    switch (action.kind) {
    case SocketFaultAction::Fail:
        if (pnError)
            *pnError = action.nError;
        return -2;
    case SocketFaultAction::ShortSend:
        return action.nBytes;
    default:
        return -1;
    }
}

} // namespace detail
} // namespace plat

// A seam below the socket layer for tests: fail the Nth send, receive or connect (once or from
// then on) with a chosen error, or cut a send short, so that faults the network cannot produce
// reliably are tested deterministically. Counting starts when a fault is set; with nothing set
// every call is real. Thread-safe: faults may be set and cleared while other threads use sockets.
//
// Each binary that links the platform layer has its own copy of this seam. A process reaches the
// copy inside a library it loaded (the driver) through the exported hook "VkSocketFaultHook": a
// test executable links the object library ads_socket_fault_hook, which exports it; every other
// module's socket calls then ask the process's hook instead of their own copy, and the test sets
// those faults with FaultTarget::LoadedLibraries. The process's own calls keep their own faults.
#pragma once

namespace plat {

enum class SocketOp { Send, Recv, Connect };

struct SocketFault {
    int nNth = 0;          // 1 = the next call; 0 = no fault
    bool bSticky = false;  // fail every call from the Nth on
    int nShortSend = -1;   // Send only: send this many bytes instead of failing (-1: fail)
    int nError = 0;        // Windows Sockets error of the failed call; 0: 10054 (send, receive),
                           // 10061 (connect)
};

enum class FaultTarget {
    ThisModule,       // calls made by the binary that sets the fault
    LoadedLibraries,  // calls made by the libraries this process loaded (needs the exported hook)
};

// False when LoadedLibraries is asked for but this process does not export the hook.
bool SetSocketFault(SocketOp op, const SocketFault& fault,
                    FaultTarget target = FaultTarget::ThisModule);
void ClearSocketFaults(); // both targets

} // namespace plat

// The hook a process exports: for a call of nOp (a SocketOp) with nLength bytes, -1 = make the
// real call, -2 = fail it with *pnError, n >= 0 = send only the first n bytes.
extern "C" {
typedef int (*VkSocketFaultHookFn)(int nOp, int nLength, int* pnError);
}

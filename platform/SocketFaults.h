// A seam below the socket layer for tests: fail the Nth send, receive or connect (once or from
// then on) or cut a send short, so that faults the network cannot produce reliably are tested
// deterministically. Counting starts when a fault is set; with nothing set every call is real.
#pragma once

namespace plat {

enum class SocketOp { Send, Recv, Connect };

struct SocketFault {
    int nNth = 0;          // 1 = the next call; 0 = no fault
    bool bSticky = false;  // fail every call from the Nth on
    int nShortSend = -1;   // Send only: send this many bytes instead of failing (-1: fail)
};

void SetSocketFault(SocketOp op, const SocketFault& fault);
void ClearSocketFaults();

} // namespace plat

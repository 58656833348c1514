// The one way a DCB is answered: a request ends when DoReply has filled its result fields,
// cleared Busy (last, with release ordering, so a host that watches Busy finds the answer
// complete) and called its DoneCallback.
#pragma once

#include "hostif/HostAbi.h"

#include <cstdint>

// Answers a DCB with the DriverError it holds; the second form stores dwError first. Runs on the
// thread that finishes the request; DoneCallback is called on that thread after Busy is 0.
void DoReply(DCB* pDcb);
void DoReply(DCB* pDcb, uint32_t dwError);
// The same answer without the call: for a DCB whose DoneCallback field holds something else (the
// trace callback of SetTrace).
void DoReplyWithoutCallback(DCB* pDcb, uint32_t dwError);

// Whether a DCB taken off a list for answering is still the driver's: a completion function
// called before it (on the same thread, so the recursive channel lock lets it in) may have
// cancelled it, and a cancelled DCB is never answered.
inline bool StillToAnswer(DCB* pDcb)
{
    return pDcb->BusyRef().load(std::memory_order_acquire) != 0;
}

// DoReply: the one way a DCB is answered.
#include "hostif/Reply.h"

#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"

namespace {

// The result fields and Busy; returns the completion function, read before Busy is 0 since the
// host may reuse the DCB from then on.
DoneCallbackFn FinishReply(DCB* pDcb)
{
    pDcb->GenericError = 0;
    pDcb->ErrorDetail = 0;
    if (pDcb->DriverError != 0) {
        pDcb->GenericError = kGenericDriverError;
        VkTranslateError(pDcb);
    }
    pDcb->ElapsedTime = HostElapsed(pDcb->ElapsedTime);
    DoneCallbackFn pfnDone = pDcb->DoneCallback;
    pDcb->BusyRef().store(0, std::memory_order_release);
    return pfnDone;
}

} // namespace

void DoReply(DCB* pDcb)
{
    if (DoneCallbackFn pfnDone = FinishReply(pDcb))
        pfnDone(pDcb);
}

void DoReplyWithoutCallback(DCB* pDcb, uint32_t dwError)
{
    pDcb->DriverError = dwError;
    FinishReply(pDcb);
}

void DoReply(DCB* pDcb, uint32_t dwError)
{
    pDcb->DriverError = dwError;
    DoReply(pDcb);
}

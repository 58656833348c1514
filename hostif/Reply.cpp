// DoReply: the one way a DCB is answered.
#include "hostif/Reply.h"

#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"

void DoReply(DCB* pDcb)
{
    pDcb->GenericError = 0;
    pDcb->ErrorDetail = 0;
    if (pDcb->DriverError != 0) {
        pDcb->GenericError = kGenericDriverError;
        VkTranslateError(pDcb);
    }
    pDcb->ElapsedTime = HostElapsed(pDcb->ElapsedTime);
    // Once Busy is 0 the host may reuse the DCB, so the callback is read before.
    DoneCallbackFn pfnDone = pDcb->DoneCallback;
    pDcb->BusyRef().store(0, std::memory_order_release);
    if (pfnDone)
        pfnDone(pDcb);
}

void DoReply(DCB* pDcb, uint32_t dwError)
{
    pDcb->DriverError = dwError;
    DoReply(pDcb);
}

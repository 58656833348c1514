// The cancel, statistics and trace commands of an open channel. A cancelled DCB leaves the
// driver at once: off its lists and the batch, GenericError 0x2002 written before Busy is
// cleared, no answer.
#include "driver/ChannelCommands.h"

#include "driver/Driver.h"
#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"
#include "requests/Requests.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstring>
#include <mutex>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The unit record the DCB's Unit names when it is bound; a Unit outside the channel's records
// names none.
ADSUNIT* BoundUnitOf(ADSCHANNEL* pChannel, const DCB* pDcb)
{
    ADSUNIT* pUnit = FindUnitRecord(pChannel, pDcb->Unit);
    return pUnit && pUnit->inUse.load(std::memory_order_acquire) == 1 ? pUnit : nullptr;
}

void ReleaseCancelled(ADSCHANNEL* pChannel, DCB* pDcb)
{
    ForgetQueuedDcb(pChannel, pDcb);
    pDcb->GenericError = kGenericCancelled;
    pDcb->BusyRef().store(0, std::memory_order_release);
}

// Under the channel lock: a batch entry of the DCB becomes empty, so the work cycle skips it.
void DropFromBatch(ADSCHANNEL* pChannel, const DCB* pDcb)
{
    ForEachBatchEntryList(pChannel, [pDcb](std::vector<DCB*>& list) {
        for (DCB*& pEntry : list)
            if (pEntry == pDcb)
                pEntry = nullptr;
    });
}

void CancelList(ADSCHANNEL* pChannel, DcbList* pList)
{
    while (DCB* pDcb = VkListRemoveFirst(pList)) {
        DropFromBatch(pChannel, pDcb);
        ReleaseCancelled(pChannel, pDcb);
    }
}

void CancelUnitLists(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    CancelList(pChannel, &pUnit->queueA);
    CancelList(pChannel, &pUnit->queueB);
}

// Under the channel lock: the batch entries that pass the test are cancelled and emptied.
template <class Test>
void CancelBatchEntries(ADSCHANNEL* pChannel, Test test)
{
    ForEachBatchEntryList(pChannel, [&](std::vector<DCB*>& list) {
        for (DCB*& pEntry : list) {
            if (pEntry && test(pEntry)) {
                DCB* pDcb = pEntry;
                pEntry = nullptr;
                ReleaseCancelled(pChannel, pDcb);
            }
        }
    });
}

} // namespace

// The DCB may be answered by the work cycle or the request timer at this moment, so its result
// fields are written under the lock that they hold: the entry steps of the dispatch as well.
void CancelRequest(ADSCHANNEL* pChannel, DCB* pDcb)
{
    Guard guard(pChannel->lock);
    pDcb->DriverError = 0;
    pDcb->GenericError = 0;
    pDcb->ErrorDetail = 0;
    pDcb->ElapsedTime = HostClock();
    if (ADSUNIT* pUnit = BoundUnitOf(pChannel, pDcb)) {
        VkListRemove(&pUnit->queueA, pDcb);
        VkListRemove(&pUnit->queueB, pDcb);
    }
    DropFromBatch(pChannel, pDcb);
    ReleaseCancelled(pChannel, pDcb);
}

void CancelUnit(ADSCHANNEL* pChannel, DCB* pDcb)
{
    {
        Guard guard(pChannel->lock);
        if (ADSUNIT* pUnit = BoundUnitOf(pChannel, pDcb)) {
            CancelUnitLists(pChannel, pUnit);
            const int16_t nUnit = pDcb->Unit;
            CancelBatchEntries(pChannel, [nUnit](const DCB* p) { return p->Unit == nUnit; });
        }
    }
    DoReply(pDcb, kErrNone);
}

void CancelChannel(ADSCHANNEL* pChannel, DCB* pDcb)
{
    {
        Guard guard(pChannel->lock);
        for (int n = 0; n < pChannel->unitCount; ++n) {
            ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
            if (pUnit->inUse.load(std::memory_order_acquire) == 1)
                CancelUnitLists(pChannel, pUnit);
        }
        CancelBatchEntries(pChannel, [](const DCB*) { return true; });
    }
    DoReply(pDcb, kErrNone);
}

void GetStatistics(ADSCHANNEL* pChannel, DCB* pDcb)
{
    if (!pDcb->Data) {
        Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0, "GetStatistics: no data block");
        DoReply(pDcb, kErrNotSupported);
        return;
    }
    CopyStatistics(pChannel, pDcb->Data, pDcb->Unit != 0);
    DoReply(pDcb);
}

void SetTrace(ADSCHANNEL* pChannel, DCB* pDcb)
{
    pChannel->hostTraceMode.store(uint8_t(pDcb->Unit & 0xFF));
    // The host passes its trace callback in the DoneCallback field.
    HostTraceFn pfnTrace;
    static_assert(sizeof pfnTrace == sizeof pDcb->DoneCallback);
    std::memcpy(&pfnTrace, &pDcb->DoneCallback, sizeof pfnTrace);
    pChannel->hostTraceCallback.store(pfnTrace);
    pDcb->BusyRef().store(0, std::memory_order_release);
}

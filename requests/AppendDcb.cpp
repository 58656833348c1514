// AppendDCB: which of its unit's two lists a DCB joins, or its answer at once.
#include "requests/Requests.h"

#include "ads/AdsTransport.h"
#include "hostif/Reply.h"
#include "hostif/HostServices.h"
#include "hostif/VKRegion.h"
#include "requests/QueuedDcbs.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstring>
#include <mutex>

namespace {

// ChooseList sends reads of these codes to queueA, where RequestTimer answers them from the unit
// record. A code added here also needs a case in ServeSpecialRead, or its read ends in
// kErrNotSupported.
bool IsSpecialReadTag(uint32_t dwCode)
{
    switch (dwCode) {
    case kTagDeviceVersion: case kTagDeviceName: case kTagSymbolCount: case kTagSymbolSize:
    case kTagDataTypeCount: case kTagDataTypeSize: case kTagSymbolReload:
        return true;
    default:
        return false;
    }
}

// The whole code has to match, so a value between two of these, such as 0x33000000, is refused.
bool IsPlcDataTag(uint32_t dwCode)
{
    switch (dwCode) {
    case 0x30000000: case 0x31000000: case 0x32000000: case 0x34000000: case 0x37000000:
    case 0x38000000: case 0x41000000: case 0x42000000: case 0x44000000: case 0x48000000:
        return true;
    default:
        return false;
    }
}

// Commands whose data block is a value area followed by the driver's work area.
bool HasWorkArea(int8_t nCmd)
{
    // InitUnit must stay out of this list: its data block is the host's device record, and
    // ClearWorkArea would write into it.
    return nCmd == kCmdRead || nCmd == kCmdWrite || nCmd == kCmdCheckUnit || nCmd == 20 || nCmd == 21;
}

void ClearWorkArea(DCB* pDcb, uint32_t dwNow)
{
    const uint32_t dwZero = 0;
    std::memcpy(pDcb->Data + kDcbQueuedAtOffset, &dwNow, 4);
    std::memcpy(pDcb->Data + kDcbTagOffsetOffset, &dwZero, 4);
    std::memcpy(pDcb->Data + kDcbTagSizeOffset, &dwZero, 4);
}

// The list the DCB belongs on, or null when the command or unit type code is not served. Reads
// and writes need their data block.
DcbList* ChooseList(ADSUNIT* pUnit, const DCB* pDcb)
{
    uint32_t dwCode = UnitTypeCode(pDcb->UnitType);
    switch (pDcb->Cmd) {
    case kCmdInitUnit:
    case kCmdCheckUnit:
        return &pUnit->queueA;
    case kCmdRead:
        if (!pDcb->Data)
            return nullptr;
        if (IsSpecialReadTag(dwCode))
            return &pUnit->queueA;
        return IsPlcDataTag(dwCode) ? &pUnit->queueB : nullptr;
    case kCmdWrite:
        if (!pDcb->Data)
            return nullptr;
        // The reload flag is the one special tag that takes a write; a write to another, such as
        // the device name, ends as null.
        if (dwCode == kTagSymbolReload)
            return &pUnit->queueA;
        return IsPlcDataTag(dwCode) ? &pUnit->queueB : nullptr;
    default:
        return nullptr;
    }
}

bool IsBound(const ADSUNIT* pUnit)
{
    // Testing inUse first, with acquire, keeps the read of configuredUnit from moving ahead of it.
    return pUnit && pUnit->inUse.load(std::memory_order_acquire) == 1 && pUnit->configuredUnit;
}

} // namespace

void AppendDCB(DCB* pDcb)
{
    ADSCHANNEL* pChannel = FindChannel(pDcb->Channel);
    if (!pChannel) {
        DoReply(pDcb, kErrNoChannel);
        return;
    }
    ADSUNIT* pUnit = FindUnitRecord(pChannel, pDcb->Unit);
    std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
    if (TraceMayPass(pChannel, kTrcQueue))
        Trace(pChannel, kTrcQueue, nullptr, 0,
              "AppendDCB -> DCB: 0x%08x, Cmd: %d, UnitType: 0x%08x, UnitAddress: 0x%08x, UnitCount: %d, RawType: %d, BitWidth: %d",
              unsigned(uintptr_t(pDcb)), pDcb->Cmd, unsigned(pDcb->UnitType), unsigned(pDcb->UnitAddress),
              pDcb->UnitCount, pDcb->RawType, pDcb->BitWidth);

    uint32_t dwNow = HostClock();
    pDcb->DriverError = kErrNotSupported;
    if (HasWorkArea(pDcb->Cmd) && pDcb->Data)
        ClearWorkArea(pDcb, dwNow);
    if (!IsBound(pUnit)) {
        pDcb->DriverError = kErrUnitNotBound;
    } else if (DcbList* pList = ChooseList(pUnit, pDcb)) {
        pDcb->DriverError = kErrNone;
        // queueB's reads and writes carry their command and time in their own record (Cmd and
        // the work area); queueA's DCBs, InitUnit's among them, have no work area: a note.
        if (pList == &pUnit->queueA)
            NoteQueuedDcb(pChannel, pDcb, pDcb->Cmd, dwNow);
        VkListAppend(pList, pDcb);
        // The unit's first work cycle answers its InitUnit: the connection thread starts it now.
        if (pDcb->Cmd == kCmdInitUnit)
            WakeConnectionThread(pChannel);
    }
    if (pDcb->DriverError != kErrNone) {
        Trace(pChannel, kTrcQueue | kTrcError, nullptr, 0,
              "AppendDCB DoReply -> DCB: 0x%08x, Cmd: %d, DriverError: %d, UnitType: 0x%08x, UnitAddress: 0x%08x",
              unsigned(uintptr_t(pDcb)), pDcb->Cmd, int(pDcb->DriverError), unsigned(pDcb->UnitType),
              unsigned(pDcb->UnitAddress));
        DoReply(pDcb);
    }
    AddStatistic(pChannel, kStatDcbRequests, 1);
}

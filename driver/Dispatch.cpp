// The dispatcher: every command code the host may send.
#include "driver/Driver.h"

#include "driver/ChannelOpen.h"
#include "driver/Boards.h"
#include "driver/ChannelCommands.h"
#include "hostif/HostServices.h"
#include "driver/UnitInit.h"
#include "requests/Requests.h"
#include "trace/Trace.h"

#include <cstring>

namespace {

// Codes the host sends that have no name of their own.
enum : int8_t {
    kCmdNothing19 = 19, kCmdReadLike = 20, kCmdWriteLike = 21, kCmdNothing22 = 22,
    kCmdAskVersion = 30, kCmdNoAnswer35 = 35, kCmdNothing36 = 36,
};

// A command that reads or writes its data block needs one; a host that sends none gets error 15.
bool LacksData(DCB* pDcb)
{
    if (pDcb->Data)
        return false;
    Trace(nullptr, kTrcQueue | kTrcError, nullptr, 0, "Driver: command %d without a data block",
          pDcb->Cmd);
    DoReply(pDcb, kErrNotSupported);
    return true;
}

void Startup(DCB* pDcb)
{
    HostCallbackFn pfn;
    std::memcpy(&pfn, pDcb->Data, sizeof pfn);
    SetHostCallback(pfn);
    DoReply(pDcb);
}

void GetDriverInfo(DCB* pDcb)
{
    const DriverInfo* pInfo = &g_driverInfo;
    std::memcpy(pDcb->Data, &pInfo, sizeof pInfo);
    DoReply(pDcb);
}

void AnswerVersionQuery(DCB* pDcb)
{
    const uint16_t wOne = 1;
    std::memcpy(pDcb->Data, &wOne, sizeof wOne);
    DoReply(pDcb);
}

// Commands served without a channel; false when the command needs one.
bool DispatchWithoutChannel(DCB* pDcb)
{
    switch (pDcb->Cmd) {
    case kCmdStartup:
        if (!LacksData(pDcb))
            Startup(pDcb);
        return true;
    case kCmdOpenChannel: OpenChannel(pDcb); return true;
    case kCmdGetText:
        if (!LacksData(pDcb))
            GetText(pDcb);
        return true;
    case kCmdGetDriverInfo:
        if (!LacksData(pDcb))
            GetDriverInfo(pDcb);
        return true;
    case kCmdInitBoards:
        // The host reads the result from GenericError when Driver returns; Busy stays 1.
        pDcb->GenericError = InitBoards(pDcb) ? 0 : 1;
        return true;
    case kCmdNothing19:
    case kCmdNothing22:
    case kCmdNothing36:
        return true;
    default:
        return false;
    }
}

void DispatchOnChannel(ADSCHANNEL* pChannel, DCB* pDcb)
{
    switch (pDcb->Cmd) {
    case kCmdAcknowledge: DoReply(pDcb, kErrNone); break;
    case kCmdInitUnit: InitUnit(pDcb); break;
    case kCmdRead:
    case kCmdWrite:
    case kCmdCheckUnit:
    case kCmdReadLike:   // the queue answers it with 15
    case kCmdWriteLike:
        AppendDCB(pDcb);
        break;
    case kCmdClearBusy: pDcb->BusyRef().store(0, std::memory_order_release); break;
    case kCmdBlockSize:
        if (!LacksData(pDcb))
            BlockSize(pDcb);
        break;
    case kCmdCancelUnit: CancelUnit(pChannel, pDcb); break;
    case kCmdCancelChannel: CancelChannel(pChannel, pDcb); break;
    case kCmdCloseChannel: CloseChannel(pDcb); break;
    case kCmdGetStatistics: GetStatistics(pChannel, pDcb); break;
    case kCmdSetTrace: SetTrace(pChannel, pDcb); break;
    case kCmdAskVersion:
        if (!LacksData(pDcb))
            AnswerVersionQuery(pDcb);
        break;
    case kCmdNoAnswer35: break;
    default: DoReply(pDcb, kErrNotSupported); break;
    }
}

} // namespace

void DispatchDcb(DCB* pDcb)
{
    // A cancel hands over a queued DCB that the channel's threads may be answering right now: its
    // entry steps run under the channel lock, inside CancelRequest.
    if (pDcb->Cmd == kCmdCancelRequest) {
        if (ADSCHANNEL* pChannel = FindChannel(pDcb->Channel)) {
            CancelRequest(pChannel, pDcb);
            return;
        }
    }
    if (!(pDcb->Cmd == kCmdWrite && g_driverInfo.wWriteResult == 1)) {
        pDcb->DriverError = 0;
        pDcb->GenericError = 0;
        pDcb->ErrorDetail = 0;
    }
    pDcb->BusyRef().store(1, std::memory_order_relaxed);

    if (DispatchWithoutChannel(pDcb))
        return;

    pDcb->ElapsedTime = HostClock();
    ADSCHANNEL* pChannel = FindChannel(pDcb->Channel);
    if (!pChannel) {
        // SetTrace's DoneCallback is the host's trace callback: calling it with the DCB would
        // hand the host a DCB as its text.
        if (pDcb->Cmd == kCmdSetTrace)
            DoReplyWithoutCallback(pDcb, kErrNoChannel);
        else
            DoReply(pDcb, kErrNoChannel);
        return;
    }
    DispatchOnChannel(pChannel, pDcb);
}

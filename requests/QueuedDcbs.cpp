// The notes of queued DCBs, keyed by the DCB's address, in a table per channel slot
// (requests/DcbTable.h). The channel lock guards its slot's table, so ports never wait for each
// other here.
#include "requests/QueuedDcbs.h"

#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "requests/DcbTable.h"
#include "requests/Requests.h"

namespace {

CDcbTable<QueuedDcb> g_notes[kMaxChannels]; // by channel slot

CDcbTable<QueuedDcb>& NotesOf(const ADSCHANNEL* pChannel)
{
    return g_notes[size_t(pChannel->slot) % kMaxChannels];
}

} // namespace

void NoteQueuedDcb(ADSCHANNEL* pChannel, DCB* pDcb, int8_t nCmd, uint32_t dwQueuedAt)
{
    NotesOf(pChannel).Put(pDcb, QueuedDcb{nCmd, dwQueuedAt});
}

QueuedDcb QueuedDcbOf(const ADSCHANNEL* pChannel, const DCB* pDcb, uint32_t dwNow)
{
    if (const QueuedDcb* pNote = NotesOf(pChannel).Find(pDcb))
        return *pNote;
    return QueuedDcb{pDcb->Cmd, dwNow};
}

void ForgetQueuedDcb(ADSCHANNEL* pChannel, const DCB* pDcb)
{
    NotesOf(pChannel).Erase(pDcb);
}

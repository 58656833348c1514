// The notes of queued DCBs, keyed by the DCB's address.
#include "requests/QueuedDcbs.h"

#include "hostif/HostAbi.h"
#include "requests/Requests.h"

#include <mutex>
#include <unordered_map>

namespace {

// A leaf lock: taken inside a channel lock, never around one.
std::mutex g_notesLock;
std::unordered_map<const DCB*, QueuedDcb> g_notes;

} // namespace

void NoteQueuedDcb(DCB* pDcb, int8_t nCmd, uint32_t dwQueuedAt)
{
    std::lock_guard<std::mutex> guard(g_notesLock);
    g_notes[pDcb] = QueuedDcb{nCmd, dwQueuedAt};
}

QueuedDcb QueuedDcbOf(const DCB* pDcb, uint32_t dwNow)
{
    std::lock_guard<std::mutex> guard(g_notesLock);
    auto it = g_notes.find(pDcb);
    if (it != g_notes.end())
        return it->second;
    return QueuedDcb{pDcb->Cmd, dwNow};
}

void ForgetQueuedDcb(const DCB* pDcb)
{
    std::lock_guard<std::mutex> guard(g_notesLock);
    g_notes.erase(pDcb);
}

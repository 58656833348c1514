// The notes of queued DCBs, keyed by the DCB's address, in an open-addressing table per channel
// slot: every read is noted, looked up and forgotten once per round, so a note costs no allocation
// once the table has grown and a lookup touches a slot or two. The channel lock guards its slot's
// table, so ports never wait for each other here.
#include "requests/QueuedDcbs.h"

#include "ads/Channel.h"
#include "hostif/HostAbi.h"
#include "requests/Requests.h"

#include <cstddef>
#include <vector>

namespace {

// Linear probing with backward-shift deletion (no tombstones); at most half full.
class CNoteTable {
public:
    void Put(const DCB* pDcb, const QueuedDcb& note)
    {
        if (2 * (m_nUsed + 1) > m_slots.size())
            Grow();
        size_t i = FindSlot(pDcb);
        if (!m_slots[i].pDcb)
            ++m_nUsed;
        m_slots[i] = Slot{pDcb, note};
    }
    const QueuedDcb* Find(const DCB* pDcb) const
    {
        if (m_slots.empty())
            return nullptr;
        const Slot& slot = m_slots[FindSlot(pDcb)];
        return slot.pDcb ? &slot.note : nullptr;
    }
    void Erase(const DCB* pDcb)
    {
        if (m_slots.empty())
            return;
        size_t i = FindSlot(pDcb);
        if (!m_slots[i].pDcb)
            return;
        // Moves back every later entry of the run that may no longer be found past the hole.
        const size_t nMask = m_slots.size() - 1;
        for (size_t j = (i + 1) & nMask; m_slots[j].pDcb; j = (j + 1) & nMask) {
            size_t nHome = Home(m_slots[j].pDcb);
            bool bStays = i <= j ? (i < nHome && nHome <= j) : (i < nHome || nHome <= j);
            if (!bStays) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        m_slots[i] = Slot{};
        // An empty table gives its memory back: a burst of queued reads does not hold it for ever.
        if (--m_nUsed == 0)
            std::vector<Slot>().swap(m_slots);
    }

private:
    struct Slot {
        const DCB* pDcb = nullptr;
        QueuedDcb note{};
    };
    size_t Home(const DCB* pDcb) const
    {
        uint64_t h = uint64_t(uintptr_t(pDcb)) * 0x9E3779B97F4A7C15ull;
        return size_t(h >> 32) & (m_slots.size() - 1);
    }
    // The slot holding pDcb, or the empty slot where it would go.
    size_t FindSlot(const DCB* pDcb) const
    {
        const size_t nMask = m_slots.size() - 1;
        size_t i = Home(pDcb);
        while (m_slots[i].pDcb && m_slots[i].pDcb != pDcb)
            i = (i + 1) & nMask;
        return i;
    }
    void Grow()
    {
        std::vector<Slot> old(m_slots.empty() ? 1024 : 2 * m_slots.size());
        old.swap(m_slots);
        m_nUsed = 0;
        for (const Slot& slot : old)
            if (slot.pDcb)
                Put(slot.pDcb, slot.note);
    }

    std::vector<Slot> m_slots; // a power of two
    size_t m_nUsed = 0;
};

CNoteTable g_notes[kMaxChannels]; // by channel slot

CNoteTable& NotesOf(const ADSCHANNEL* pChannel)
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

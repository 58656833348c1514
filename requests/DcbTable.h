// A table of values keyed by a DCB's address: open addressing with linear probing and
// backward-shift deletion (no tombstones), at most half full, so an entry costs no allocation
// once the table has grown and a lookup touches a slot or two. No lock: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DCB;

template <class Value>
class CDcbTable {
public:
    void Put(const DCB* pDcb, const Value& value)
    {
        if (2 * (m_nUsed + 1) > m_slots.size())
            Grow();
        size_t i = FindSlot(pDcb);
        if (!m_slots[i].pDcb)
            ++m_nUsed;
        m_slots[i] = Slot{pDcb, value};
    }
    const Value* Find(const DCB* pDcb) const
    {
        if (m_slots.empty())
            return nullptr;
        const Slot& slot = m_slots[FindSlot(pDcb)];
        return slot.pDcb ? &slot.value : nullptr;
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

    size_t Size() const { return m_nUsed; }
    void Clear()
    {
        std::vector<Slot>().swap(m_slots);
        m_nUsed = 0;
    }

private:
    struct Slot {
        const DCB* pDcb = nullptr;
        Value value{};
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
                Put(slot.pDcb, slot.value);
    }

    std::vector<Slot> m_slots; // a power of two
    size_t m_nUsed = 0;
};


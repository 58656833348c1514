// The DCB lists of ordinals 20-25. A list record holds the last DCB of a ring (or nullptr when the
// list is empty, so ten zero bytes are an empty list) and the count; each DCB links to the next
// one in the ring through the host's bytes 0x00..0x0B and carries a mark when it is the last.
// Appending, taking the first and looking at the first are O(1); removing a given DCB walks the
// list. The driver calls these only under the owning channel's lock, so they take none.
#include "hostif/HostAbi.h"
#include "hostif/VKRegion.h"

#include <cstring>

namespace {

constexpr size_t kCountOffset = sizeof(void*);  // in the list record, after the last DCB
constexpr size_t kMarkOffset = 8;               // in the DCB's host bytes, after the link
enum : uint8_t { kMarkNone = 0, kMarkInList = 1, kMarkLast = 2 };
static_assert(kCountOffset + sizeof(int16_t) <= sizeof(DcbList));
static_assert(sizeof(void*) <= kMarkOffset && kMarkOffset < sizeof(DCB::hostHead));

DCB* Last(const DcbList* pList)
{
    DCB* pDcb;
    memcpy(&pDcb, pList->abOpaque, sizeof pDcb);
    return pDcb;
}

void SetLast(DcbList* pList, DCB* pDcb)
{
    memcpy(pList->abOpaque, &pDcb, sizeof pDcb);
}

int16_t Count(const DcbList* pList)
{
    int16_t nCount;
    memcpy(&nCount, pList->abOpaque + kCountOffset, sizeof nCount);
    return nCount;
}

void SetCount(DcbList* pList, int16_t nCount)
{
    memcpy(pList->abOpaque + kCountOffset, &nCount, sizeof nCount);
}

DCB* Link(const DCB* pDcb)
{
    DCB* pNext;
    memcpy(&pNext, pDcb->hostHead, sizeof pNext);
    return pNext;
}

void SetLink(DCB* pDcb, DCB* pNext)
{
    memcpy(pDcb->hostHead, &pNext, sizeof pNext);
}

uint8_t& Mark(DCB* pDcb)
{
    return pDcb->hostHead[kMarkOffset];
}

void Unlink(DCB* pDcb)
{
    SetLink(pDcb, nullptr);
    Mark(pDcb) = kMarkNone;
}

// Takes pDcb, which follows pPrev in the ring, out of the list.
void RemoveAfter(DcbList* pList, DCB* pPrev, DCB* pDcb)
{
    if (pPrev == pDcb) {
        SetLast(pList, nullptr);
    } else {
        SetLink(pPrev, Link(pDcb));
        if (Last(pList) == pDcb) {
            SetLast(pList, pPrev);
            Mark(pPrev) = kMarkInList | kMarkLast;
        }
    }
    SetCount(pList, static_cast<int16_t>(Count(pList) - 1));
    Unlink(pDcb);
}

} // namespace

extern "C" {

void VkListAppend(DcbList* pList, DCB* pDcb)
{
    if (!pList || !pDcb)
        return;
    DCB* pLast = Last(pList);
    if (pLast) {
        SetLink(pDcb, Link(pLast));
        SetLink(pLast, pDcb);
        Mark(pLast) = kMarkInList;
    } else {
        SetLink(pDcb, pDcb);
    }
    Mark(pDcb) = kMarkInList | kMarkLast;
    SetLast(pList, pDcb);
    SetCount(pList, static_cast<int16_t>(Count(pList) + 1));
}

DCB* VkListFirst(DcbList* pList)
{
    DCB* pLast = pList ? Last(pList) : nullptr;
    return pLast ? Link(pLast) : nullptr;
}

DCB* VkListRemoveFirst(DcbList* pList)
{
    DCB* pFirst = VkListFirst(pList);
    if (pFirst)
        RemoveAfter(pList, Last(pList), pFirst);
    return pFirst;
}

void VkListRemove(DcbList* pList, DCB* pDcb)
{
    DCB* pLast = pList ? Last(pList) : nullptr;
    if (!pLast || !pDcb)
        return;
    DCB* pPrev = pLast;
    do {
        DCB* pCurrent = Link(pPrev);
        if (pCurrent == pDcb) {
            RemoveAfter(pList, pPrev, pDcb);
            return;
        }
        pPrev = pCurrent;
    } while (pPrev != pLast);
}

int16_t VkListCount(DcbList* pList)
{
    return pList ? Count(pList) : 0;
}

DCB* VkListNext(DCB* pDcb)
{
    if (!pDcb || Mark(pDcb) != kMarkInList)
        return nullptr; // the last of its list, or in none
    return Link(pDcb);
}

} // extern "C"

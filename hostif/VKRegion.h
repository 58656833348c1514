// The host's runtime library VKRegion, as the driver imports it: by ordinal on Windows (through an
// import library made from VKRegion.def), by these plain C names on POSIX. The host stand-in in
// host/ implements the same declarations.
#pragma once

#include <cstdint>

struct DCB;

// A DCB list is a 10-byte record kept by the driver; ten zero bytes are an empty list. Only the
// host looks inside it.
struct DcbList {
    uint8_t abOpaque[10];
};
static_assert(sizeof(DcbList) == 10);

extern "C" {
void VkTranslateError(DCB* pDcb);                                      // ordinal 13
void VkListAppend(DcbList* pList, DCB* pDcb);                           // ordinal 20
DCB* VkListRemoveFirst(DcbList* pList);                                 // ordinal 21
void VkListRemove(DcbList* pList, DCB* pDcb);                           // ordinal 22
int16_t VkListCount(DcbList* pList);                                    // ordinal 23
DCB* VkListFirst(DcbList* pList);                                       // ordinal 24
DCB* VkListNext(DCB* pDcb);                                             // ordinal 25
const char* VkGetProfileString(const char* pszSection, const char* pszKey,
                               const char* pszDefault);                 // ordinal 61
int32_t VkGetProfileInt(const char* pszSection, const char* pszKey, int32_t nDefault); // ordinal 62
void VkCopyText(char* pszDest, const char* pszSource, int32_t nMax);    // ordinal 63
void VkWriteProfileZero(const char* pszSection, const char* pszKey, int32_t nZero);    // ordinal 66
}

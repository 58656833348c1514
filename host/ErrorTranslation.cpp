// Ordinal 13, the error translation of a DCB the driver answers with an error. The stand-in
// leaves every field as the driver set it and records the DCB for the test: the latest
// kKeptTranslations only, as a host serving for hours answers millions of DCBs with errors.
#include "hostif/HostAbi.h"
#include "hostif/VKRegion.h"
#include "host/Export.h"
#include "host/TestHooks.h"
#include "host/VKRegionState.h"

#include <mutex>
#include <deque>

namespace {

constexpr size_t kKeptTranslations = 1024;

std::mutex s_mutex;
std::deque<host::Translation> s_vTranslations;

} // namespace

namespace host {

void ForgetTranslations()
{
    std::lock_guard lock(s_mutex);
    s_vTranslations.clear();
}

} // namespace host

extern "C" {

void VkTranslateError(DCB* pDcb)
{
    if (!pDcb)
        return;
    std::lock_guard lock(s_mutex);
    if (s_vTranslations.size() == kKeptTranslations)
        s_vTranslations.pop_front();
    s_vTranslations.push_back({pDcb, *pDcb});
}

VK_TEST_EXPORT int VkTestTranslationCount(void)
{
    std::lock_guard lock(s_mutex);
    return static_cast<int>(s_vTranslations.size());
}

VK_TEST_EXPORT const DCB* VkTestTranslation(int nIndex, DCB* pSnapshot)
{
    std::lock_guard lock(s_mutex);
    if (nIndex < 0 || nIndex >= static_cast<int>(s_vTranslations.size()))
        return nullptr;
    if (pSnapshot)
        *pSnapshot = s_vTranslations[nIndex].atTranslation;
    return s_vTranslations[nIndex].pDcb;
}

} // extern "C"

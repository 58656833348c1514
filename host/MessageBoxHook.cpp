// The operator message boxes, answered as the test scripts them (platform/MessageBox.h looks the
// hook up in the process, so every process with VKRegion loaded answers its boxes here), and the
// reset of everything VKRegion records. The text also goes to standard error, as it does without
// the hook, so that a person running a tool sees it.
#include "host/Export.h"
#include "host/TestHooks.h"
#include "host/VKRegionState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_mutex;
std::vector<std::string> s_vTexts;
std::deque<int> s_answers;

} // namespace

namespace host {

void ForgetBoxes()
{
    std::lock_guard lock(s_mutex);
    s_vTexts.clear();
    s_answers.clear();
}

} // namespace host

extern "C" {

VK_TEST_EXPORT int VkMessageBoxHook(const char* pszText, int nYesNo)
{
    std::lock_guard lock(s_mutex);
    s_vTexts.push_back(pszText ? pszText : "");
    fprintf(stderr, "%s\n", s_vTexts.back().c_str());
    if (!nYesNo)
        return 1;
    if (s_answers.empty())
        return 0; // No, the default button
    int nAnswer = s_answers.front();
    s_answers.pop_front();
    return nAnswer ? 1 : 0;
}

VK_TEST_EXPORT void VkTestPushBoxAnswer(int nYes)
{
    std::lock_guard lock(s_mutex);
    s_answers.push_back(nYes);
}

VK_TEST_EXPORT int VkTestBoxCount(void)
{
    std::lock_guard lock(s_mutex);
    return static_cast<int>(s_vTexts.size());
}

VK_TEST_EXPORT int VkTestBoxText(int nIndex, char* pszBuffer, int nBufferSize)
{
    std::lock_guard lock(s_mutex);
    if (nIndex < 0 || nIndex >= static_cast<int>(s_vTexts.size()))
        return -1;
    const std::string& strText = s_vTexts[nIndex];
    if (pszBuffer && nBufferSize > 0) {
        size_t nCopy = std::min(strText.size(), static_cast<size_t>(nBufferSize - 1));
        memcpy(pszBuffer, strText.data(), nCopy);
        pszBuffer[nCopy] = '\0';
    }
    return static_cast<int>(strText.size());
}

VK_TEST_EXPORT void VkTestReset(void)
{
    host::ForgetBoxes();
    host::ForgetTranslations();
}

} // extern "C"

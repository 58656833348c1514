/*
 * Shows a box through the platform layer and checks that the hook exported by this executable
 * receives it and decides the answer. The hook records each call in g_boxes and returns g_nAnswer,
 * which the test sets before asking.
 */
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#define TEST_EXPORT __declspec(dllexport)
#else
#define TEST_EXPORT __attribute__((visibility("default")))
#endif

namespace {

struct Box {
    // Holds a copy, so the record does not depend on the hook's pointer after the call.
    std::string strText;
    int nYesNo;
};
std::vector<Box> g_boxes;
int g_nAnswer = 0;

} // namespace

// The hook the host stand-in exports; this test executable exports its own.
extern "C" TEST_EXPORT int VkMessageBoxHook(const char* pszText, int nYesNo)
{
    g_boxes.push_back({pszText, nYesNo});
    return g_nAnswer;
}

namespace {

TEST(MessageBoxTest, TheProcessHookSeesEveryBoxAndAnswersTheQuestions)
{
    g_boxes.clear();
    // 0 answers a question with No and 1 with Yes; an Ok box gives Ok even though the hook returns
    // 0.
    g_nAnswer = 0;
    EXPECT_EQ(plat::ShowMessageBox("ADS : Error 0x6 on opening 'PORT1'.", plat::BoxKind::Ok), plat::BoxAnswer::Ok);
    EXPECT_EQ(plat::ShowMessageBox("Go on asking?", plat::BoxKind::YesNo), plat::BoxAnswer::No);
    g_nAnswer = 1;
    EXPECT_EQ(plat::ShowMessageBox("Go on asking?", plat::BoxKind::YesNo), plat::BoxAnswer::Yes);
    ASSERT_EQ(g_boxes.size(), 3u);
    EXPECT_EQ(g_boxes[0].strText, "ADS : Error 0x6 on opening 'PORT1'.");
    EXPECT_EQ(g_boxes[0].nYesNo, 0);
    EXPECT_EQ(g_boxes[1].nYesNo, 1);
}

} // namespace

// The test hooks of VKRegion: message boxes answered as scripted, found by the platform layer the
// way the driver's boxes are, and the DCBs the error translation saw.
#include "hostif/VKRegion.h"
#include "host/TestHooks.h"
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

namespace {

// Checks the hooks that let a test script message box answers and look at the DCBs passed to error
// translation. Script, box texts and translation records are state shared by the whole process, so
// the fixture resets them before and after each test. Answers are queued first, then used up in
// order by the Yes/No boxes alone.
class TestHooksTest : public ::testing::Test {
protected:
    void SetUp() override { VkTestReset(); }
    void TearDown() override { VkTestReset(); }
};

TEST_F(TestHooksTest, BoxesAreRecordedAndAnsweredAsScripted)
{
    using plat::BoxAnswer;
    using plat::BoxKind;
    VkTestPushBoxAnswer(1);
    VkTestPushBoxAnswer(0);
    VkTestPushBoxAnswer(1);
    EXPECT_EQ(plat::ShowMessageBox("first?", BoxKind::YesNo), BoxAnswer::Yes);
    EXPECT_EQ(plat::ShowMessageBox("note", BoxKind::Ok), BoxAnswer::Ok) << "an OK box takes no scripted answer";
    EXPECT_EQ(plat::ShowMessageBox("second?", BoxKind::YesNo), BoxAnswer::No);
    EXPECT_EQ(plat::ShowMessageBox("third?", BoxKind::YesNo), BoxAnswer::Yes);
    EXPECT_EQ(plat::ShowMessageBox("fourth?", BoxKind::YesNo), BoxAnswer::No) << "the script is used up: No";
    EXPECT_EQ(host::BoxTexts(), (std::vector<std::string>{"first?", "note", "second?", "third?", "fourth?"}));

    char szShort[4];
    // The result is the full length of "first?", 6, although the 4-byte buffer has room for only
    // three characters and the terminator.
    EXPECT_EQ(VkTestBoxText(0, szShort, sizeof szShort), 6);
    EXPECT_STREQ(szShort, "fir");
    // Five boxes were shown, so index 5 is the first one past the end.
    EXPECT_EQ(VkTestBoxText(5, szShort, sizeof szShort), -1);

    VkTestPushBoxAnswer(1);
    VkTestReset();
    EXPECT_TRUE(host::BoxTexts().empty());
    EXPECT_EQ(plat::ShowMessageBox("after reset?", BoxKind::YesNo), BoxAnswer::No) << "the reset dropped the script";
}

TEST_F(TestHooksTest, ErrorTranslationRecordsTheDcbAndLeavesItAlone)
{
    DCB dcb{};
    dcb.DriverError = kErrNoChannel;
    dcb.GenericError = kGenericDriverError;
    dcb.ErrorDetail = 0;
    VkTranslateError(&dcb);
    dcb.DriverError = 0; // changed after the translation: the record keeps the earlier bytes
    EXPECT_EQ(+dcb.GenericError, kGenericDriverError);

    std::vector<host::Translation> vTranslations = host::Translations();
    ASSERT_EQ(vTranslations.size(), 1u);
    EXPECT_EQ(vTranslations[0].pDcb, &dcb);
    EXPECT_EQ(+vTranslations[0].atTranslation.DriverError, kErrNoChannel);
    EXPECT_EQ(+vTranslations[0].atTranslation.GenericError, kGenericDriverError);
    EXPECT_EQ(VkTestTranslation(1, nullptr), nullptr);
}

TEST_F(TestHooksTest, ErrorTranslationKeepsOnlyTheLatest)
{
    // Sized once and never grown, so the addresses the records keep stay valid for the
    // comparisons.
    std::vector<DCB> dcbs(1500);
    for (size_t i = 0; i < dcbs.size(); ++i) {
        dcbs[i].DriverError = static_cast<uint32_t>(i);
        VkTranslateError(&dcbs[i]);
    }
    std::vector<host::Translation> vTranslations = host::Translations();
    ASSERT_EQ(vTranslations.size(), 1024u);
    // Of 1500 translations the last 1024 remain, so the oldest record left is number 476.
    EXPECT_EQ(vTranslations.front().pDcb, &dcbs[1500 - 1024]);
    EXPECT_EQ(vTranslations.back().pDcb, &dcbs.back());
    EXPECT_EQ(+vTranslations.back().atTranslation.DriverError, 1499);
}

} // namespace

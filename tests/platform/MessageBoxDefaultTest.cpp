#include "platform/MessageBox.h"

#include <gtest/gtest.h>

namespace {

// This executable exports no hook: nobody can answer, so the text goes to standard error and the
// default button answers.
TEST(MessageBoxDefaultTest, WritesTheTextToStandardErrorAndAnswersNo)
{
    ::testing::internal::CaptureStderr();
    plat::BoxAnswer question = plat::ShowMessageBox("Table 'units.dbf' cannot be opened. Go on asking?", plat::BoxKind::YesNo);
    plat::BoxAnswer note = plat::ShowMessageBox("ADS : Error", plat::BoxKind::Ok);
    std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(question, plat::BoxAnswer::No);
    EXPECT_EQ(note, plat::BoxAnswer::Ok);
    EXPECT_EQ(strErr, "Table 'units.dbf' cannot be opened. Go on asking?\nADS : Error\n");
}

} // namespace

// BlockSize and DoReply through the driver's own headers: the words written, the answer's result
// fields, and BitWidth 0 answered with error 15 instead of a division by zero.
#include "driver/Boards.h"
#include "driver/Driver.h"

#include "host/TestHooks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Calls BlockSize directly on a DCB built on the stack and checks the three words it writes and
// the way it completes. The completion callback is a plain function and can capture nothing, so it
// leaves its findings in a global record that is reset for each width. The busy value starts at
// 0xFF, which cannot be mistaken for a cleared flag.
struct Answered {
    int nCalls = 0;
    uint8_t nBusyAtCall = 0xFF;
};
Answered g_answered;

void RecordAnswer(DCB* pDcb)
{
    ++g_answered.nCalls;
    // Read inside the callback, because the flag must already be clear when the host hears of the
    // answer.
    g_answered.nBusyAtCall = pDcb->BusyRef().load();
}

TEST(BlockSize, WritesTheWidthAndTwiceTheElementsPerBlock)
{
    struct WidthCase {
        int16_t nBitWidth;
        int16_t anWords[3];
        uint32_t dwError;
    };
    // The second and third words match 1920 divided by the width, cut towards zero: 1920 / 7 gives
    // 274, -7 gives -274, and 4000 gives 0 without being an error.
    const WidthCase kCases[] = {
        {16, {16, 120, 120}, 0},
        {1, {1, 1920, 1920}, 0},
        {7, {7, 274, 274}, 0},
        {-7, {-7, -274, -274}, 0},
        {4000, {4000, 0, 0}, 0},
        {0, {0x5555, 0x5555, 0x5555}, kErrNotSupported}, // left alone
    };
    for (const WidthCase& c : kCases) {
        VkTestReset();
        g_answered = {};
        uint8_t abData[8];
        std::memset(abData, 0x55, sizeof abData);
        DCB dcb{};
        dcb.Cmd = kCmdBlockSize;
        dcb.BitWidth = c.nBitWidth;
        dcb.Data = abData;
        dcb.GenericError = 0x1234;
        dcb.ErrorDetail = 0x5678;
        dcb.DoneCallback = RecordAnswer;
        // Marked busy as a submitted DCB would be, so the 0 seen in the callback proves that the
        // driver cleared it.
        dcb.BusyRef().store(1);
        BlockSize(&dcb);

        int16_t anWords[3];
        std::memcpy(anWords, abData, sizeof anWords);
        EXPECT_EQ(anWords[0], c.anWords[0]) << "BitWidth " << c.nBitWidth;
        EXPECT_EQ(anWords[1], c.anWords[1]) << "BitWidth " << c.nBitWidth;
        EXPECT_EQ(anWords[2], c.anWords[2]) << "BitWidth " << c.nBitWidth;
        EXPECT_EQ(+dcb.DriverError, c.dwError);
        EXPECT_EQ(+dcb.GenericError, c.dwError ? kGenericDriverError : 0);
        EXPECT_EQ(+dcb.ErrorDetail, 0);
        EXPECT_EQ(g_answered.nCalls, 1);
        EXPECT_EQ(g_answered.nBusyAtCall, 0);
        // Only an error goes through the host's translation.
        EXPECT_EQ(VkTestTranslationCount(), c.dwError ? 1 : 0);
    }
}

} // namespace

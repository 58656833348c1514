// The "TraceLevel" text as a level mask.
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LevelCase {
    const char* pszText;
    uint32_t dwMask;
};

TEST(TraceLevelFromText, ReadsTheTextsOperatorsWrite)
{
    const LevelCase kCases[] = {
        {"", 15},             // absent
        {"-1", 0x7FFFFFFF},   // every bit but the top one
        {"  -1", 0x7FFFFFFF}, // leading blanks are skipped
        {"-1+8", 0x7FFFFFFF}, // read as a number first, the rest ignored
        {"1+2+8", 11},
        {"1+4+++8", 13},      // empty pieces skipped
        {"2+x", 2},           // a piece that is no number counts 0
        {"0x10", 0},          // decimal only
        {"+", 0},
        {"12abc+3", 15},      // a piece counts up to its first non-digit
        {" 4+ 8", 12},
        {"-2+3", 1},
        {"0", 0},
        {"99999999999999999999", 0x7FFFFFFF}, // saturates at the largest int
        {"-99999999999999999999", 0x80000000},
        {"2147483647+1", 0x80000000},         // the sum wraps like the host's 32 bits
    };
    for (const LevelCase& c : kCases)
        EXPECT_EQ(TraceLevelFromText(c.pszText), c.dwMask) << "text \"" << c.pszText << "\"";
}

TEST(TraceLevelFromText, CutsTheTextAt259Characters)
{
    // 257 blanks, then "1+2": only "1+" fits the 259 characters the level's buffer holds.
    const std::string strText = std::string(257, ' ') + "1+2";
    EXPECT_EQ(TraceLevelFromText(strText.c_str()), 1u);
    const std::string strFits = std::string(256, ' ') + "1+2";
    EXPECT_EQ(TraceLevelFromText(strFits.c_str()), 3u);
}

TEST(TraceLevelFromText, NullIsTheEmptyText)
{
    EXPECT_EQ(TraceLevelFromText(nullptr), 15u);
}

} // namespace

// The settings ordinals of VKRegion on a real file: letter case, integers read like atoi, the 0
// that ordinal 66 writes back, and the text copy.
#include "hostif/VKRegion.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using hosttest::TempIni;

// Checks the settings functions of VKRegion on real files, from lookup and number parsing to
// writing a zero back and copying text with a limit. Each TempIni writes its text to a folder of
// its own and makes that file the current one; its destructor clears the path and removes the
// folder. The path is shared by the whole process, so a test keeps one TempIni alive at a time and
// makes its calls within that lifetime.
TEST(ProfileTest, SectionsAndKeysMatchWithoutRegardToCase)
{
    TempIni ini("; comment=1\n[ads]\n  tracelevel = 0x0F  \nPath=\"C:\\Data\\\"\n[Port1]\nDelay=5\n\n[ADS]\nDelay=7\n");
    EXPECT_STREQ(VkGetProfileString("ADS", "TRACELEVEL", "none"), "0x0F");
    EXPECT_STREQ(VkGetProfileString("Ads", "path", "none"), "C:\\Data\\") << "quotes are taken off";
    EXPECT_STREQ(VkGetProfileString("ADS", "Missing", "none"), "none");
    EXPECT_STREQ(VkGetProfileString("Nowhere", "TraceLevel", "none"), "none");
    EXPECT_STREQ(VkGetProfileString("ADS", "comment", "none"), "none") << "a comment line is no key";
    EXPECT_EQ(VkGetProfileInt("port1", "DELAY", 99), 5);
    EXPECT_EQ(VkGetProfileInt("ADS", "Delay", 99), 7) << "a section given twice is read as one";
}

TEST(ProfileTest, IntegersAreReadLikeAtoi)
{
    struct Case {
        const char* pszValue;
        int32_t nExpected;
    };
    // Reading stops at the first character that is no digit, so "0x10" gives 0 and "3.9" gives 3.
    // Values out of range are clamped, and a sign followed by a blank gives 0. A key that is
    // present but empty also gives 0, not the default of 1234.
    const Case kCases[] = {
        {"42", 42}, {"  -17", -17}, {"+8", 8}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"0x10", 0},
        {"3.9", 3}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"- 5", 0},
    };
    for (const Case& c : kCases) {
        TempIni ini(std::string("[ADS]\nValue=") + c.pszValue + "\n");
        EXPECT_EQ(VkGetProfileInt("ADS", "Value", 1234), c.nExpected) << '"' << c.pszValue << '"';
    }
    TempIni ini("[ADS]\n");
    EXPECT_EQ(VkGetProfileInt("ADS", "Value", 1234), 1234) << "an absent key yields the default";
}

TEST(ProfileTest, WithoutAFileEveryKeyIsAbsent)
{
    VkTestSetIniPath("");
    EXPECT_STREQ(VkGetProfileString("ADS", "TraceLevel", "dflt"), "dflt");
    EXPECT_EQ(VkGetProfileInt("ADS", "Delay", 20), 20);
    VkWriteProfileZero("ADS", "Delay", 0); // nowhere to write: nothing happens
}

TEST(ProfileTest, ZeroIsWrittenBackToTheFile)
{
    struct Case {
        const char* pszBefore;
        const char* pszAfter;
    };
    // An existing key keeps its spelling and everything up to the equals sign. A missing key goes
    // after the section's last entry, before the blank line, with the file's own line ends; a
    // missing section is added at the end, after a line break if the last line lacks one.
    const Case kCases[] = {
        {"[ADS]\nTraceLevel=0xFFFF\nDelay=20\n", "[ADS]\nTraceLevel=0\nDelay=20\n"},
        {"[Other]\ntracelevel=5\n[ads]\nTRACELEVEL = 7\n", "[Other]\ntracelevel=5\n[ads]\nTRACELEVEL =0\n"},
        {"[ADS]\r\nDelay=20\r\n\r\n[Port1]\r\nX=1\r\n", "[ADS]\r\nDelay=20\r\nTraceLevel=0\r\n\r\n[Port1]\r\nX=1\r\n"},
        {"[Port1]\nX=1", "[Port1]\nX=1\n[ADS]\nTraceLevel=0\n"},
        {"", "[ADS]\nTraceLevel=0\n"},
    };
    for (const Case& c : kCases) {
        TempIni ini(c.pszBefore);
        VkWriteProfileZero("ADS", "TraceLevel", 0);
        EXPECT_EQ(ini.Read(), c.pszAfter) << c.pszBefore;
        EXPECT_EQ(VkGetProfileInt("ADS", "TraceLevel", 99), 0) << c.pszBefore;
    }
}

TEST(ProfileTest, TextsReadOnSeveralThreadsStayTheirOwn)
{
    std::string strIni = "[ADS]\n";
    for (int i = 0; i < 8; ++i)
        strIni += "Key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    TempIni ini(strIni);
    std::vector<std::thread> vThreads;
    // Each thread counts in its own element, so the counters need no lock; a text buffer shared
    // between threads would show up here as another key's value.
    std::vector<int> vMismatches(8, 0);
    for (int i = 0; i < 8; ++i) {
        vThreads.emplace_back([i, &vMismatches] {
            std::string strKey = "Key" + std::to_string(i), strExpected = "value" + std::to_string(i);
            for (int n = 0; n < 200; ++n)
                if (VkGetProfileString("ADS", strKey.c_str(), "") != strExpected)
                    ++vMismatches[i];
        });
    }
    for (std::thread& t : vThreads)
        t.join();
    EXPECT_EQ(vMismatches, std::vector<int>(8, 0));
}

TEST(ProfileTest, CopyTextCutsAtTheLimit)
{
    char szDest[40];
    std::string strLong(50, 'x');
    // The limit counts characters without the terminator: 31 of the 50 are kept and the zero goes
    // to index 31, so the target needs 32 bytes.
    VkCopyText(szDest, strLong.c_str(), 31);
    EXPECT_EQ(std::string(szDest), std::string(31, 'x'));
    VkCopyText(szDest, "short", 31);
    EXPECT_STREQ(szDest, "short");
}

} // namespace

// The trace log's destinations, byte lines and size limit, and the operator reports, on real
// files and the host stand-in's settings and message boxes.
#include "trace/Trace.h"

#include "ads/Channel.h"
#include "hostif/HostServices.h"
#include "hostif/Settings.h"
#include "host/TestHooks.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The host's clock, moved by the tests; the size check of a full log looks at it.
std::atomic<uint32_t> g_dwClock{1};

// Code 4 returns the clock and code 5 the time elapsed since a given start; other codes return 0.
// With the clock at 100001 and a start of 1, code 5 gives 100000. The subtraction is unsigned, so
// it stays right when the clock wraps.
int32_t TestHostCallback(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    int32_t nResult = 0;
    if (nCode == 4) {
        nResult = static_cast<int32_t>(g_dwClock.load());
    } else if (nCode == 5) {
        // The first argument is not needed but has to be read, since variable arguments can only
        // be taken in order.
        va_arg(args, int32_t);
        nResult = static_cast<int32_t>(g_dwClock.load() - va_arg(args, uint32_t));
    }
    va_end(args);
    return nResult;
}

// Owns copies of text and bytes, so a test can compare them after the Trace call has returned.
struct HostLine {
    std::string strText;
    std::vector<uint8_t> abBytes;
};
// Global because the callback is a plain function without a context argument; SetUp empties it.
std::vector<HostLine> g_hostLines;

void RecordHostLine(const char* pszText, const uint8_t* pBytes, uint16_t wCount)
{
    // A null pointer gives an empty byte list, whatever the count says.
    g_hostLines.push_back({pszText, pBytes ? std::vector<uint8_t>(pBytes, pBytes + wCount) : std::vector<uint8_t>()});
}

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VkTestReset();
        g_hostLines.clear();
        SetHostCallback(TestHostCallback);
        g_dwClock += 100000; // whatever an earlier test left full is checked again
        m_pChannel.reset(new ADSCHANNEL());
        // The name selects the settings section [ADS.PLC1] and appears as the source of the
        // channel's lines.
        std::snprintf(m_pChannel->portName, sizeof m_pChannel->portName, "PLC1");
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the log is closed while
        // m_project still exists.
        CloseTraceFile();
        SetHostCallback(nullptr);
    }

    // Settings for the driver and the channel PLC1, read as start-up and the channel open do.
    void UseSettings(const std::string& strText)
    {
        // The settings have to be written before the readers run. A null channel stands for the
        // driver-wide settings, which are read before the channel's. Calling this again in a test
        // replaces the settings but leaves the log's earlier lines in place.
        m_project.WriteSettings(strText);
        ReadDriverSettings();
        ReadTraceSettings(nullptr);
        ReadTraceSettings(m_pChannel.get());
    }
    std::vector<std::string> LogLines() { return drvtest::ReadLines(m_project.LogPath()); }

    // Declared before the channel, so it is destroyed after it.
    drvtest::TempProject m_project{"trace"};
    std::unique_ptr<ADSCHANNEL> m_pChannel;
};

TEST_F(TraceLogTest, DriverWideLinesPassTheMaskAndTheFileFlag)
{
    UseSettings("[ADS]\nTraceToLogFile=1\n");
    // One matching bit is enough: 0x0200 alone is stopped by the default mask, while 0x0201 passes
    // through its lowest bit.
    Trace(nullptr, 0x0200, nullptr, 0, "scan detail");
    Trace(nullptr, 0x0201, nullptr, 0, "scan error");
    Trace(nullptr, 0x0008, nullptr, 0, "general %d", 8);
    const std::vector<std::string> vLines = LogLines();
    ASSERT_EQ(vLines.size(), 2u);
    EXPECT_EQ(drvtest::LineText(vLines[0]), "scan error");
    EXPECT_EQ(drvtest::LineText(vLines[1]), "general 8");

    UseSettings("[ADS]\nTraceToLogFile=0\n");
    Trace(nullptr, 0x0001, nullptr, 0, "not written");
    // Still the two lines from before: turning the flag off adds nothing and removes nothing.
    EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(TraceLogTest, LinesHaveTheTimeStampSourceAndByteLine)
{
    // -1 sets all mask bits for driver-wide lines, while 128 on the channel lets the frame lines
    // through.
    UseSettings("[ADS]\nTraceToLogFile=1\nTraceLevel=-1\n[ADS.PLC1]\nTraceToLogFile=1\nTraceLevel=128\n");
    const uint8_t abFrame[] = {0x00, 0x0a, 0xff, 0x10};
    Trace(nullptr, kTrcGeneral, nullptr, 0, "without a channel");
    Trace(m_pChannel.get(), kTrcFrames, abFrame, sizeof abFrame, "Frame %s", "sent");
    // A text from outside stays a text, whatever it holds.
    Trace(m_pChannel.get(), kTrcFrames, nullptr, 0, "%s", "100%s %n%d");

    const std::vector<std::string> vLines = LogLines();
    // Three calls make four lines, because the bytes of the frame take a line of their own.
    ASSERT_EQ(vLines.size(), 4u);
    EXPECT_TRUE(drvtest::HasTimeStamp(vLines[0])) << vLines[0];
    EXPECT_EQ(drvtest::LineSource(vLines[0]), "ADS");
    EXPECT_EQ(drvtest::LineText(vLines[0]), "without a channel");
    EXPECT_TRUE(drvtest::HasTimeStamp(vLines[1])) << vLines[1];
    EXPECT_EQ(drvtest::LineSource(vLines[1]), "PLC1");
    EXPECT_EQ(drvtest::LineText(vLines[1]), "Frame sent");
    // The byte line has no time stamp or source, just five tabs and two hex digits with a space
    // after each byte, the last included.
    EXPECT_EQ(vLines[2], "\t\t\t\t\t00 0a ff 10 ");
    EXPECT_EQ(drvtest::LineText(vLines[3]), "100%s %n%d");
}

TEST_F(TraceLogTest, ChannelSettingsOverrideTheDriverWideOnes)
{
    // Levels can be written as a sum: 1+8 is read as 9.
    UseSettings("[ADS]\nTraceLevel=1\n[ADS.PLC1]\nTraceLevel=1+8\nTraceToLogFile=1\nTraceFailedSymbols=2\n");
    EXPECT_EQ(m_pChannel->TraceLevel.load(), 9u);
    EXPECT_EQ(m_pChannel->TraceFailedSymbols.load(), 2);
    Trace(m_pChannel.get(), kTrcGeneral, nullptr, 0, "port line");
    // The level passes the driver-wide mask of 1, so only the missing file flag holds this line
    // back. The channel's own flag doesn't help a line without a channel.
    Trace(nullptr, kTrcError, nullptr, 0, "driver line"); // the driver-wide file flag is 0
    const std::vector<std::string> vLines = LogLines();
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(drvtest::LineText(vLines[0]), "port line");
}

TEST_F(TraceLogTest, HostCallbackFollowsTheTraceMode)
{
    struct ModeCase {
        uint8_t nMode;
        uint32_t dwChannelMask;
        uint32_t dwLevel;
        bool bPasses;
    };
    // Mode 0 passes levels 1, 2 and 4 and adds the channel's mask. Modes 1 and 2 ignore that mask:
    // with 0xFF, mode 1 still stops 0x1 and mode 2 still stops 0x4. In mode 2, 0x11 passes because
    // it contains 0x1. Mode 3 stops even 0x1 with a full mask.
    const ModeCase kCases[] = {
        {0, 0, 0x1, true}, {0, 0, 0x2, true}, {0, 0, 0x4, true}, {0, 0, 0x8, false},
        {0, 0x10, 0x10, true},
        {1, 0, 0x4, true}, {1, 0, 0x10, false}, {1, 0xFF, 0x1, false},
        {2, 0, 0x1, true}, {2, 0, 0x11, true}, {2, 0xFF, 0x4, false},
        {3, 0xFF, 0x1, false},
    };
    UseSettings("");
    m_pChannel->hostTraceCallback = RecordHostLine;
    for (const ModeCase& c : kCases) {
        g_hostLines.clear();
        m_pChannel->hostTraceMode = c.nMode;
        m_pChannel->TraceLevel = c.dwChannelMask;
        Trace(m_pChannel.get(), c.dwLevel, nullptr, 0, "line %u", c.dwLevel);
        EXPECT_EQ(g_hostLines.size(), c.bPasses ? 1u : 0u)
            << "mode " << int(c.nMode) << ", mask " << c.dwChannelMask << ", level " << c.dwLevel;
        // EXPECT_EQ does not end the test, so the list is checked again before its first line is
        // read.
        if (c.bPasses && !g_hostLines.empty()) {
            EXPECT_EQ(g_hostLines[0].strText, "line " + std::to_string(c.dwLevel));
        }
    }
}

TEST_F(TraceLogTest, TraceByteLimitCutsTheBytesOfEveryDestination)
{
    // nShown is the number of leading bytes the host callback must get; pszByteLine is the same
    // cut as the file shows it.
    struct LimitCase {
        const char* pszSettings;
        size_t nShown;
        const char* pszByteLine; // nullptr: none
    };
    const LimitCase kCases[] = {
        {"TraceByteLimit=4\n", 4, "\t\t\t\t\t01 02 03 04 "},
        {"TraceLimit=6\n", 6, "\t\t\t\t\t01 02 03 04 05 06 "}, // the default of TraceByteLimit
        {"TraceLimit=6\nTraceByteLimit=8\n", 8, "\t\t\t\t\t01 02 03 04 05 06 07 08 "},
        {"", 10, "\t\t\t\t\t01 02 03 04 05 06 07 08 09 0a "}, // 64 by default
        {"TraceByteLimit=-5\n", 0, nullptr},      // negative: no bytes, not a huge count
    };
    const uint8_t abBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const LimitCase& c : kCases) {
        // The limits stand in the driver-wide section while the line is traced on the channel, so
        // the case also shows that the channel takes them over when its own section has none.
        UseSettings(std::string("[ADS]\n") + c.pszSettings + "[ADS.PLC1]\nTraceToLogFile=1\nTraceLevel=4\n");
        // Each case starts without a log, so its lines can be counted from 0. On the first pass
        // there may be no file, which remove reports by returning false.
        std::filesystem::remove(m_project.LogPath());
        g_hostLines.clear();
        m_pChannel->hostTraceCallback = RecordHostLine;
        m_pChannel->hostTraceMode = 1;
        Trace(m_pChannel.get(), kTrcWrite, abBytes, sizeof abBytes, "write");
        CloseTraceFile();

        ASSERT_EQ(g_hostLines.size(), 1u) << c.pszSettings;
        EXPECT_EQ(g_hostLines[0].abBytes, std::vector<uint8_t>(abBytes, abBytes + c.nShown)) << c.pszSettings;
        const std::vector<std::string> vLines = LogLines();
        // With no bytes left the byte line is dropped altogether, not written empty.
        ASSERT_EQ(vLines.size(), c.pszByteLine ? 2u : 1u) << c.pszSettings;
        if (c.pszByteLine) {
            EXPECT_EQ(vLines[1], c.pszByteLine) << c.pszSettings;
        }
    }
}

TEST_F(TraceLogTest, FullLogIsCheckedOnceASecondAndReopenedWhenDeleted)
{
    UseSettings("[ADS]\nTraceToLogFile=1\nTraceFileLimit=1\n");
    const std::string strLong(990, 'x');
    // Writes until the file holds 1000000 bytes, the size at which a TraceFileLimit of 1 counts as
    // full. A line has at least 990 characters, so about 1010 lines are enough and 2000 ends the
    // loop if nothing reaches the disk. The clock stands still meanwhile.
    for (int nWritten = 0; !std::filesystem::exists(m_project.LogPath())
                           || std::filesystem::file_size(m_project.LogPath()) < 1000000; ++nWritten) {
        ASSERT_LT(nWritten, 2000) << "the log does not grow";
        Trace(nullptr, kTrcGeneral, nullptr, 0, "%s", strLong.c_str());
    }
    const auto nFullSize = std::filesystem::file_size(m_project.LogPath());
    // This refused line finds the log full, and the second is counted from the clock value it saw.
    Trace(nullptr, kTrcGeneral, nullptr, 0, "over the limit");
    EXPECT_EQ(std::filesystem::file_size(m_project.LogPath()), nFullSize);

    // The operator deletes the full log: within the second nothing looks at the disk.
    ASSERT_TRUE(std::filesystem::remove(m_project.LogPath()));
    // 999 after that check is still too early; the step of 1 further down makes it 1000, and the
    // log is created anew.
    g_dwClock += 999;
    Trace(nullptr, kTrcGeneral, nullptr, 0, "within the second");
    EXPECT_FALSE(std::filesystem::exists(m_project.LogPath()));
    g_dwClock += 1;
    Trace(nullptr, kTrcGeneral, nullptr, 0, "a new file");
    const std::vector<std::string> vLines = LogLines();
    // Lines refused in the meantime are lost, not kept for the new file.
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(drvtest::LineText(vLines[0]), "a new file");
}

TEST_F(TraceLogTest, FailedSymbolLinesHaveNoTimeStamp)
{
    UseSettings("");
    LogFailedSymbol(m_pChannel.get(), "Symbol '%s' not found", "MAIN.x");
    LogFailedSymbol(nullptr, "%s", "100%n");
    // Comparing whole lines rules out a time stamp: a line is the channel name, or ADS without a
    // channel, then a tab and the text. No trace setting has to be on for it.
    EXPECT_EQ(drvtest::ReadLines(m_project.FailedSymbolsPath()),
              (std::vector<std::string>{"PLC1\tSymbol 'MAIN.x' not found", "ADS\t100%n"}));
}

TEST_F(TraceLogTest, ReportErrorShowsABoxUnlessStartupErrorsAreIgnored)
{
    UseSettings("[ADS]\nTraceToLogFile=1\nTraceLevel=9\n");
    ReportError("More than %d %s boards defined", 1, "ADS");
    EXPECT_EQ(host::BoxTexts(), std::vector<std::string>{"More than 1 ADS boards defined"});

    // The mask is now 8 alone, so the report must reach the log under that level even though its
    // box is suppressed.
    UseSettings("[ADS]\nTraceToLogFile=1\nTraceLevel=8\nIgnoreStartupErrors=1\n");
    ReportError("%s Card: No Port configured", "ADS");
    // The one box is from the first report; the second added none.
    EXPECT_EQ(host::BoxTexts().size(), 1u);
    const std::vector<std::string> vLines = LogLines();
    ASSERT_EQ(vLines.size(), 2u);
    EXPECT_EQ(drvtest::LineText(vLines[0]), "More than 1 ADS boards defined");
    EXPECT_EQ(drvtest::LineText(vLines[1]), "ADS Card: No Port configured");
}

} // namespace

// Which host types hold a PLC type, as the driver's conversion decides it, and the browse pattern.
#include "symbols/SymbolTables.h"
#include "tools/iohost/Browse.h"
#include "tools/iohost/HostFit.h"

#include <gtest/gtest.h>

namespace {

using iohost::TagType;

// Each row gives a PLC type with its size in bytes, a host type and the kind of loss expected; a
// failing row names both types in its message.
TEST(HostFit, FollowsTheDriversConversion)
{
    struct Case {
        uint32_t dwAdsType, dwSize;
        TagType eHost;
        const char* pszKind; // "" when it holds
    };
    // Neighbouring rows mark the limits: a string of 256 holds and one of 257 is cut; an Int16
    // goes into a Real unharmed, while an Int32 is rounded. Signedness counts as well as width, so
    // an Int8 does not fit the Byte of the same size.
    const Case cases[] = {
        {kAdsTypeBit, 1, TagType::Digital, ""},
        {kAdsTypeInt16, 2, TagType::Int, ""},
        {kAdsTypeInt16, 2, TagType::Byte, "saturation"},
        {kAdsTypeInt8, 1, TagType::Byte, "saturation"},
        {kAdsTypeInt8, 1, TagType::Int, ""},
        {kAdsTypeUInt16, 2, TagType::Int, "saturation"},
        {kAdsTypeUInt16, 2, TagType::Long, ""},
        {kAdsTypeUInt32, 4, TagType::Long, "saturation"},
        {kAdsTypeUInt32, 4, TagType::String, ""},
        {kAdsTypeInt32, 4, TagType::Real, "rounding"},
        {kAdsTypeInt16, 2, TagType::Real, ""},
        {kAdsTypeReal32, 4, TagType::Real, ""},
        {kAdsTypeReal32, 4, TagType::Long, "saturation"},
        {kAdsTypeReal32, 4, TagType::String, "truncation"},
        {kAdsTypeString, 256, TagType::String, ""},
        {kAdsTypeString, 257, TagType::String, "truncation"},
        {kAdsTypeString, 11, TagType::Int, "truncation"},
        {kAdsTypeUInt8, 1, TagType::Digital, "saturation"},
    };
    for (const Case& c : cases) {
        iohost::HostFit fit = iohost::FitOf(c.dwAdsType, c.dwSize, c.eHost);
        // An empty kind stands for a fit without loss, so a terminator as its first character
        // means bHolds must be true.
        EXPECT_EQ(*c.pszKind == 0, fit.bHolds) << c.dwAdsType << " in " << iohost::TagTypeName(c.eHost);
        EXPECT_EQ(c.pszKind, fit.strKind) << c.dwAdsType << " in " << iohost::TagTypeName(c.eHost) << ": " << fit.strLoss;
    }
    EXPECT_EQ("saturates outside -32768..32767", iohost::FitOf(kAdsTypeUInt16, 2, TagType::Int).strLoss);
    EXPECT_EQ("saturates outside -2147483648..2147483647 and truncates the fractions",
              iohost::FitOf(kAdsTypeReal32, 4, TagType::Long).strLoss);
    EXPECT_FALSE(iohost::FitOf(5, 8, TagType::Real).bHolds); // a 64-bit type converts to nothing
}

TEST(GlobMatch, StarQuestionMarkAndLiteralBrackets)
{
    // Matching ignores case and covers the whole text: *a*b takes xaxxb but not xaxxbc. The *
    // crosses dots, and ? takes exactly one character. Brackets are plain characters; read as a
    // set, [1,*] would let MAIN.Grid1 through.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "MAIN.X", true},           {"main.*", "MAIN.Motor.Speed", true}, {"*.speed", "MAIN.Motor.Speed", true},
        {"MAIN.?", "MAIN.X", true},      {"MAIN.?", "MAIN.XY", false},         {"MAIN.Grid[1,*]", "MAIN.Grid[1,-1]", true},
        {"MAIN.Grid[1,*]", "MAIN.Grid1", false}, {"*a*b", "xaxxb", true},      {"*a*b", "xaxxbc", false},
        {"", "MAIN.X", false},
    };
    for (const auto& [pszPattern, pszText, bMatch] : cases)
        EXPECT_EQ(bMatch, iohost::GlobMatch(pszPattern, pszText)) << pszPattern << " ~ " << pszText;
}

} // namespace

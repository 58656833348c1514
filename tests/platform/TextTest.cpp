#include "platform/Files.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(TextTest, HostTextAndUtf8)
{
    struct Case {
        const char* pszHost;
        const char* pszUtf8;
    };
    const Case cases[] = {
        {"Gr\xFC\xDF" "e", "Gr\xC3\xBC\xC3\x9F" "e"},   // Grüße
        {"Dr\xFC" "ck", "Dr\xC3\xBC" "ck"},              // Drück
        {"\x80 \x9F \x8A", "\xE2\x82\xAC \xC5\xB8 \xC5\xA0"}, // € Ÿ Š: the bytes Latin-1 lacks
        {"\x81\x8D", "\xC2\x81\xC2\x8D"},                // undefined bytes keep their value
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::HostToUtf8(c.pszHost), c.pszUtf8) << c.pszUtf8;
        EXPECT_EQ(plat::Utf8ToHost(c.pszUtf8).value_or("(none)"), c.pszHost) << c.pszUtf8;
    }
    std::string all;
    for (int n = 1; n < 256; ++n) all += char(n);
    EXPECT_EQ(plat::Utf8ToHost(plat::HostToUtf8(all)).value_or(""), all) << "every byte converts back";
}

TEST(TextTest, Utf8ThatHasNoHostText)
{
    for (const char* psz : {"\xE4\xB8\xAD" /* 中 */, "\xF0\x9F\x98\x80" /* an emoji */, "Gr\xFC" /* Latin-1 */,
                            "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* a surrogate */, "\xC3" /* cut short */})
        EXPECT_FALSE(plat::Utf8ToHost(psz).has_value()) << testing::PrintToString(std::string(psz));
    EXPECT_EQ(plat::FileTextToHost("Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xFC\xDF" "e");
    EXPECT_EQ(plat::FileTextToHost("Gr\xFC\xDF" "e"), "Gr\xFC\xDF" "e") << "host text stays as it is";
}

// A folder with a non-ASCII name made through std::filesystem is the one the driver's narrow
// file calls find under the narrow path, and the narrow path converts back to it.
TEST(TextTest, NarrowPathsAreTheFileSystemsPaths)
{
    const fs::path folder = fs::temp_directory_path() / fs::path(u8"ads_text_Anlage S\u00fcd");
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "ADS.log") << "12345";
    const std::string strNarrow = plat::NarrowPath(folder);
    EXPECT_EQ(plat::FileSize((strNarrow + "/ADS.log").c_str()), 5);
    EXPECT_EQ(plat::PathFromNarrow(strNarrow), folder);
    EXPECT_TRUE(fs::is_directory(plat::PathFromNarrow(strNarrow)));
    fs::remove_all(folder);
}

} // namespace

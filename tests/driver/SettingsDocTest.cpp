// docs/CONFIGURATION.md against the driver: its table of keys holds exactly the rows of the
// driver's key table, with the same scope and number defaults, and every key the driver asks the
// host for (while it starts and opens a port) or names in a reader's call is one of them.
#include "hostif/HostAbi.h"
#include "hostif/SettingKeys.h"
#include "host/EngineTesting.h"
#include "tests/driver/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct DocRow {
    std::string strScope, strDefault;
};

// The rows "| `Key` | scope | default | ..." of the document's key table.
std::map<std::string, DocRow> DocumentedKeys()
{
    const std::string strText = drvtest::ReadFile(std::filesystem::path(ADS_SOURCE_DIR) / "docs" / "CONFIGURATION.md");
    std::map<std::string, DocRow> rows;
    static const std::regex kRow(R"(^\| `([^`]+)` \| ([a-z]+) \| ([^|]*) \|)");
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        std::smatch m;
        if (std::regex_search(strLine, m, kRow)) rows[m[1]] = {m[2], m[3]};
    }
    return rows;
}

const char* ScopeWord(SettingScope scope)
{
    switch (scope) {
    case SettingScope::DriverWide: return "driver";
    case SettingScope::PerPort: return "port";
    case SettingScope::Both: return "both";
    case SettingScope::Host: return "host";
    }
    return "";
}

TEST(SettingsDoc, TheTableHoldsEveryKeyWithItsScopeAndDefault)
{
    std::map<std::string, DocRow> documented = DocumentedKeys();
    ASSERT_FALSE(documented.empty());
    std::set<std::string> known;
    for (const SettingKey& key : KnownSettingKeys()) {
        known.insert(key.pszName);
        auto it = documented.find(key.pszName);
        if (it == documented.end()) {
            ADD_FAILURE() << key.pszName << " has no row in docs/CONFIGURATION.md";
            continue;
        }
        EXPECT_EQ(ScopeWord(key.scope), it->second.strScope) << key.pszName;
        if (key.kind == SettingKind::Number || key.kind == SettingKind::Flag || key.kind == SettingKind::TraceLevel) {
            EXPECT_EQ(0u, it->second.strDefault.rfind(std::to_string(key.nDefault), 0))
                << key.pszName << ": default " << key.nDefault << ", documented " << it->second.strDefault;
        }
    }
    for (const auto& [strName, row] : documented)
        EXPECT_TRUE(known.count(strName)) << strName << " is documented but the driver does not read it";
}

// Every literal key a reader is called with in the driver's folders (a key added in code is found
// here even before any test runs its path).
TEST(SettingsDoc, EveryKeyNamedInTheDriversReadersIsInTheTable)
{
    static const std::regex kCall(
        R"((?:GetChannelInt|GetChannelString|VkGetProfileInt|VkGetProfileString|ReadNumberSetting|ReadFlag|FindSettingText|VkWriteProfileZero)\([^,()]*,\s*"([A-Za-z][A-Za-z0-9]*)\")");
    static const std::regex kConstant(R"(k\w*Key\s*=\s*"([A-Za-z][A-Za-z0-9]*)\")");
    size_t nFound = 0;
    for (const char* pszFolder : {"ads", "driver", "hostif", "project", "requests", "stats", "symbols", "trace"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ADS_SOURCE_DIR) / pszFolder)) {
            if (entry.path().extension() != ".cpp") continue;
            const std::string strText = drvtest::ReadFile(entry.path());
            for (const std::regex* pRule : {&kCall, &kConstant})
                for (std::sregex_iterator it(strText.begin(), strText.end(), *pRule), end; it != end; ++it, ++nFound)
                    EXPECT_NE(FindSettingKey((*it)[1].str().c_str()), nullptr)
                        << (*it)[1] << " (" << entry.path().filename() << ") is not in the key table";
        }
    }
    EXPECT_GT(nFound, 20u) << "the scan finds the readers' calls";
}

// docs/ERRORS.md has a row for every driver error number, and no other.
TEST(ErrorsDoc, EveryDriverErrorNumberHasItsRow)
{
    const std::string strText = drvtest::ReadFile(std::filesystem::path(ADS_SOURCE_DIR) / "docs" / "ERRORS.md");
    static const std::regex kRow(R"(^\| ([0-9]+) \|)");
    std::set<uint32_t> documented;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);)
        if (std::smatch m; std::regex_search(strLine, m, kRow)) documented.insert(uint32_t(std::stoul(m[1])));
    const std::set<uint32_t> errors = {kErrNotSupported, kErrNoTimer,        kErrNoSlot,       kErrNoChannel,
                                       kErrWaitedTooLong, kErrInitUnit,      kErrConnectionLost, kErrBadSpecialType,
                                       kErrNoRouterAddress, kErrPlcData,     kErrUnitNotBound, kErrNoAdsAccess};
    EXPECT_EQ(documented, errors);
}

// The keys the driver really asks the host for, in its sections, while it starts and a port opens.
class SettingsAskedTest : public host::CEngineTest {
protected:
    drvtest::TempProject m_project{"doc"};
};

TEST_F(SettingsAskedTest, EveryKeyTheDriverAsksForIsInTheTable)
{
    VkTestOfferSections(0); // every key through the ordinals, where the host records it
    m_project.WriteSettings("[ADS]\nDriverType=TCP\nTraceToLogFile=1\nDatabaseOpenRetries=-1\nIgnoreStartupErrors=1\n",
                            "RUN=" + m_project.Folder().string() + "\n");
    ASSERT_TRUE(m_engine.LoadDriver("ADS")) << m_engine.LoadError();
    ASSERT_NE(m_engine.Startup(), nullptr);
    ASSERT_EQ(m_engine.InitBoards("IOSRV", {{"IOSRV", "B1", "ADS"}}, {{"IOSRV", "P1", "B1"}}).wGenericError, 0);
    m_engine.OpenPort("P1", 1); // not in the (empty) project: the open reads its settings and fails
    m_engine.UnloadDriver();
    VkTestOfferSections(1);
    std::istringstream in(host::KeysAsked());
    size_t nAsked = 0;
    for (std::string strLine; std::getline(in, strLine);) {
        const std::string strSection = strLine.substr(0, strLine.find('\t')), strKey = strLine.substr(strLine.find('\t') + 1);
        if (strSection != "ADS" && strSection != "ADS.P1" && strSection != "VKEDIT") continue;
        ++nAsked;
        EXPECT_NE(FindSettingKey(strKey.c_str()), nullptr) << "[" << strSection << "] " << strKey << " is not in the key table";
    }
    EXPECT_GT(nAsked, 20u);
}

} // namespace

// The settings readers over the host's profile services, and the start-up reading.
#include "hostif/Settings.h"

#include "hostif/SettingKeys.h"
#include "hostif/VKRegion.h"
#include "platform/Files.h"
#include "platform/Library.h"

#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// No lock guards this, so ReadDriverSettings must finish before other threads read it.
DriverSettings g_settings;

// The sections of a snapshot by upper-case name, each key with its value in the file's order.
struct CSettingsSnapshot::Sections {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> entries;
};

int32_t EffectiveWatchTime()
{
    constexpr int32_t kNoWatchTimeMs = 1000;
    // 0 and -5 both give 1000, while 1 stays 1; nWatchTime itself keeps the value as read.
    return g_settings.nWatchTime > 0 ? g_settings.nWatchTime : kNoWatchTimeMs;
}

namespace {

constexpr const char* kHostSection = "VKEDIT";
constexpr const char* kAbsent = "\x01"; // a default no setting's text can be

thread_local const CSettingsSnapshot::Sections* t_pSnapshot = nullptr;

std::string Upper(std::string strText)
{
    for (char& c : strText)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return strText;
}

using SectionsFn = const char* (*)(const char* pszSections);

// The host's section service: "[Section]" and "Key=Value" lines of the named sections.
SectionsFn HostSectionReader()
{
    static const SectionsFn pfn = reinterpret_cast<SectionsFn>(plat::FindHostFunction("VkGetProfileSections"));
    return pfn;
}

bool ReadSections(const std::vector<std::string>& vNames, CSettingsSnapshot::Sections& sections)
{
    const SectionsFn pfnRead = HostSectionReader();
    if (!pfnRead)
        return false;
    std::string strNames;
    for (const std::string& strName : vNames)
        strNames += strName + "\n";
    const char* pszText = pfnRead(strNames.c_str());
    if (!pszText)
        return false; // the host has the service but offers no sections now
    std::vector<std::pair<std::string, std::string>>* pCurrent = nullptr;
    for (const char* p = pszText; *p;) {
        const char* pszEnd = std::strchr(p, '\n');
        std::string strLine(p, pszEnd ? size_t(pszEnd - p) : std::strlen(p));
        p += strLine.size() + (pszEnd ? 1 : 0);
        if (!strLine.empty() && strLine.front() == '[' && strLine.back() == ']')
            pCurrent = &sections.entries[Upper(strLine.substr(1, strLine.size() - 2))];
        else if (size_t nEqual = strLine.find('='); pCurrent && nEqual != std::string::npos)
            pCurrent->emplace_back(strLine.substr(0, nEqual), strLine.substr(nEqual + 1));
    }
    return true;
}

const std::vector<std::pair<std::string, std::string>>* SnapshotSection(const char* pszSection)
{
    if (!t_pSnapshot)
        return nullptr;
    auto it = t_pSnapshot->entries.find(Upper(pszSection));
    return it == t_pSnapshot->entries.end() ? nullptr : &it->second;
}

// Like the host's integers: leading blanks, a sign, the digits up to the first other character.
int32_t IntegerOf(const std::string& strText)
{
    long long nValue = std::strtoll(strText.c_str(), nullptr, 10);
    return int32_t(nValue > INT32_MAX ? INT32_MAX : nValue < INT32_MIN ? INT32_MIN : nValue);
}

bool HasPortName(const ChannelProfile* pChannel)
{
    return pChannel && pChannel->portName[0] != 0;
}

std::string PortSection(const ChannelProfile* pChannel)
{
    // Port "PLC1" gives section "ADS.PLC1"; callers check HasPortName first, since pChannel is
    // dereferenced here.
    return std::string(kDriverName) + "." + pChannel->portName;
}

// The value of a key in a section the snapshot holds; null when the key is absent.
const std::string* SnapshotValue(const std::vector<std::pair<std::string, std::string>>& entries, const char* pszKey)
{
    const std::string strKey = Upper(pszKey);
    for (const auto& [strName, strValue] : entries)
        if (Upper(strName) == strKey)
            return &strValue;
    return nullptr;
}

// The text stays valid until this thread's next read (from a snapshot: while it lives). No
// thread_local object with a destructor here: it would keep the driver library from unloading.
const char* ProfileText(const char* pszSection, const char* pszKey, const char* pszDefault)
{
    if (const auto* pEntries = SnapshotSection(pszSection)) {
        const std::string* pValue = SnapshotValue(*pEntries, pszKey);
        return pValue ? pValue->c_str() : pszDefault ? pszDefault : "";
    }
    const char* pszText = VkGetProfileString(pszSection, pszKey, pszDefault ? pszDefault : "");
    return pszText ? pszText : "";
}

int32_t ProfileInt(const char* pszSection, const char* pszKey, int32_t nDefault)
{
    if (!SnapshotSection(pszSection))
        return VkGetProfileInt(pszSection, pszKey, nDefault);
    std::optional<std::string> strText = FindProfileText(pszSection, pszKey);
    return strText ? IntegerOf(*strText) : nDefault;
}

// Copies a host text into the channel's buffer, cut at 1023 characters. The text may be the
// buffer itself (the host handed the default back), hence the move.
void CopyToSettingText(ChannelProfile* pChannel, const char* pszText)
{
    // At most 1023 characters are taken, so the terminator lands at index 1023 at the latest, the
    // last byte of settingText.
    const size_t nLength = strnlen(pszText, kSettingTextMax);
    std::memmove(pChannel->settingText, pszText, nLength);
    pChannel->settingText[nLength] = 0;
}

std::string WithTrailingBackslash(std::string strPath)
{
    if (strPath.empty() || strPath.back() != '\\')
        strPath += '\\';
    return strPath;
}

} // namespace

const char* GetChannelString(ChannelProfile* pChannel, const char* pszKey, const char* pszDefault)
{
    // Without a port name the pointer comes straight from ProfileText, and no channel buffer is
    // touched.
    if (!HasPortName(pChannel))
        return ProfileText(kDriverName, pszKey, pszDefault);
    pChannel->settingText[0] = 0;
    CopyToSettingText(pChannel, ProfileText(kDriverName, pszKey, pszDefault));
    const std::string strSection = PortSection(pChannel);
    // The buffer now holds the driver-wide text and serves as the default, so a key missing from
    // the port's section keeps that text.
    CopyToSettingText(pChannel, ProfileText(strSection.c_str(), pszKey, pChannel->settingText));
    return pChannel->settingText;
}

int32_t GetChannelInt(ChannelProfile* pChannel, const char* pszKey, int32_t nDefault)
{
    const int32_t nValue = ProfileInt(kDriverName, pszKey, nDefault);
    if (!HasPortName(pChannel))
        return nValue;
    return ProfileInt(PortSection(pChannel).c_str(), pszKey, nValue);
}

CSettingsSnapshot::CSettingsSnapshot(const ChannelProfile* pChannel) : m_pPrevious(t_pSnapshot)
{
    std::vector<std::string> vNames = {kDriverName};
    if (HasPortName(pChannel))
        vNames.push_back(PortSection(pChannel));
    auto pSections = std::make_unique<Sections>();
    if (!ReadSections(vNames, *pSections))
        return;
    for (const std::string& strName : vNames)
        pSections->entries[Upper(strName)]; // a section the file lacks is known to be empty
    m_pSections = std::move(pSections);
    t_pSnapshot = m_pSections.get();
}

CSettingsSnapshot::~CSettingsSnapshot()
{
    t_pSnapshot = m_pPrevious;
}

std::optional<std::string> FindProfileText(const char* pszSection, const char* pszKey)
{
    if (const auto* pEntries = SnapshotSection(pszSection)) {
        const std::string* pValue = SnapshotValue(*pEntries, pszKey);
        return pValue ? std::optional<std::string>(*pValue) : std::nullopt;
    }
    const char* pszText = VkGetProfileString(pszSection, pszKey, kAbsent);
    if (!pszText || std::strcmp(pszText, kAbsent) == 0)
        return std::nullopt;
    return std::string(pszText);
}

bool ListProfileKeys(const std::string& strSection, std::vector<std::string>& vKeys)
{
    CSettingsSnapshot::Sections sections;
    const auto* pEntries = SnapshotSection(strSection.c_str());
    if (!pEntries) {
        if (!ReadSections({strSection}, sections))
            return false;
        pEntries = &sections.entries[Upper(strSection)];
    }
    for (const auto& entry : *pEntries)
        vKeys.push_back(entry.first);
    return true;
}

void ReadDriverSettings()
{
    g_settings.strTraceServerAddress = ProfileText(kDriverName, "TraceServerAddress", "");
    g_settings.bIgnoreStartupErrors = ReadNumberSetting(nullptr, "IgnoreStartupErrors") != 0;
    g_settings.bScanForDoubleTagNames = ReadNumberSetting(nullptr, "ScanForDoubleTagNames") != 0;

    std::string strData = ProfileText(kHostSection, "DATA", "");
    std::string strRun = ProfileText(kHostSection, "RUN", "");
    strRun = ProfileText(kDriverName, "AltRunPath", strRun.c_str());
    std::string strUser = ProfileText(kHostSection, "USER", "");
    strUser = ProfileText(kDriverName, "AltUserPath", strUser.c_str());
    g_settings.strData = WithTrailingBackslash(std::move(strData));
    g_settings.strRun = WithTrailingBackslash(std::move(strRun));
    g_settings.strUser = WithTrailingBackslash(std::move(strUser));

    // The log and cache folder; one that exists already or cannot be made is no error.
    plat::MakeFolder((g_settings.strData + kDriverName).c_str());

    g_settings.nDatabaseOpenRetries = ReadNumberSetting(nullptr, "DatabaseOpenRetries");
    g_settings.nDatabaseOpenDelay = ReadNumberSetting(nullptr, "DatabaseOpenDelay");
    g_settings.nWatchTime = ReadNumberSetting(nullptr, "WatchTime");
}

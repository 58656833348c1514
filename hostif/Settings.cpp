// The settings readers over the host's profile services, and the start-up reading.
#include "hostif/Settings.h"

#include "hostif/SettingKeys.h"
#include "hostif/VKRegion.h"
#include "platform/Files.h"

#include <cstdint>
#include <cstring>
#include <string>

DriverSettings g_settings;

int32_t EffectiveWatchTime()
{
    constexpr int32_t kNoWatchTimeMs = 1000;
    return g_settings.nWatchTime > 0 ? g_settings.nWatchTime : kNoWatchTimeMs;
}

namespace {

constexpr const char* kHostSection = "VKEDIT";

bool HasPortName(const ChannelProfile* pChannel)
{
    return pChannel && pChannel->portName[0] != 0;
}

std::string PortSection(const ChannelProfile* pChannel)
{
    return std::string(kDriverName) + "." + pChannel->portName;
}

const char* ProfileText(const char* pszSection, const char* pszKey, const char* pszDefault)
{
    const char* pszText = VkGetProfileString(pszSection, pszKey, pszDefault ? pszDefault : "");
    return pszText ? pszText : "";
}

// Copies a host text into the channel's buffer, cut at 1023 characters. The text may be the
// buffer itself (the host handed the default back), hence the move.
void CopyToSettingText(ChannelProfile* pChannel, const char* pszText)
{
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
    if (!HasPortName(pChannel))
        return ProfileText(kDriverName, pszKey, pszDefault);
    pChannel->settingText[0] = 0;
    CopyToSettingText(pChannel, ProfileText(kDriverName, pszKey, pszDefault));
    const std::string strSection = PortSection(pChannel);
    CopyToSettingText(pChannel, ProfileText(strSection.c_str(), pszKey, pChannel->settingText));
    return pChannel->settingText;
}

int32_t GetChannelInt(ChannelProfile* pChannel, const char* pszKey, int32_t nDefault)
{
    const int32_t nValue = VkGetProfileInt(kDriverName, pszKey, nDefault);
    if (!HasPortName(pChannel))
        return nValue;
    return VkGetProfileInt(PortSection(pChannel).c_str(), pszKey, nValue);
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

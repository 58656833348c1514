// The settings readers over the host's profile services, and the start-up reading.
#include "driver/Settings.h"

#include "ads/Channel.h"
#include "driver/VKRegion.h"
#include "platform/Files.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// Reads the driver's settings through the host's profile calls and keeps the driver-wide ones in
// one shared record. ReadDriverSettings fills that record, and EffectiveWatchTime turns its watch
// time into a usable one. Per-port lookups go through GetChannelString and GetChannelInt, which
// ask the driver's own section first and pass the result as the default for the port's section, so
// a port entry wins over a driver entry. Trace level texts are turned into a bit mask by
// TraceLevelFromText.
DriverSettings g_settings;

// A stored watch time of zero or below yields 1000 ms, so callers get a positive interval: 45000
// stays 45000, 0 and -5 become 1000.
int32_t EffectiveWatchTime()
{
    constexpr int32_t kNoWatchTimeMs = 1000;
    return g_settings.nWatchTime > 0 ? g_settings.nWatchTime : kNoWatchTimeMs;
}

namespace {

constexpr const char* kHostSection = "VKEDIT";
constexpr int kTraceLevelTextMax = 259; // the level text's buffer holds 260 bytes

bool HasPortName(const ADSCHANNEL* pChannel)
{
    return pChannel && pChannel->portName[0] != 0;
}

std::string PortSection(const ADSCHANNEL* pChannel)
{
    return std::string(kDriverName) + "." + pChannel->portName;
}

// Maps null to an empty text on the way in and out, so callers may build a std::string from the
// result without a check.
const char* ProfileText(const char* pszSection, const char* pszKey, const char* pszDefault)
{
    const char* pszText = VkGetProfileString(pszSection, pszKey, pszDefault ? pszDefault : "");
    return pszText ? pszText : "";
}

// Copies a host text into the channel's buffer, cut at 1023 characters. The text may be the
// buffer itself (the host handed the default back), hence the move.
void CopyToSettingText(ADSCHANNEL* pChannel, const char* pszText)
{
    const size_t nLength = strnlen(pszText, kSettingTextMax);
    std::memmove(pChannel->settingText, pszText, nLength);
    pChannel->settingText[nLength] = 0;
}

// An empty path becomes a lone backslash.
std::string WithTrailingBackslash(std::string strPath)
{
    if (strPath.empty() || strPath.back() != '\\')
        strPath += '\\';
    return strPath;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as the C library's atoi reads it (blanks, a sign, digits), saturated at the
// range of an int so that no text can overflow it.
int32_t ReadDecimal(const char* pszText, const char* pszEnd)
{
    while (pszText < pszEnd && IsBlank(*pszText))
        ++pszText;
    bool bNegative = false;
    if (pszText < pszEnd && (*pszText == '-' || *pszText == '+'))
        bNegative = *pszText++ == '-';
    // The value is held at one above INT32_MAX, which still fits once negated: "-99999999999"
    // gives -2147483648, while the same digits without a sign are cut to 2147483647.
    constexpr int64_t kMax = INT32_MAX;
    int64_t nValue = 0;
    for (; pszText < pszEnd && *pszText >= '0' && *pszText <= '9'; ++pszText)
        nValue = std::min(nValue * 10 + (*pszText - '0'), kMax + 1);
    return static_cast<int32_t>(bNegative ? -nValue : std::min(nValue, kMax));
}

} // namespace

// With a named port the result lies in the channel's settingText and lasts until the next call for
// that channel overwrites it. pszDefault must not point into that buffer, which is emptied before
// the default is used.
const char* GetChannelString(ADSCHANNEL* pChannel, const char* pszKey, const char* pszDefault)
{
    if (!HasPortName(pChannel))
        return ProfileText(kDriverName, pszKey, pszDefault);
    pChannel->settingText[0] = 0;
    CopyToSettingText(pChannel, ProfileText(kDriverName, pszKey, pszDefault));
    const std::string strSection = PortSection(pChannel);
    CopyToSettingText(pChannel, ProfileText(strSection.c_str(), pszKey, pChannel->settingText));
    return pChannel->settingText;
}

int32_t GetChannelInt(ADSCHANNEL* pChannel, const char* pszKey, int32_t nDefault)
{
    const int32_t nValue = VkGetProfileInt(kDriverName, pszKey, nDefault);
    if (!HasPortName(pChannel))
        return nValue;
    return VkGetProfileInt(PortSection(pChannel).c_str(), pszKey, nValue);
}

// Sums the decimal pieces between plus signs: "1+4" gives 5. The pieces are added, not or-ed, so a
// repeated "2+2" gives 4. An empty or null text selects the four default flags.
uint32_t TraceLevelFromText(const char* pszText)
{
    char szLevel[kTraceLevelTextMax + 1];
    const size_t nLength = strnlen(pszText ? pszText : "", kTraceLevelTextMax);
    std::memcpy(szLevel, pszText ? pszText : "", nLength);
    szLevel[nLength] = 0;
    const char* pszEnd = szLevel + nLength;

    if (nLength == 0)
        return kTrcError | kTrcRead | kTrcWrite | kTrcGeneral;
    // Reading stops at the first non-digit, so "-1+4" also lands here and turns on all 31 low
    // bits.
    if (ReadDecimal(szLevel, pszEnd) == -1)
        return 0x7FFFFFFF;
    uint32_t dwMask = 0;
    for (const char* pszPiece = szLevel; pszPiece < pszEnd;) {
        const char* pszPlus = static_cast<const char*>(std::memchr(pszPiece, '+', pszEnd - pszPiece));
        const char* pszPieceEnd = pszPlus ? pszPlus : pszEnd;
        dwMask += static_cast<uint32_t>(ReadDecimal(pszPiece, pszPieceEnd));
        // After the last piece this steps one past the terminator, which ends the loop; the
        // buffer's 260th byte keeps that pointer within bounds even for a 259-character text.
        pszPiece = pszPieceEnd + 1;
    }
    return dwMask;
}

void ReadDriverSettings()
{
    g_settings.strTraceServerAddress = ProfileText(kDriverName, "TraceServerAddress", "");
    ReadTraceSettings(nullptr);
    g_settings.bIgnoreStartupErrors = VkGetProfileInt(kDriverName, "IgnoreStartupErrors", 0) != 0;
    g_settings.bScanForDoubleTagNames = VkGetProfileInt(kDriverName, "ScanForDoubleTagNames", 0) != 0;

    std::string strData = ProfileText(kHostSection, "DATA", "");
    std::string strRun = ProfileText(kHostSection, "RUN", "");
    // The host's own RUN path serves as the default, so it stays in force unless AltRunPath is
    // set; USER works the same way below.
    strRun = ProfileText(kDriverName, "AltRunPath", strRun.c_str());
    std::string strUser = ProfileText(kHostSection, "USER", "");
    strUser = ProfileText(kDriverName, "AltUserPath", strUser.c_str());
    // Backslashes are added after the alternatives are resolved, so these get one too, and a file
    // or folder name can be appended directly.
    g_settings.strData = WithTrailingBackslash(std::move(strData));
    g_settings.strRun = WithTrailingBackslash(std::move(strRun));
    g_settings.strUser = WithTrailingBackslash(std::move(strUser));

    // The log and cache folder; one that exists already or cannot be made is no error.
    plat::MakeFolder((g_settings.strData + kDriverName).c_str());

    g_settings.nDatabaseOpenRetries = VkGetProfileInt(kDriverName, "DatabaseOpenRetries", 9);
    g_settings.nDatabaseOpenDelay = VkGetProfileInt(kDriverName, "DatabaseOpenDelay", 100);
    // Stored as read, even if zero or negative; EffectiveWatchTime applies the fallback.
    g_settings.nWatchTime = VkGetProfileInt(kDriverName, "WatchTime", 45000);
}

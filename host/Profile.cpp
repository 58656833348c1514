// Ordinals 61, 62, 63 and 66: the settings of the file the engine names, and the text copy.
// The file is read at every call, so a test may rewrite it at any time; one lock keeps a write of
// ordinal 66 whole against the reads of other threads.
#include "hostif/VKRegion.h"
#include "host/Export.h"
#include "host/IniFile.h"
#include "host/TestHooks.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

std::mutex s_mutex; // the path, the file and the host's own settings
std::string s_strIniPath;
std::map<std::pair<std::string, std::string>, std::string> s_hostSettings; // upper-case section, key
std::map<std::pair<std::string, std::string>, std::string> s_asked; // upper-case section, key -> the key as asked
bool s_bOfferSections = true;

std::string Upper(const char* psz)
{
    std::string s = psz ? psz : "";
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The file's text; nullopt when there is no file to read. Called under s_mutex.
std::optional<std::string> ReadIniText()
{
    if (s_strIniPath.empty())
        return std::nullopt;
    FILE* f = fopen(s_strIniPath.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string strText;
    char abBuffer[4096];
    for (size_t n; (n = fread(abBuffer, 1, sizeof abBuffer, f)) > 0;)
        strText.append(abBuffer, n);
    fclose(f);
    return strText;
}

// Replaces the file by a new one in one step, so no reader sees half of it. Called under s_mutex.
bool WriteIniText(const std::string& strText)
{
    std::string strTemp = s_strIniPath + ".new";
    FILE* f = fopen(strTemp.c_str(), "wb");
    if (!f)
        return false;
    bool bWritten = fwrite(strText.data(), 1, strText.size(), f) == strText.size();
    bWritten = fclose(f) == 0 && bWritten;
    if (bWritten && plat::RenameFile(strTemp.c_str(), s_strIniPath.c_str()))
        return true;
    remove(strTemp.c_str());
    return false;
}

std::optional<std::string> FindSetting(const char* pszSection, const char* pszKey)
{
    std::lock_guard lock(s_mutex);
    s_asked.emplace(std::pair{Upper(pszSection), Upper(pszKey)}, pszKey ? pszKey : "");
    auto it = s_hostSettings.find({Upper(pszSection), Upper(pszKey)});
    if (it != s_hostSettings.end())
        return it->second;
    std::optional<std::string> strText = ReadIniText();
    return strText ? host::FindIniValue(*strText, pszSection, pszKey) : std::nullopt;
}

} // namespace

extern "C" {

VK_TEST_EXPORT void VkTestSetIniPath(const char* pszPath)
{
    std::lock_guard lock(s_mutex);
    s_strIniPath = pszPath ? pszPath : "";
}

VK_TEST_EXPORT void VkTestSetSetting(const char* pszSection, const char* pszKey, const char* pszValue)
{
    std::lock_guard lock(s_mutex);
    if (pszValue)
        s_hostSettings[{Upper(pszSection), Upper(pszKey)}] = pszValue;
    else
        s_hostSettings.erase({Upper(pszSection), Upper(pszKey)});
}

// The keys and values of the named sections (names separated by newlines) as "[Section]" and
// "Key=Value" lines, from one read of the file, the host's own settings over the file's: a host
// service the driver looks up by name, to read a port's settings at once and to name keys it does
// not know. The text stays valid until this thread's next call.
VK_TEST_EXPORT const char* VkGetProfileSections(const char* pszSections)
{
    thread_local std::string t_strText;
    std::lock_guard lock(s_mutex);
    if (!s_bOfferSections)
        return nullptr;
    const std::string strFile = ReadIniText().value_or(std::string());
    t_strText.clear();
    std::string strNames = pszSections ? pszSections : "";
    for (size_t nAt = 0; nAt <= strNames.size();) {
        size_t nEnd = std::min(strNames.find('\n', nAt), strNames.size());
        const std::string strSection = strNames.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (strSection.empty()) continue;
        std::vector<std::pair<std::string, std::string>> vEntries = host::ReadIniSection(strFile, strSection.c_str());
        const std::string strUpper = Upper(strSection.c_str());
        for (auto& [strKey, strValue] : vEntries)
            if (auto it = s_hostSettings.find({strUpper, Upper(strKey.c_str())}); it != s_hostSettings.end()) strValue = it->second;
        for (const auto& setting : s_hostSettings) {
            const std::string& strKey = setting.first.second;
            if (setting.first.first == strUpper && std::none_of(vEntries.begin(), vEntries.end(),
                                                                [&](const auto& e) { return Upper(e.first.c_str()) == strKey; }))
                vEntries.emplace_back(strKey, setting.second);
        }
        t_strText += "[" + strSection + "]\n";
        for (const auto& [strKey, strValue] : vEntries) t_strText += strKey + "=" + strValue + "\n";
    }
    return t_strText.c_str();
}

VK_TEST_EXPORT void VkTestOfferSections(int bOffer)
{
    std::lock_guard lock(s_mutex);
    s_bOfferSections = bOffer != 0;
}

VK_TEST_EXPORT int VkTestKeysAsked(char* pszBuffer, int nBufferSize)
{
    std::lock_guard lock(s_mutex);
    std::string strList;
    for (const auto& [key, strAsked] : s_asked)
        strList += key.first + "\t" + strAsked + "\n";
    if (pszBuffer && nBufferSize > 0) {
        size_t n = std::min(strList.size(), size_t(nBufferSize - 1));
        memcpy(pszBuffer, strList.data(), n);
        pszBuffer[n] = 0;
    }
    return int(strList.size());
}

// The text stays valid until this thread's next call; the driver copies it at once.
const char* VkGetProfileString(const char* pszSection, const char* pszKey, const char* pszDefault)
{
    thread_local std::string t_strValue;
    std::optional<std::string> strValue = FindSetting(pszSection, pszKey);
    if (!strValue)
        return pszDefault ? pszDefault : "";
    t_strValue = std::move(*strValue);
    return t_strValue.c_str();
}

int32_t VkGetProfileInt(const char* pszSection, const char* pszKey, int32_t nDefault)
{
    std::optional<std::string> strValue = FindSetting(pszSection, pszKey);
    return strValue ? host::ReadIntLikeAtoi(strValue->c_str()) : nDefault;
}

// Copies at most nMax characters and a terminating zero (the destination holds nMax + 1).
void VkCopyText(char* pszDest, const char* pszSource, int32_t nMax)
{
    if (!pszDest || nMax < 0)
        return;
    size_t nLength = pszSource ? strnlen(pszSource, static_cast<size_t>(nMax)) : 0;
    memcpy(pszDest, pszSource ? pszSource : "", nLength);
    pszDest[nLength] = '\0';
}

// Stores the value (the driver passes 0) under the key; a file that is not there is made.
void VkWriteProfileZero(const char* pszSection, const char* pszKey, int32_t nZero)
{
    std::lock_guard lock(s_mutex);
    if (s_strIniPath.empty() || !pszSection || !pszKey)
        return;
    std::string strText = ReadIniText().value_or(std::string());
    if (!WriteIniText(host::SetIniValue(strText, pszSection, pszKey, std::to_string(nZero))))
        fprintf(stderr, "VKRegion: cannot write %s\n", s_strIniPath.c_str());
}

} // extern "C"

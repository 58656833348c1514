// What the host library VKRegion offers a test on top of the driver's ordinals: the settings file
// it reads, the operator message boxes it answers, and the DCBs its error translation saw.
// The functions are plain C exports of VKRegion (a test binary links VKRegion like the driver
// does), so that no C++ object crosses the library boundary; the inline wrappers at the end build
// C++ values on the caller's side. All functions are thread-safe.
#pragma once

#include "hostif/HostAbi.h"

#include <string>
#include <vector>

extern "C" {

// The settings file of ordinals 61, 62 and 66 (the host's Varnek.INI), a native path. It is read
// at every call, so a test may rewrite it at any time. Empty or never set: every key is absent
// and ordinal 66 writes nothing.
void VkTestSetIniPath(const char* pszPath);

// A setting the host gives on top of its file (a section and key, letter case ignored), read
// before the file; a null value takes it back. For a host that needs the driver to act in a
// certain way for one run (iohost keeps the driver's symbol cache file while it browses).
void VkTestSetSetting(const char* pszSection, const char* pszKey, const char* pszValue);

// The keys and values of the named sections (names separated by newlines), as "[Section]" and
// "Key=Value" lines from one read of the file: a host service the driver looks up by name, so that
// it reads a port's settings with one parse and can name keys it does not know.
const char* VkGetProfileSections(const char* pszSections);
// Whether VkGetProfileSections answers (on by default); off, it answers null, as a host without
// the service, so that the driver asks for each key through the ordinals.
void VkTestOfferSections(int bOffer);
// Every section and key asked through ordinals 61 and 62 since the library loaded, one
// "SECTION<tab>Key" line each (the section in upper case). Copies what fits (always
// zero-terminated); returns the full length.
int VkTestKeysAsked(char* pszBuffer, int nBufferSize);

// Operator message boxes. Every box's text is recorded in order (and written to standard error). A Yes/No box takes the next
// scripted answer (nonzero Yes, 0 No) and, when none is left, No, the default button; an OK box
// takes no answer from the script.
void VkTestPushBoxAnswer(int nYes);
int VkTestBoxCount(void);
// Copies box nIndex's text (truncated, always zero-terminated); returns its full length, or -1
// when there is no such box.
int VkTestBoxText(int nIndex, char* pszBuffer, int nBufferSize);

// The error translation (ordinal 13) records each DCB it is handed and leaves every field as it
// is; it keeps the latest 1024. nIndex counts the kept translations in order, the oldest first; *pSnapshot receives the DCB's bytes as they were at
// the translation. Returns the DCB's address, nullptr when there is no such translation.
int VkTestTranslationCount(void);
const DCB* VkTestTranslation(int nIndex, DCB* pSnapshot);

// Forgets the recorded boxes and translations and the scripted answers; the settings path stays.
void VkTestReset(void);

// The message box hook the platform layer looks up in the process (platform/MessageBox.h).
int VkMessageBoxHook(const char* pszText, int nYesNo);

} // extern "C"

namespace host {

inline std::string KeysAsked()
{
    std::string strList(static_cast<size_t>(VkTestKeysAsked(nullptr, 0)), '\0');
    VkTestKeysAsked(strList.data(), int(strList.size()) + 1);
    return strList;
}

inline std::vector<std::string> BoxTexts()
{
    std::vector<std::string> vTexts;
    for (int i = 0, n = VkTestBoxCount(); i < n; ++i) {
        int nLength = VkTestBoxText(i, nullptr, 0);
        std::string strText(nLength < 0 ? 0 : nLength, '\0');
        VkTestBoxText(i, strText.data(), nLength + 1);
        vTexts.push_back(strText);
    }
    return vTexts;
}

struct Translation {
    const DCB* pDcb; // the DCB translated
    DCB atTranslation; // its bytes then
};

inline std::vector<Translation> Translations()
{
    std::vector<Translation> vTranslations;
    for (int i = 0, n = VkTestTranslationCount(); i < n; ++i) {
        Translation t{};
        t.pDcb = VkTestTranslation(i, &t.atTranslation);
        vTranslations.push_back(t);
    }
    return vTranslations;
}

} // namespace host

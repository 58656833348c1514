// The driver's settings: the host's Varnek.INI through VKRegion, section "ADS" with a per-port
// override section "ADS.<port>", and the project folders of section VKEDIT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr const char* kDriverName = "ADS";
constexpr int kSettingTextMax = 1023;

// What the settings readers need of a channel (the channel record begins with it): the port's
// name, which names its own section, and the buffer a text setting is read into.
struct ChannelProfile {
    char portName[256];
    char settingText[1024];       // the per-port text setting reader's buffer
};

// Driver-wide settings, read once at start-up before any port opens.
struct DriverSettings {
    std::string strTraceServerAddress;
    int32_t bIgnoreStartupErrors = 0;
    int32_t bScanForDoubleTagNames = 0;
    std::string strData; // each path ends in a backslash
    std::string strRun;
    std::string strUser;
    int32_t nDatabaseOpenRetries = 9;
    int32_t nDatabaseOpenDelay = 100;
    int32_t nWatchTime = 45000;
};
extern DriverSettings g_settings;

// WatchTime as every user counts it (the connection thread's lost state, the request timer's
// expiry): a value not above 0 stands for 1000 ms.
int32_t EffectiveWatchTime();

// Section "ADS", then the port's own section with that text as default. With a channel the
// result lives in the channel's text buffer (cut at 1023 characters) until its next text read.
const char* GetChannelString(ChannelProfile* pChannel, const char* pszKey, const char* pszDefault);
int32_t GetChannelInt(ChannelProfile* pChannel, const char* pszKey, int32_t nDefault);

// While it lives, this thread's reads of the channel's settings (its own section and "ADS") come
// from one read of both sections through the host's section service, where the host offers one
// (else each key is asked of the host as before): the open of a port reads its settings so.
class CSettingsSnapshot {
public:
    explicit CSettingsSnapshot(const ChannelProfile* pChannel);
    ~CSettingsSnapshot();
    CSettingsSnapshot(const CSettingsSnapshot&) = delete;
    CSettingsSnapshot& operator=(const CSettingsSnapshot&) = delete;
    struct Sections;
private:
    std::unique_ptr<Sections> m_pSections;
    const Sections* m_pPrevious;
};

// What the readers share: the text of a key in a section as the host holds it (from the thread's
// snapshot when it holds that section), nullopt when the key is absent; and the keys of a section,
// false when the host lists none.
std::optional<std::string> FindProfileText(const char* pszSection, const char* pszKey);
bool ListProfileKeys(const std::string& strSection, std::vector<std::string>& vKeys);

// The start-up reading of the driver-wide keys and folders; creates the log folder. The trace
// keys are the trace log's own (ReadTraceSettings).
void ReadDriverSettings();

// The driver's settings: the host's Varnek.INI through VKRegion, section "ADS" with a per-port
// override section "ADS.<port>", and the project folders of section VKEDIT.
#pragma once

#include <cstdint>
#include <string>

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

// The start-up reading of the driver-wide keys and folders; creates the log folder. The trace
// keys are the trace log's own (ReadTraceSettings).
void ReadDriverSettings();

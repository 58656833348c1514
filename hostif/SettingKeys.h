// Every key the driver reads, with its section, default and range, and the checks a port's
// settings get when it opens. The readers take their rules from this table, so a bad value is
// replaced the same way wherever it is read; docs/CONFIGURATION.md documents the same rows (a test
// compares them). The checks only return texts: the caller traces them (this folder has no trace).
#pragma once

#include "hostif/Settings.h"

#include <cstdint>
#include <string>
#include <vector>

enum class SettingScope {
    DriverWide, // section "ADS" only
    PerPort,    // section "ADS.<port>" over section "ADS"
    Both,       // driver-wide from "ADS" at start-up, and per port at open
    Host,       // the host's own section VKEDIT
};

enum class SettingKind { Flag, Number, Text, TraceLevel, AmsAddress, Path, RouterAddress };

struct SettingKey {
    const char* pszName; // "AMS<netid>" stands for every key named AMS and a Net Id
    SettingScope scope;
    SettingKind kind;
    int32_t nDefault;         // numbers and flags
    int32_t nMin = INT32_MIN; // a number below is replaced by nBelow
    int32_t nMax = INT32_MAX; // a number above is replaced by nMax
    int32_t nBelow = INT32_MIN;
    bool bNegativeIsDefault = false; // a negative number takes the default (before nMin)
};

const std::vector<SettingKey>& KnownSettingKeys();
// The row of a key (letter case ignored; AMS followed by a digit is the router row), or null.
const SettingKey* FindSettingKey(const char* pszName);

// A setting's text and where it was found; bFound false when no section holds the key.
struct SettingText {
    bool bFound = false;
    std::string strText;
    std::string strSection; // "ADS" or "ADS.<port>"
};
// The port's section first, then "ADS" (with a channel that has a port name), as the readers look.
SettingText FindSettingText(ChannelProfile* pChannel, const char* pszKey);

// The value of a number or flag key under the table's rules: absent or not a number gives the
// default; out of range gives the replacement. strRemark says what was wrong ("" when nothing).
struct CheckedNumber {
    int32_t nValue = 0;
    std::string strRemark;
};
CheckedNumber CheckNumberSetting(const SettingKey& key, const SettingText& text);
// The value only, for the readers: per port with a channel, section "ADS" without one.
int32_t ReadNumberSetting(ChannelProfile* pChannel, const char* pszKey);

// A TraceLevel text the level rule reads as the operator meant it: empty, or decimal numbers
// joined by "+" (blanks around them allowed).
bool IsTraceLevelText(const char* pszText);

// An AMS address "a.b.c.d.e.f" or "a.b.c.d.e.f:port", each byte 0 to 255, the port 1 to 65535.
struct AmsAddressText {
    uint8_t abNetId[6] = {};
    bool bHasPort = false;
    uint16_t wPort = 0;
};
bool ParseAmsAddressText(const char* pszText, AmsAddressText& address);

// Every remark on the settings a port opens with: numbers that are none or out of range, a
// malformed TraceLevel or LocalAmsAddress (strLocalDefault: the address then used), driver-wide
// keys in the port's section, and keys of "ADS" or "ADS.<port>" the driver does not know ("unknown
// setting DriverTyp in [ADS]"). Unknown keys are named only where the host lists a section's keys.
std::vector<std::string> CheckChannelSettings(ChannelProfile* pChannel, const std::string& strLocalDefault);

// Which transport the port uses and why: "direct TCP/IP (DriverType=TCP in [ADS.PLC1])".
std::string DescribeTransportChoice(ChannelProfile* pChannel);

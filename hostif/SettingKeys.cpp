// The table of the driver's keys and the checks of a port's settings at open.
#include "hostif/SettingKeys.h"


#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

using S = SettingScope;
using K = SettingKind;

constexpr int32_t kDefaultTraceMask = 15;
constexpr const char* kNoLocalAddress = "0.0.0.0.1.1:65534";

// The rows: name, scope, kind, default, then the range where one applies. A key added to the
// driver gets its row here and in docs/CONFIGURATION.md.
const std::vector<SettingKey> kKeys = {
    {"TraceServerAddress", S::DriverWide, K::Text, 0},
    {"TraceLevel", S::Both, K::TraceLevel, kDefaultTraceMask},
    {"TraceToLogFile", S::Both, K::Flag, 0},
    {"TraceFailedSymbols", S::PerPort, K::Number, 0},
    {"TraceFileLimit", S::DriverWide, K::Number, 100, 0, INT32_MAX, 100},
    {"TraceLimit", S::DriverWide, K::Number, 64, 0, INT32_MAX, 0},
    {"TraceByteLimit", S::DriverWide, K::Number, 64, 0, INT32_MAX, 0},
    {"IgnoreStartupErrors", S::DriverWide, K::Flag, 0},
    {"ScanForDoubleTagNames", S::DriverWide, K::Flag, 0},
    {"DATA", S::Host, K::Path, 0},
    {"RUN", S::Host, K::Path, 0},
    {"USER", S::Host, K::Path, 0},
    {"AltRunPath", S::DriverWide, K::Path, 0},
    {"AltUserPath", S::DriverWide, K::Path, 0},
    {"DatabaseOpenRetries", S::DriverWide, K::Number, 9},
    {"DatabaseOpenDelay", S::DriverWide, K::Number, 100, 0, INT32_MAX, 100},
    {"WatchTime", S::DriverWide, K::Number, 45000, 1, INT32_MAX, 1000},
    {"DriverType", S::Both, K::Text, 0},
    {"StoreAdsSymbolTable", S::PerPort, K::Flag, 0},
    {"UseSymbolTableFileIfExisting", S::PerPort, K::Flag, 0},
    {"StoreSymbolTableFile", S::PerPort, K::Flag, 0},
    {"UseAMSAddressAsDefaultIP", S::PerPort, K::Flag, 0},
    {"AllowIPAddressInCommentField", S::PerPort, K::Flag, 0},
    {"TimeOut", S::PerPort, K::Number, 10000, 10, 60000, 10, true},
    {"Delay", S::PerPort, K::Number, 20, 0, 60000, 0, true},
    {"SymbolVersionCheckIdleInterval", S::PerPort, K::Number, 10000, 10, INT32_MAX, 10},
    {"SymbolVersionCheckBusyInterval", S::PerPort, K::Number, 1000, 10, INT32_MAX, 10},
    {"MaxReadsPerRequest", S::PerPort, K::Number, 30, 1, INT32_MAX, 1},
    {"VerifySymbolVersion", S::PerPort, K::Flag, 0},
    {"SumWrites", S::PerPort, K::Flag, 0},
    // A PLC takes at most 500 sub-commands in one sum command.
    {"MaxWritesPerRequest", S::PerPort, K::Number, 500, 1, 500, 1},
    {"LocalAmsAddress", S::PerPort, K::AmsAddress, 0},
    {"LocalNetworkAddress", S::PerPort, K::Text, 0},
    {"MaxArraySize", S::PerPort, K::Number, 128, 0, INT32_MAX, 0, true},
    {"AMS<netid>", S::PerPort, K::RouterAddress, 0},
    {"DumpKernel", S::DriverWide, K::Number, 0},
    // Keys of changes being made at the same time land here (program-change guard, sum writes).
};

bool EqualNoCase(const char* pszA, const char* pszB)
{
    for (; *pszA && *pszB; ++pszA, ++pszB)
        if (std::toupper(static_cast<unsigned char>(*pszA)) != std::toupper(static_cast<unsigned char>(*pszB)))
            return false;
    return *pszA == *pszB;
}

bool IsRouterKey(const char* pszName)
{
    return std::toupper(static_cast<unsigned char>(pszName[0])) == 'A' &&
           std::toupper(static_cast<unsigned char>(pszName[1])) == 'M' &&
           std::toupper(static_cast<unsigned char>(pszName[2])) == 'S' &&
           std::isdigit(static_cast<unsigned char>(pszName[3]));
}

const char* SkipBlanks(const char* psz)
{
    while (*psz == ' ' || *psz == '\t')
        ++psz;
    return psz;
}

// A decimal number filling [psz, pszEnd) but for blanks around it; nValue held at 32 bits.
bool ReadWholeNumber(const char* psz, const char* pszEnd, int64_t& nValue)
{
    psz = SkipBlanks(psz);
    while (pszEnd > psz && (pszEnd[-1] == ' ' || pszEnd[-1] == '\t'))
        --pszEnd;
    bool bNegative = psz < pszEnd && *psz == '-';
    if (psz < pszEnd && (*psz == '-' || *psz == '+'))
        ++psz;
    if (psz == pszEnd)
        return false;
    nValue = 0;
    for (; psz < pszEnd; ++psz) {
        if (!std::isdigit(static_cast<unsigned char>(*psz)))
            return false;
        if (nValue <= int64_t(INT32_MAX) + 1)
            nValue = nValue * 10 + (*psz - '0');
    }
    nValue = bNegative ? -nValue : nValue;
    return true;
}

std::string PortSection(const ChannelProfile* pChannel)
{
    return std::string(kDriverName) + "." + pChannel->portName;
}

bool HasPortName(const ChannelProfile* pChannel)
{
    return pChannel && pChannel->portName[0] != 0;
}

std::string Where(const SettingText& text)
{
    return "in [" + text.strSection + "]";
}

std::string Assignment(const char* pszKey, const SettingText& text)
{
    return std::string(pszKey) + "=" + text.strText + " " + Where(text);
}

void CheckKeysOfSection(const std::string& strSection, bool bPortSection, std::vector<std::string>& vRemarks)
{
    std::vector<std::string> vKeys;
    if (!ListProfileKeys(strSection, vKeys))
        return;
    for (const std::string& strKey : vKeys) {
        const SettingKey* pKey = FindSettingKey(strKey.c_str());
        if (!pKey || pKey->scope == S::Host)
            vRemarks.push_back("unknown setting " + strKey + " in [" + strSection + "]");
        else if (bPortSection && pKey->scope == S::DriverWide)
            vRemarks.push_back(strKey + " in [" + strSection + "] has no effect: the driver reads it from [ADS] only");
    }
}

std::string CheckValue(ChannelProfile* pChannel, const SettingKey& key, const std::string& strLocalDefault)
{
    ChannelProfile* pReader = key.scope == S::DriverWide ? nullptr : pChannel;
    SettingText text = FindSettingText(pReader, key.pszName);
    if (!text.bFound)
        return {};
    switch (key.kind) {
    case K::Flag:
    case K::Number:
        return CheckNumberSetting(key, text).strRemark;
    case K::TraceLevel:
        if (IsTraceLevelText(text.strText.c_str()))
            return {};
        return Assignment(key.pszName, text) + " is not a level (numbers joined by +); the driver uses 15";
    case K::AmsAddress: {
        AmsAddressText address;
        if (ParseAmsAddressText(text.strText.c_str(), address))
            return {};
        return Assignment(key.pszName, text) + " is not an AMS address a.b.c.d.e.f[:port]; the driver uses " +
               (strLocalDefault.empty() ? kNoLocalAddress : strLocalDefault.c_str());
    }
    default:
        return {};
    }
}

} // namespace

const std::vector<SettingKey>& KnownSettingKeys()
{
    return kKeys;
}

const SettingKey* FindSettingKey(const char* pszName)
{
    if (IsRouterKey(pszName))
        pszName = "AMS<netid>";
    for (const SettingKey& key : kKeys)
        if (EqualNoCase(key.pszName, pszName))
            return &key;
    return nullptr;
}

SettingText FindSettingText(ChannelProfile* pChannel, const char* pszKey)
{
    SettingText text;
    std::vector<std::string> vSections;
    if (HasPortName(pChannel))
        vSections.push_back(PortSection(pChannel));
    vSections.push_back(kDriverName);
    for (const std::string& strSection : vSections) {
        if (std::optional<std::string> strText = FindProfileText(strSection.c_str(), pszKey)) {
            text.bFound = true;
            text.strText = strText->substr(0, kSettingTextMax);
            text.strSection = strSection;
            break;
        }
    }
    return text;
}

CheckedNumber CheckNumberSetting(const SettingKey& key, const SettingText& text)
{
    CheckedNumber checked{key.nDefault, {}};
    if (!text.bFound)
        return checked;
    int64_t nRead = 0;
    const char* pszText = text.strText.c_str();
    if (!ReadWholeNumber(pszText, pszText + text.strText.size(), nRead)) {
        checked.strRemark = Assignment(key.pszName, text) + " is not a number; the driver uses " +
                            std::to_string(key.nDefault);
        return checked;
    }
    const int64_t nValue = nRead;
    if (key.bNegativeIsDefault && nValue < 0)
        checked.nValue = key.nDefault;
    else if (nValue < key.nMin)
        checked.nValue = key.nBelow;
    else if (nValue > key.nMax)
        checked.nValue = key.nMax;
    else
        checked.nValue = int32_t(nValue);
    if (checked.nValue != nValue) {
        std::string strRange = key.nMax == INT32_MAX ? "at least " + std::to_string(key.nMin)
                                                     : std::to_string(key.nMin) + " to " + std::to_string(key.nMax);
        checked.strRemark = Assignment(key.pszName, text) + " is out of range (" + strRange + "); the driver uses " +
                            std::to_string(checked.nValue);
    }
    return checked;
}

int32_t ReadNumberSetting(ChannelProfile* pChannel, const char* pszKey)
{
    const SettingKey* pKey = FindSettingKey(pszKey);
    if (!pKey)
        return 0;
    ChannelProfile* pReader = pKey->scope == S::DriverWide ? nullptr : pChannel;
    return CheckNumberSetting(*pKey, FindSettingText(pReader, pszKey)).nValue;
}

bool IsTraceLevelText(const char* pszText)
{
    const char* psz = pszText ? pszText : "";
    const char* pszEnd = psz + strnlen(psz, kSettingTextMax);
    for (const char* pszPiece = psz; pszPiece < pszEnd;) {
        const char* pszPlus = static_cast<const char*>(std::memchr(pszPiece, '+', size_t(pszEnd - pszPiece)));
        const char* pszPieceEnd = pszPlus ? pszPlus : pszEnd;
        int64_t nValue = 0;
        if (SkipBlanks(pszPiece) < pszPieceEnd && !ReadWholeNumber(pszPiece, pszPieceEnd, nValue))
            return false;
        pszPiece = pszPieceEnd + 1;
    }
    return true;
}

bool ParseAmsAddressText(const char* pszText, AmsAddressText& address)
{
    int an[7];
    int nEnd = 0;
    const char* psz = SkipBlanks(pszText ? pszText : "");
    int nScanned = std::sscanf(psz, "%d.%d.%d.%d.%d.%d%n", &an[0], &an[1], &an[2], &an[3], &an[4], &an[5], &nEnd);
    if (nScanned != 6 || nEnd == 0)
        return false;
    for (int n = 0; n < 6; ++n) {
        if (an[n] < 0 || an[n] > 255)
            return false;
        address.abNetId[n] = uint8_t(an[n]);
    }
    psz = SkipBlanks(psz + nEnd);
    address.bHasPort = *psz == ':';
    if (address.bHasPort) {
        int nPortEnd = 0;
        if (std::sscanf(psz + 1, "%d%n", &an[6], &nPortEnd) != 1 || an[6] < 1 || an[6] > 65535)
            return false;
        address.wPort = uint16_t(an[6]);
        psz = SkipBlanks(psz + 1 + nPortEnd);
    }
    return *psz == 0;
}

std::vector<std::string> CheckChannelSettings(ChannelProfile* pChannel, const std::string& strLocalDefault)
{
    std::vector<std::string> vRemarks;
    for (const SettingKey& key : kKeys)
        if (key.scope != S::Host)
            if (std::string strRemark = CheckValue(pChannel, key, strLocalDefault); !strRemark.empty())
                vRemarks.push_back(std::move(strRemark));
    CheckKeysOfSection(kDriverName, false, vRemarks);
    if (HasPortName(pChannel))
        CheckKeysOfSection(PortSection(pChannel), true, vRemarks);
    return vRemarks;
}

std::string DescribeTransportChoice(ChannelProfile* pChannel)
{
    SettingText text = FindSettingText(pChannel, "DriverType");
    const bool bTcp = text.bFound && EqualNoCase(text.strText.c_str(), "TCP");
    std::string strWhy;
    if (!text.bFound)
        strWhy = "DriverType is set neither in [ADS] nor in [" +
                 (HasPortName(pChannel) ? PortSection(pChannel) : std::string("ADS.<port>")) + "]";
    else
        strWhy = Assignment("DriverType", text) + (bTcp ? "" : "; only TCP selects direct TCP/IP");
    return std::string(bTcp ? "direct TCP/IP" : "the vendor library (TcAdsDll)") + " (" + strWhy + ")";
}

/*
 * Puts what the driver traced for a port into a clause a person can read. RouterDescription names
 * the router from the port's options and the INI settings; ConnectionCause searches the traced
 * lines for fixed phrases and hands a code it finds to ConnectError or LibraryError for the
 * wording. The phrases, and the offsets to the numbers behind them, must match the driver's trace
 * text to the letter: a line worded differently is passed over as if it said nothing.
 */
#include "tools/iohost/ConnectionCause.h"

#include "hostif/VKRegion.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace iohost {
namespace {

std::string Upper(std::string s)
{
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The Winsock codes the driver traces for a failed connect (the POSIX layer maps errno to them).
std::string ConnectError(int nError)
{
    switch (nError) {
    case 10061: return "the connection was refused (nothing listens at that address and port)";
    case 10065: return "there is no route to that host";
    case 10051: return "that network cannot be reached";
    case 10060: return "no answer to the connect (timed out)";
    case 10053: return "the connection was aborted (bad router setup?)";
    default: return "the connect failed with socket error " + std::to_string(nError);
    }
}

// The results the ADS library gives for a request it could not carry to the PLC.
std::string LibraryError(unsigned nCode)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%x", nCode);
    std::string strText = std::string("the ADS library failed the request with ") + sz;
    switch (nCode) {
    case 0x6: return strText + " (target port not found: no router, or no route to the PLC runtime; the stand-in TCADSDLL "
                               "takes its router from TCADSDLL_ROUTER=host:port)";
    case 0x7: return strText + " (target machine not found: no route to the PLC's AMS Net Id)";
    case 0x745: return strText + " (no answer within TimeOut)";
    case 0x748: return strText + " (the library's port is not open)";
    default: return strText;
    }
}

bool Has(const std::string& strLine, const char* pszText)
{
    return strLine.find(pszText) != std::string::npos;
}

} // namespace

std::string RouterDescription(const PortRow& port)
{
    // Upper case first, because find and sscanf below match letters exactly; options written
    // "ams5.1.2.3.1.1" are recognised too.
    std::string strOptions = Upper(port.strOptions);
    size_t nAms = strOptions.find("AMS");
    int an[6];
    if (nAms == std::string::npos ||
        std::sscanf(strOptions.c_str() + nAms, "AMS%d.%d.%d.%d.%d.%d", &an[0], &an[1], &an[2], &an[3], &an[4], &an[5]) != 6)
        return "the AMS router of port " + port.strName;
    // The key is rebuilt from the six numbers instead of copied, so "AMS5.01.2.3.1.1" looks up
    // AMS5.1.2.3.1.1. The mask keeps each part within 0..255.
    char szKey[64];
    std::snprintf(szKey, sizeof szKey, "AMS%d.%d.%d.%d.%d.%d", an[0] & 0xFF, an[1] & 0xFF, an[2] & 0xFF, an[3] & 0xFF,
                  an[4] & 0xFF, an[5] & 0xFF);
    std::string strAddress = VkGetProfileString("ADS", szKey, "");
    // The value from [ADS] is the default of this second lookup, so the port's own section wins
    // and the general one fills in.
    strAddress = VkGetProfileString(("ADS." + port.strName).c_str(), szKey, strAddress.c_str());
    std::string strText = std::string("the AMS router of ") + szKey;
    return strAddress.empty() ? strText : strText + " at " + strAddress;
}

std::string ConnectionCause(const std::vector<std::string>& traceLines)
{
    // Backwards, so that the last line with a cause decides when several failures were traced.
    for (auto it = traceLines.rbegin(); it != traceLines.rend(); ++it) {
        const std::string& strLine = *it;
        if (Has(strLine, "Failed to connect 'WSAECONNABORTED'")) return ConnectError(10053);
        if (Has(strLine, "Failed to connect 'WSAETIMEDOUT'")) return ConnectError(10060);
        // 29 is the length of the phrase, so atoi starts at the digits behind it: 10061 there
        // becomes "the connection was refused".
        if (size_t n = strLine.find("Failed to connect, WSAError: "); n != std::string::npos)
            return ConnectError(std::atoi(strLine.c_str() + n + 29));
        if (Has(strLine, "Failed to Resolve address")) return "its address cannot be resolved (" + strLine + ")";
        if (Has(strLine, "Timed out waiting for")) return "connected, but no answer came within TimeOut";
        // 44 skips the phrase including its "0x"; the rest is read as hex, so "745" becomes 0x745,
        // no answer within TimeOut.
        if (size_t n = strLine.find("the ADS library failed the call (ErrCode: 0x"); n != std::string::npos)
            return LibraryError(unsigned(std::strtoul(strLine.c_str() + n + 44, nullptr, 16)));
    }
    // Without a cause of the connection, the ADS code a request was answered with.
    for (auto it = traceLines.rbegin(); it != traceLines.rend(); ++it)
        if (size_t n = it->find("ADS error 0x"), nFrom = it->find(") from "); n != std::string::npos && nFrom > n)
            return "the PLC answered " + it->substr(n, nFrom + 1 - n);
    return std::string();
}

} // namespace iohost

// The settings the driver parses, over arbitrary text: the host stand-in's INI reader, and the
// driver's start-up and port open over that INI (LocalAmsAddress, the router's host:port, the
// Net Id in the port's options and the router address in its comment, TraceLevel texts, the
// numbers of every key). Input: the port's options line, its comment line, then the INI text
// that follows the fixture's fixed lines. Besides running clean under the sanitizers: a value the
// reader sets is the value it then finds, and the port's open is answered once, whatever the text.
#include "fuzz/driver/DriverFixture.h"

#include "hostif/Settings.h"
#include "host/IniFile.h"
#include "project/ConfigModel.h"
#include "trace/Trace.h"

#include <string>

namespace {

const char* const kKeys[] = {"LocalAmsAddress", "TraceLevel", "DriverType", "TimeOut", "Delay", "AMS5.1.2.3.1.1",
                             "MaxReadsPerRequest", "MaxArraySize"};

std::string NextLine(const std::string& strText, size_t& nAt)
{
    if (nAt >= strText.size()) return {};
    size_t nEnd = std::min(strText.find('\n', nAt), strText.size());
    std::string strLine = strText.substr(nAt, nEnd - nAt);
    nAt = nEnd + 1;
    return strLine;
}

void CheckIniReader(const std::string& strText)
{
    for (const char* pszKey : kKeys) {
        std::optional<std::string> value = host::FindIniValue(strText, "ADS", pszKey);
        if (value) host::ReadIntLikeAtoi(value->c_str());
        std::string strChanged = host::SetIniValue(strText, "ADS", pszKey, "12");
        fuzzdriver::Require(host::FindIniValue(strChanged, "ADS", pszKey) == std::optional<std::string>("12"),
                            "a value set is the value found");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    size_t nAt = 0;
    const std::string strOptions = NextLine(strInput, nAt), strComment = NextLine(strInput, nAt);
    const std::string strIni = nAt < strInput.size() ? strInput.substr(nAt) : std::string();
    CheckIniReader(strIni);

    fuzzdriver::WriteSettings(strIni);
    if (fuzzdriver::StartDriver()) {
        auto it = PortsByName.find("PORT1");
        if (it != PortsByName.end()) {
            it->second->m_strOptions = strOptions;
            it->second->m_strComment = strComment;
        }
        for (const char* pszKey : kKeys) {
            TraceLevelFromText(GetChannelString(nullptr, pszKey, ""));
            GetChannelInt(nullptr, pszKey, 0);
        }
        int16_t nChannel = fuzzdriver::OpenPort();
        if (nChannel >= 0) fuzzdriver::ClosePort(nChannel);
    }
    fuzzdriver::StopDriver();
    return 0;
}

#include "tools/iohost/PlcTables.h"

#include "hostif/VKRegion.h"
#include "platform/Files.h"
#include "platform/Time.h"
#include "symbols/SymbolUpload.h"
#include "tools/iohost/Values.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace iohost {
namespace {

constexpr int kCacheFileWaitMs = 5000;

struct FileCloser {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};

// The driver's cache file of a runtime: "<DATA>\ADS\<net id>_<AMS port>.adr", the Net Id read
// from the port's special options as the driver reads it ("AMS" and six numbers).
bool CacheFilePath(const CSession& session, const DeviceRow& device, std::string& strPath, std::string& strError)
{
    const PortRow* pPort = session.Project().FindPort(device.strPort);
    std::string strOptions = pPort ? pPort->strOptions : "";
    // Both the search and the sscanf pattern match a capital "AMS" only, so this makes the
    // option's letter case irrelevant.
    for (char& c : strOptions) c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t nAms = strOptions.find("AMS");
    int an[6];
    // The npos test must come first, since the sscanf argument adds nAms to the pointer. Fewer
    // than six numbers are refused as well.
    if (nAms == std::string::npos ||
        std::sscanf(strOptions.c_str() + nAms, "AMS%d.%d.%d.%d.%d.%d", &an[0], &an[1], &an[2], &an[3], &an[4], &an[5]) != 6) {
        strError = "port " + device.strPort + " names no AMS Net Id in its special options (OPTIONS of ports.dbf)";
        return false;
    }
    char sz[64];
    // The masks keep each part within 255 and the port within 65535, so the longest name has 33
    // characters and fits the buffer.
    std::snprintf(sz, sizeof sz, "%d.%d.%d.%d.%d.%d_%d.adr", an[0] & 0xFF, an[1] & 0xFF, an[2] & 0xFF, an[3] & 0xFF,
                  an[4] & 0xFF, an[5] & 0xFF, AmsPortOf(device) & 0xFFFF);
    std::string strData = session.DataFolder();
    if (!strData.empty() && strData.back() != '\\' && strData.back() != '/') strData += '\\';
    strPath = strData + "ADS\\" + sz;
    return true;
}

// Copies the bytes because the offsets used, 9 and 17, are not aligned for a 32-bit read. The
// caller must make sure that four bytes exist at nAt.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t nAt)
{
    uint32_t dw;
    std::memcpy(&dw, bytes.data() + nAt, 4);
    return dw;
}

// The file as the driver writes it: version 1, the symbol version byte, the upload information
// and the two tables, nothing more or less.
bool ReadCacheFile(const std::string& strPath, PlcTables& tables, std::string& strError)
{
    std::unique_ptr<FILE, FileCloser> f(plat::OpenFile(strPath.c_str(), "rb"));
    if (!f) {
        strError = "the driver did not store the symbol tables in " + strPath;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t ab[65536];
    for (size_t n; (n = std::fread(ab, 1, sizeof ab, f.get())) > 0;) bytes.insert(bytes.end(), ab, ab + n);
    if (bytes.size() < kCacheFileHeadSize || Word(bytes, 0) != 1 ||
        uint64_t(kCacheFileHeadSize) + Word(bytes, 9) + Word(bytes, 17) != bytes.size()) {
        strError = strPath + " is not a symbol cache file of the driver";
        return false;
    }
    auto itSymbols = bytes.begin() + kCacheFileHeadSize;
    auto itTypes = itSymbols + Word(bytes, 9);
    tables.symbols.assign(itSymbols, itTypes);
    tables.dataTypes.assign(itTypes, bytes.end());
    int bAccepted = 0;
    tables.index = std::make_unique<CAdsParseSymbols>(tables.symbols.data(), uint32_t(tables.symbols.size()),
                                                      tables.dataTypes.data(), uint32_t(tables.dataTypes.size()), bAccepted);
    if (!bAccepted) {
        strError = strPath + " holds symbol tables the driver's index does not accept";
        return false;
    }
    return true;
}

} // namespace

// The general value serves as the default of the port's lookup: with 256 under [ADS] and nothing
// under [ADS.P1], port P1 gets 256, and with neither entry nDefault remains.
int32_t ChannelSetting(const std::string& strPort, const char* pszKey, int32_t nDefault)
{
    int32_t nValue = VkGetProfileInt("ADS", pszKey, nDefault);
    return VkGetProfileInt(("ADS." + strPort).c_str(), pszKey, nValue);
}

const PlcTables* CPlcTables::Load(const DeviceRow& device, std::string& strError)
{
    std::string strPath;
    if (!CacheFilePath(m_session, device, strPath, strError)) return nullptr;
    auto it = m_loaded.find(strPath);
    if (it != m_loaded.end()) return it->second.get();
    // What is read afterwards is this run's upload; a device already online had its tables
    // stored by the driver at each upload since.
    if (!m_session.IsDeviceInitialised(device)) plat::RemoveFile(strPath.c_str());
    uint32_t dwError = m_session.InitDevice(device);
    if (dwError != 0) {
        strError = "I/O device " + device.strName + " (AMS port " + std::to_string(AmsPortOf(device)) + " on port " +
                   device.strPort + ") did not come online: " +
                   (dwError == kNoAnswer ? std::string("no answer in time") : "error " + std::to_string(dwError) + ": " + DriverErrorText(dwError));
        return nullptr;
    }
    // The driver writes the file once the device's queued reads are answered, just after it
    // came online.
    for (int nWaited = 0; plat::FileSize(strPath.c_str()) < 0 && nWaited < kCacheFileWaitMs; nWaited += 10)
        plat::SleepMs(10);
    auto tables = std::make_unique<PlcTables>();
    if (!ReadCacheFile(strPath, *tables, strError)) {
        strError += m_session.LogHint();
        return nullptr;
    }
    tables->dwMaxArraySize = uint32_t(ChannelSetting(device.strPort, "MaxArraySize", kDriverMaxArraySize));
    return m_loaded.emplace(strPath, std::move(tables)).first->second.get();
}

} // namespace iohost

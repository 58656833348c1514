// The symbol tables of a PLC runtime as the driver uploaded them. iohost has the driver keep them
// in its symbol cache file (the host gives StoreSymbolTableFile=1 for the run), removes that file
// before the device is initialised and reads it once the device is online (the driver rewrites it
// at each upload, after a program change too), so that what iohost
// shows is exactly what the driver resolves tags against, over either transport.
#pragma once

#include "symbols/SymbolIndex.h"
#include "tools/iohost/Session.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace iohost {

constexpr int32_t kDriverMaxArraySize = 128; // the driver's default of MaxArraySize

struct PlcTables {
    std::vector<uint8_t> symbols, dataTypes;
    std::unique_ptr<CAdsParseSymbols> index; // the driver's index over the two tables
    uint32_t dwMaxArraySize = kDriverMaxArraySize; // the port's MaxArraySize
};

class CPlcTables {
public:
    explicit CPlcTables(CSession& session) : m_session(session) {}

    // The device's tables, loaded once per cache file (devices on one AMS port share it); null
    // with the reason when the device does not come online or the file is not the driver's.
    const PlcTables* Load(const DeviceRow& device, std::string& strError);

private:
    CSession& m_session;
    std::map<std::string, std::unique_ptr<PlcTables>> m_loaded; // by cache file
};

// A port setting as the driver reads it: [ADS], overridden by [ADS.<port>].
int32_t ChannelSetting(const std::string& strPort, const char* pszKey, int32_t nDefault);

} // namespace iohost

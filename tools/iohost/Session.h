// iohost's side of the host: it loads the driver through the host engine, sends the host's
// start-up sequence, opens the ports and initialises the I/O devices that the named tags need,
// then reads or writes them, and closes the ports at the end.
#pragma once

#include "host/Engine.h"
#include "tools/iohost/HostProject.h"
#include "tools/iohost/Values.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace iohost {

struct SessionOptions {
    std::string strIni = "Varnek.INI";
    std::string strServer;        // empty: the SERVER of the first ports.dbf row
    std::string strDriver = "ADS"; // a path, or the base name of the one beside iohost
    uint32_t dwTimeoutMs = 60000;
    std::function<void(const std::string&)> progress; // what happens now; may be empty
    std::function<bool()> stopRequested;             // the operator asked to stop; may be empty
    // The driver keeps each device's symbol tables in its cache file (browse, check, import).
    bool bKeepSymbolTables = false;
};

constexpr uint32_t kNoAnswer = 0xFFFFFFFF; // a device's InitUnit not answered in time

// One answered (or not answered) tag request.
struct TagOutcome {
    std::string strTag;     // as named
    bool bKnown = false;    // the tag is in the project and the selection fits it
    bool bBadValue = false; // a write whose value the tag cannot take (bKnown stays false)
    bool bTimedOut = false;
    uint32_t dwError = 0;   // the driver error of the answer (or of the device's InitUnit)
    Json value;             // read: the value; write: what was written
    Json held;              // write: what the PLC holds when it is not what was written
    std::string strWhy;     // unknown tag or bad value: why; a PLC not reached: the cause
    bool Ok() const { return bKnown && !bTimedOut && dwError == 0; }
};

struct PortStatistics {
    std::string strPort;
    std::vector<std::pair<std::string, int32_t>> counters; // named counters up to the first "n/a"
    std::string strWhy; // no counters: why (a port that is not in ports.dbf)
};

class CSession {
public:
    explicit CSession(SessionOptions options);
    ~CSession(); // closes the ports it opened

    // Reads the INI and the project, loads the driver and sends Startup, GetDriverInfo and
    // InitBoards. False with the reason when the command cannot run.
    bool Open(std::string& strError);

    std::vector<TagOutcome> Read(const std::vector<std::string>& tags);
    // The named tags that no read can serve (not in the project, not a tag iohost serves, a
    // selection that does not fit), each with why; nothing is sent to the driver.
    std::vector<TagOutcome> Unservable(const std::vector<std::string>& tags) const;
    // Each item is TAG=VALUE.
    std::vector<TagOutcome> Write(const std::vector<std::string>& assignments);
    // The statistics blocks of the named ports (all open ports of the server when empty); a
    // port not open yet is opened and its devices initialised first.
    std::vector<PortStatistics> Statistics(const std::vector<std::string>& ports);

    // Opens the device's port and initialises the device once: 0, the driver error, or kNoAnswer.
    uint32_t InitDevice(const DeviceRow& device) { return EnsureDevice(device).dwError; }
    bool IsDeviceInitialised(const DeviceRow& device) const { return m_devices.count(device.strName) != 0; }

    // What the driver traced about the port's settings when it opened it: the transport and why,
    // and each value it replaced or key it did not know (the same texts, made by the same code).
    std::vector<std::string> SettingRemarks(const std::string& strPort) const;

    void Say(const std::string& strWhat) const; // the progress line, when there is one
    bool StopRequested() const { return m_options.stopRequested && m_options.stopRequested(); }

    const CHostProject& Project() const { return m_project; }
    const std::string& Server() const { return m_strServer; }
    std::string DataFolder() const; // where the driver writes ADS.log
    // Where to look for the driver's reasons: " (see .../ADS.log)" where the driver writes one,
    // else how to have it written.
    std::string LogHint() const;
    // Why the driver will write neither ADS.log nor symbol cache files (DATA not set or not a
    // folder); empty when DATA is a folder. Open refuses such a project for the symbol tables.
    const std::string& DataFolderProblem() const { return m_strDataProblem; }
    host::CEngine& Engine() { return m_engine; }

private:
    struct Request {
        TagOutcome outcome;
        const TagRow* pTag = nullptr;
        const DeviceRow* pDevice = nullptr;
        DcbFields fields;
        std::vector<uint8_t> abWrite;
        DCB* pDcb = nullptr;
    };
    struct OpenDevice {
        int16_t nChannel = -1;
        int16_t nUnit = -1;
        uint32_t dwError = 0;
        std::string strCause; // why the PLC was not reached, when the driver traced it
    };

    bool Resolve(Request& r, const std::string& strSelector) const; // false: outcome.strWhy says why
    void Prepare(Request& r, const std::string& strSelector);
    DCB* TakeDcb(const host::TagRequest& request); // a spare DCB refilled, or a new one
    std::string DescribeUnreachable(const std::string& strPort) const;
    bool EnsurePort(const std::string& strPort, int16_t& nChannel, uint32_t& dwError);
    OpenDevice EnsureDevice(const DeviceRow& device);
    void Run(std::vector<Request>& requests, int8_t nCmd);
    void NameAdsErrors(std::vector<Request>& requests) const; // the PLC's ADS code of a failed request
    void ReadBack(std::vector<Request>& requests);             // what the PLC holds after a write

    SessionOptions m_options;
    host::CEngine m_engine;
    CHostProject m_project;
    std::string m_strDataProblem;
    std::string m_strServer;
    std::map<std::string, int16_t> m_openPorts;        // port name -> channel (or -error)
    std::map<std::string, uint32_t> m_portErrors;
    std::map<std::string, OpenDevice> m_devices;        // device name -> binding
    std::vector<DCB*> m_spareDcbs; // settled DCBs of earlier requests, so that rounds reuse them
};

} // namespace iohost

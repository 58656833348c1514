// One benchmark set-up: a project written with mkproject (ports on one plcsim router, devices,
// tags), and the driver library loaded through the host engine with its ledger on, up to bound
// units and one read DCB per tag. A rig may start the driver several times over the same
// project folder (the symbol cache file of one run serves the next).
#pragma once

#include "hostif/HostAbi.h"
#include "host/Engine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace adsbench {

constexpr const char* kNetId = "5.1.2.3.1.1";

enum class TagKind { Dint, Real, Int, IntArray10 };

struct TagSpec {
    int nDevice;            // index into RigSpec::devices
    std::string strAddress; // the PLC symbol path (an array tag with its ":[10]")
    TagKind eKind;
};

struct DeviceSpec {
    int nPort;              // index into RigSpec::ports
    uint16_t wAmsPort;
};

struct RigSpec {
    std::vector<std::string> ports;
    std::vector<DeviceSpec> devices;
    std::vector<TagSpec> tags;
    std::vector<std::pair<std::string, std::string>> settings; // section [ADS], after the defaults
};

class CRig {
public:
    // Writes the project into a fresh temporary folder; the router listens on wRouterPort.
    CRig(const RigSpec& layout, uint16_t wRouterPort);
    ~CRig();
    CRig(const CRig&) = delete;
    CRig& operator=(const CRig&) = delete;

    // Loads the driver (its start-up scans the project) and takes the board and ports.
    bool LoadDriver(std::string& strError);
    bool OpenPorts(std::string& strError);
    // InitUnit for every device, all submitted at once; each is answered once the device's tables
    // are loaded.
    bool InitUnits(std::string& strError);
    // A read DCB per tag, in tag order (new DCBs on every call).
    std::vector<DCB*> MakeReads();
    // A write DCB per tag, in tag order: tag t gets nFirstValue + t (DINT tags).
    std::vector<DCB*> MakeWrites(int32_t nFirstValue);
    // Reads a special tag of device nDevice (symbol table size 0x13000000 and so on); -1 on error.
    int64_t ReadSpecial(int nDevice, uint32_t dwCode);
    // Closes the ports and unloads the driver; the ledger's breaches, empty when it is clean.
    std::string StopDriver();

    host::CEngine& Engine() { return *m_pEngine; }
    int16_t Channel(int nPort) const { return m_vChannels[size_t(nPort)]; }
    const RigSpec& Spec() const { return m_spec; }
    static int ValuesOf(TagKind eKind) { return eKind == TagKind::IntArray10 ? 10 : 1; }
    // The tag a read of MakeReads is for.
    static size_t TagOf(const DCB* pDcb);

private:
    std::vector<DCB*> MakeRequests(int8_t nCmd, int32_t nFirstValue);

    RigSpec m_spec;
    std::string m_strFolder;
    std::unique_ptr<host::CEngine> m_pEngine;
    std::vector<int16_t> m_vChannels; // by port
    std::vector<int16_t> m_vUnits;    // by device: the unit record InitUnit bound
};

} // namespace adsbench

/*
 * Writes a driver project from a RigSpec, then takes the host engine through the steps up to
 * ready-made DCBs. The calls build on one another: LoadDriver makes the engine, OpenPorts fills
 * m_vChannels by port index, InitUnits fills m_vUnits by device index, and the request makers look
 * both up. Device names, unit numbers and OIDs are derived from positions in the spec, so the
 * project on disk and the later requests agree. StopDriver drops the engine but keeps the folder,
 * so LoadDriver can be called again.
 */
#include "bench/ads/Rig.h"

#include "host/HostCallback.h"
#include "host/TestHooks.h"
#include "tools/mkproject/ProjectWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace adsbench {

namespace {

constexpr const char* kServer = "IOSERVER";
constexpr uint32_t kInitWaitMs = 60000;

std::string DeviceName(int nDevice)
{
    return "PLC" + std::to_string(nDevice + 1);
}

// The + 1 keeps the first tag off zero: tag 0 gets 0x10, tag 1 gets 0x20. The constructor writes
// these numbers into the project and TagOf divides them back, so the three must change together.
uint32_t OidOf(size_t nTag)
{
    return uint32_t(nTag + 1) * 0x10; // room for the elements of an array tag
}

host::TagRequest ReadRequest(int16_t nChannel, int16_t nUnit, uint32_t dwOid, TagKind eKind)
{
    host::TagRequest r;
    r.nChannel = nChannel;
    r.nUnit = nUnit;
    r.dwUnitAddress = dwOid;
    switch (eKind) {
    case TagKind::Dint: r.nRawType = 4; r.nBitWidth = 32; r.dwUnitType = 0x34000000; r.nDataLength = 4; break;
    case TagKind::Real: r.nRawType = 2; r.nBitWidth = 32; r.dwUnitType = 0x34000000; r.nDataLength = 4; break;
    case TagKind::Int: r.nRawType = 1; r.nBitWidth = 16; r.dwUnitType = 0x32000000; r.nDataLength = 2; break;
    // The mask keeps the low 22 bits, so the OID cannot reach the 0x41 byte: tag 0 gives
    // 0x41000010. Ten elements of 2 bytes make the data length of 20.
    case TagKind::IntArray10:
        // An array DCB carries the tag's own element number in its unit type.
        r.nRawType = 1; r.nBitWidth = 16; r.dwUnitType = 0x41000000 | (dwOid & 0x003FFFFF);
        r.nUnitCount = 10; r.nDataLength = 20;
        break;
    }
    return r;
}

} // namespace

CRig::CRig(const RigSpec& layout, uint16_t wRouterPort) : m_spec(layout)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char szTemplate[] = "/tmp/adsbench-XXXXXX";
    m_strFolder = mkdtemp(szTemplate) ? szTemplate : "/tmp/adsbench";
    mkproject::ProjectDescription desc;
    desc.server = kServer;
    for (const std::string& strPort : layout.ports)
        desc.ports.push_back({strPort, kServer, std::string("AMS") + kNetId, "", "BOARD1"});
    for (size_t d = 0; d < layout.devices.size(); ++d)
        desc.devices.push_back({DeviceName(int(d)), kServer, layout.ports[size_t(layout.devices[d].nPort)], "ADS",
                                int(d) + 1, layout.devices[d].wAmsPort});
    char szOid[16];
    for (size_t t = 0; t < layout.tags.size(); ++t) {
        std::snprintf(szOid, sizeof szOid, "0x%x", unsigned(OidOf(t)));
        desc.tags.push_back({"T" + std::to_string(t), DeviceName(layout.tags[t].nDevice), layout.tags[t].strAddress,
                             layout.tags[t].eKind == TagKind::Real ? "FLOAT" : "LONG", szOid});
    }
    std::vector<std::pair<std::string, std::string>> ads = {
        {"DriverType", "TCP"}, {"IgnoreStartupErrors", "1"}, {"LocalAmsAddress", "10.0.0.9.1.1:32905"},
        {std::string("AMS") + kNetId, "127.0.0.1:" + std::to_string(wRouterPort)}};
    ads.insert(ads.end(), layout.settings.begin(), layout.settings.end());
    desc.ini.push_back({"ADS", ads});
    std::string strError;
    if (!mkproject::WriteProject(desc, m_strFolder, strError))
        std::fprintf(stderr, "ads_bench: cannot write the project: %s\n", strError.c_str());
}

// The driver is stopped before its project folder goes. With ec, a failed removal is ignored
// instead of throwing out of the destructor.
CRig::~CRig()
{
    StopDriver();
    std::error_code ec;
    std::filesystem::remove_all(m_strFolder, ec);
}

// On failure the engine stays in m_pEngine, so StopDriver or the destructor still shuts it down.
bool CRig::LoadDriver(std::string& strError)
{
    m_pEngine = std::make_unique<host::CEngine>();
    VkTestSetIniPath((m_strFolder + "/Varnek.INI").c_str());
    if (!m_pEngine->LoadDriver("ADS")) {
        strError = m_pEngine->LoadError();
        return false;
    }
    if (!m_pEngine->Startup() || !m_pEngine->GetDriverInfo()) {
        strError = "Startup or GetDriverInfo not answered";
        return false;
    }
    std::vector<host::PortSpec> ports;
    for (const std::string& strPort : m_spec.ports)
        ports.push_back({kServer, strPort, "BOARD1"});
    if (m_pEngine->InitBoards(kServer, {{kServer, "BOARD1", "ADS"}}, ports).wGenericError != 0) {
        strError = "InitBoards failed";
        return false;
    }
    return true;
}

// Channels are stored in the order of m_spec.ports, so a device's nPort indexes them directly.
// When a port fails, those opened before it stay in the list for StopDriver to close.
bool CRig::OpenPorts(std::string& strError)
{
    m_vChannels.clear();
    for (const std::string& strPort : m_spec.ports) {
        // The comparison below adds 0 or 1: with two differently named ports, devices with nPort
        // 0, 0 and 1 give two units for the first and one for the second.
        int16_t nUnits = 0;
        for (const DeviceSpec& d : m_spec.devices)
            nUnits = int16_t(nUnits + (m_spec.ports[size_t(d.nPort)] == strPort));
        host::OpenedPort port = m_pEngine->OpenPort(strPort, nUnits);
        if (!m_pEngine->IsAnswered(port.pDcb) || port.pDcb->DriverError != 0) {
            strError = "port " + strPort + " did not open";
            return false;
        }
        m_vChannels.push_back(port.pDcb->Channel);
    }
    return true;
}

bool CRig::InitUnits(std::string& strError)
{
    // Every device at once, as an I/O server starting a plant does; each is answered once its
    // tables are loaded.
    std::vector<DCB*> dcbs;
    for (size_t d = 0; d < m_spec.devices.size(); ++d) {
        const DeviceSpec& device = m_spec.devices[d];
        dcbs.push_back(m_pEngine->NewInitUnitDcb(m_vChannels[size_t(device.nPort)],
                                                 {kServer, DeviceName(int(d)), int16_t(d + 1),
                                                  std::to_string(device.wAmsPort)}));
        m_pEngine->Submit(dcbs.back());
    }
    // One wait serves the whole list. If it fails, just the DCBs still owed are cancelled, and the
    // loop below judges each device by its own DCB.
    if (!m_pEngine->WaitAnswers(dcbs, kInitWaitMs))
        for (DCB* pDcb : dcbs)
            if (m_pEngine->IsOwed(pDcb))
                m_pEngine->Cancel(pDcb); // as a host gives up on a device
    m_vUnits.clear();
    // Walked in device order, so m_vUnits[d] belongs to device d and the error names the first
    // device that failed.
    for (size_t d = 0; d < dcbs.size(); ++d) {
        if (!m_pEngine->IsAnswered(dcbs[d]) || dcbs[d]->DriverError != 0) {
            strError = "InitUnit of " + DeviceName(int(d)) + " failed";
            return false;
        }
        m_vUnits.push_back(dcbs[d]->Unit);
    }
    return true;
}

// Builds the DCBs without submitting them. A tag leads to its device, and the device to its unit
// and, through nPort, its channel, so OpenPorts and InitUnits must have succeeded first.
std::vector<DCB*> CRig::MakeRequests(int8_t nCmd, int32_t nFirstValue)
{
    std::vector<DCB*> dcbs;
    dcbs.reserve(m_spec.tags.size());
    for (size_t t = 0; t < m_spec.tags.size(); ++t) {
        const TagSpec& tag = m_spec.tags[t];
        int16_t nChannel = m_vChannels[size_t(m_spec.devices[size_t(tag.nDevice)].nPort)];
        host::TagRequest request = ReadRequest(nChannel, m_vUnits[size_t(tag.nDevice)], OidOf(t), tag.eKind);
        if (nCmd == kCmdWrite) {
            int32_t nValue = nFirstValue + int32_t(t);
            request.abData.assign(reinterpret_cast<const uint8_t*>(&nValue), reinterpret_cast<const uint8_t*>(&nValue) + 4);
        }
        dcbs.push_back(m_pEngine->NewTagDcb(nCmd, request));
    }
    return dcbs;
}

std::vector<DCB*> CRig::MakeReads()
{
    return MakeRequests(kCmdRead, 0);
}

std::vector<DCB*> CRig::MakeWrites(int32_t nFirstValue)
{
    return MakeRequests(kCmdWrite, nFirstValue);
}

// Holds for DCBs made by MakeRequests: 0x30 / 0x10 - 1 gives tag 2.
size_t CRig::TagOf(const DCB* pDcb)
{
    return pDcb->UnitAddress / 0x10 - 1; // the inverse of OidOf
}

int64_t CRig::ReadSpecial(int nDevice, uint32_t dwCode)
{
    host::TagRequest r;
    r.nChannel = m_vChannels[size_t(m_spec.devices[size_t(nDevice)].nPort)];
    r.nUnit = m_vUnits[size_t(nDevice)];
    r.nRawType = 4;
    r.nBitWidth = 32;
    // The code takes the place of a tag's unit type, and no unit address is set.
    r.dwUnitType = dwCode;
    r.nDataLength = 4;
    DCB* pDcb = m_pEngine->Read(r);
    if (!m_pEngine->IsAnswered(pDcb) || pDcb->DriverError != 0)
        return -1;
    int32_t n;
    std::memcpy(&n, pDcb->Data, 4);
    return n;
}

// Channels close before Shutdown, and the breaches are fetched before reset destroys the engine. A
// second call returns an empty text, so the destructor may follow an explicit stop. Engine() must
// not be used again until LoadDriver has made a new one.
std::string CRig::StopDriver()
{
    if (!m_pEngine)
        return "";
    for (int16_t nChannel : m_vChannels)
        m_pEngine->CloseChannel(nChannel);
    m_vChannels.clear();
    m_pEngine->Shutdown();
    std::string strBreaches = m_pEngine->Breaches();
    m_pEngine.reset();
    return strBreaches;
}

} // namespace adsbench

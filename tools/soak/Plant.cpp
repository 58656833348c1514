/*
 * Builds simulators, devices and tags from a shape and keeps them matched with the project and INI
 * that the driver reads. The constructor only lays out the tables; Start launches the simulators
 * and then writes the project, since the INI needs the TCP ports they took. Program is the common
 * source of declarations: it takes over the values a simulator holds now, so that a restarted one
 * continues with them. Each slot keeps its config, and the listen port in it stays fixed after the
 * first start.
 */
#include "tools/soak/Plant.h"

#include "tools/mkproject/ProjectWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

namespace soak {
namespace {

// A value no other tag starts with, so that a value read from another tag's place shows.
int32_t InitialValue(int nDevice, int nIndex)
{
    // Device 1, index 3 gives 0x10010003. The index has the low 16 bits to itself, so values stay
    // distinct with up to 65536 tags a device.
    return static_cast<int32_t>(0x10000000u + static_cast<uint32_t>(nDevice) * 0x10000u + static_cast<uint32_t>(nIndex));
}

std::string NetIdOf(int nSim)
{
    return "5.1.2." + std::to_string(nSim + 1) + ".1.1";
}

std::string HexText(uint32_t dwValue)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%X", dwValue);
    return sz;
}

} // namespace

CPlant::CPlant(const PlantShape& shape) : m_shape(shape)
{
    // Simulator 0 serves the library's ports; each TCP port has one of its own after it.
    m_sims.resize(1);
    for (int p = 0; p < shape.nPorts; ++p) {
        SoakPort port;
        port.strName = "PORT" + std::to_string(p);
        // With both transports, four ports alternate: 0 and 2 are TCP and get simulators 1 and 2,
        // while 1 and 3 stay on simulator 0.
        port.bTcp = !shape.bBothTransports || p % 2 == 0;
        if (port.bTcp) {
            port.nSim = static_cast<int>(m_sims.size());
            m_sims.emplace_back();
        }
        m_ports.push_back(port);
        for (int d = 0; d < shape.nDevices; ++d) {
            SoakDevice device;
            device.nPort = p;
            device.nSim = port.nSim;
            device.wAmsPort = static_cast<uint16_t>(851 + m_devices.size());
            device.strName = "P" + std::to_string(p) + "D" + std::to_string(d);
            // m_devices.size() is this device's index until it is pushed below. Device 1, tag 2
            // gets OID 0x200020; a device's block has room for 65536 tags before it meets the next
            // one.
            for (int t = 0; t < shape.nTags; ++t)
                m_tags.push_back({static_cast<int>(m_devices.size()), t, "MAIN.V" + std::to_string(t),
                                  static_cast<uint32_t>(0x100000 * (m_devices.size() + 1) + 0x10 * t)});
            m_devices.push_back(device);
        }
    }
}

// PROGRAM MAIN with the device's variables V0.. behind nPadding words, each with the value the
// simulator holds now (or its initial one).
std::string CPlant::Program(uint16_t wAmsPort, int nPadding, int nSim) const
{
    std::string strText = "PROGRAM MAIN\nVAR\n";
    // Three words become ARRAY [0..2] OF DINT and move V0 by 12 bytes.
    if (nPadding > 0) strText += "    Pad : ARRAY [0.." + std::to_string(nPadding - 1) + "] OF DINT;\n";
    // AMS ports are unique over the plant, so the first match is the device. Callers pass a port
    // taken from m_devices or from a runtime made from it.
    int nDevice = 0;
    while (m_devices[nDevice].wAmsPort != wAmsPort) ++nDevice;
    for (int t = 0; t < m_shape.nTags; ++t) {
        int32_t nValue = InitialValue(nDevice, t);
        std::vector<uint8_t> bytes;
        if (m_sims[nSim].pSim && m_sims[nSim].pSim->ReadBytes(wAmsPort, "MAIN.V" + std::to_string(t), bytes) &&
            bytes.size() == 4)
            std::memcpy(&nValue, bytes.data(), 4);
        strText += "    V" + std::to_string(t) + " : DINT := " + std::to_string(nValue) + ";\n";
    }
    return strText + "END_VAR\nEND_PROGRAM\n";
}

bool CPlant::Start(const std::string& strFolder, std::string& strError)
{
    for (size_t s = 0; s < m_sims.size(); ++s) {
        SimSlot& sim = m_sims[s];
        sim.config.strNetId = NetIdOf(static_cast<int>(s));
        for (const SoakDevice& device : m_devices)
            if (device.nSim == static_cast<int>(s))
                sim.config.runtimes.push_back({device.wAmsPort, Program(device.wAmsPort, 0, static_cast<int>(s)),
                                               device.strName + ".st", device.strName});
        if (sim.config.runtimes.empty()) continue; // no library port
        sim.pSim = plcsim::PlcSim::Start(sim.config, strError);
        if (!sim.pSim) return false;
        // Keeps the port that was taken, so that RestartSim comes up where the INI points.
        sim.config.wListenPort = sim.pSim->Port();
    }
    // Has to be in the environment before the library looks for its router, hence before the
    // driver is loaded.
    if (m_sims[0].pSim)
        ::setenv("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(m_sims[0].pSim->Port())).c_str(), 1);
    return WriteProject(strFolder, strError);
}

void CPlant::Stop()
{
    for (SimSlot& sim : m_sims)
        if (sim.pSim) sim.pSim->Stop();
}

bool CPlant::WriteProject(const std::string& strFolder, std::string& strError)
{
    mkproject::ProjectDescription desc;
    desc.server = "SOAK";
    // A reference into desc.ini: it must be filled before the port sections are pushed, as a push
    // may move the elements.
    auto& ads = desc.ini.emplace_back("ADS", std::vector<std::pair<std::string, std::string>>{}).second;
    ads = {{"DriverType", m_shape.bBothTransports ? "dll" : "TCP"},
           {"LocalAmsAddress", "127.0.0.1.1.1:32905"},
           {"TimeOut", std::to_string(m_shape.nTimeOutMs)},
           {"Delay", "5"},
           {"WatchTime", "500"},
           {"SymbolVersionCheckIdleInterval", "200"},
           {"SymbolVersionCheckBusyInterval", "200"},
           {"VerifySymbolVersion", std::to_string(m_shape.nVerifySymbolVersion)},
           {"SumWrites", std::to_string(m_shape.nSumWrites)},
           {"TraceToLogFile", "1"}};
    // Simulator 0 is left out, being reached through TCADSDLL_ROUTER.
    for (size_t s = 1; s < m_sims.size(); ++s)
        ads.emplace_back("AMS" + NetIdOf(static_cast<int>(s)), "127.0.0.1:" + std::to_string(m_sims[s].pSim->Port()));
    for (const SoakPort& port : m_ports) {
        desc.ports.push_back({port.strName, desc.server, "AMS" + NetIdOf(port.nSim), "soak", ""});
        // The common section says dll in this case, so each TCP port overrides it.
        if (port.bTcp && m_shape.bBothTransports)
            desc.ini.push_back({"ADS." + port.strName, {{"DriverType", "TCP"}}});
    }
    for (const SoakDevice& device : m_devices)
        desc.devices.push_back({device.strName, desc.server, m_ports[device.nPort].strName, "ADS",
                                static_cast<int>(device.wAmsPort), device.wAmsPort});
    for (const SoakTag& tag : m_tags)
        desc.tags.push_back({m_devices[tag.nDevice].strName + "_V" + std::to_string(tag.nIndex),
                             m_devices[tag.nDevice].strName, tag.strPath, "LONG", HexText(tag.dwOid)});
    if (!mkproject::WriteProject(desc, strFolder, strError)) return false;
    std::error_code ec;
    m_strIni = (std::filesystem::absolute(strFolder, ec) / "Varnek.INI").string();
    return true;
}

// Asks the simulator directly and not through the driver, which makes the result the reference the
// soak compares with. nValue is untouched on false.
bool CPlant::HeldValue(const SoakTag& tag, int32_t& nValue) const
{
    const SoakDevice& device = m_devices[tag.nDevice];
    std::vector<uint8_t> bytes;
    if (!m_sims[device.nSim].pSim->ReadBytes(device.wAmsPort, tag.strPath, bytes) || bytes.size() != 4) return false;
    std::memcpy(&nValue, bytes.data(), 4);
    return true;
}

// A failure returns at once and leaves the changes of the earlier runtimes in place.
bool CPlant::ChangeLayout(int nSim, const plcsim::ProgramChange& change, const plcsim::RequestMatch& after,
                          uint64_t nAfter, std::mt19937& rng, std::string& strError)
{
    for (plcsim::RuntimeConfig& runtime : m_sims[nSim].config.runtimes) {
        plcsim::ProgramChange next = change;
        // 1 to 64 words of padding, drawn for each runtime, put its variables 4 to 256 bytes
        // behind the unpadded place.
        next.declarations = Program(runtime.wAmsPort, static_cast<int>(rng() % 64) + 1, nSim);
        plcsim::RequestMatch match = after;
        // Limits the match to this runtime, so each one counts its own requests up to nAfter.
        match.wAmsPort = runtime.wAmsPort;
        plcsim::PlcSim& sim = *m_sims[nSim].pSim;
        if (!(nAfter > 0 ? sim.ChangeProgramAfter(match, nAfter, runtime.wAmsPort, next, strError)
                         : sim.ChangeProgram(runtime.wAmsPort, next, strError)))
            return false;
    }
    return true;
}

bool CPlant::ChangesPending(int nSim) const
{
    return m_sims[nSim].pSim && m_sims[nSim].pSim->PendingChanges() > 0;
}

bool CPlant::RestartSim(int nSim, std::string& strError)
{
    SimSlot& sim = m_sims[nSim];
    sim.pSim->Stop(); // first: a write that lands now would not reach the new simulator
    for (plcsim::RuntimeConfig& runtime : sim.config.runtimes) {
        runtime.strDeclarations = Program(runtime.wAmsPort, 0, nSim);
        // The stamp of the build that ran until now: the new process's differs from it, else a
        // restart within the second of the last change would show the driver the same identity.
        std::vector<uint8_t> stamp;
        if (sim.pSim->ReadBytes(runtime.wAmsPort, "TwinCAT_SystemInfoVarList._AppInfo.AppTimestamp", stamp) &&
            stamp.size() == 4)
            std::memcpy(&runtime.dwBuiltAfter, stamp.data(), 4);
    }
    sim.nAcceptedBefore += sim.pSim->AcceptedConnections();
    std::unique_ptr<plcsim::PlcSim> pNext;
    // Up to 50 tries, 20 ms apart, as the fixed port may not be free at once. The pause also
    // follows the successful try.
    for (int nTry = 0; !pNext && nTry < 50; ++nTry, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        pNext = plcsim::PlcSim::Start(sim.config, strError);
    if (!pNext) return false; // the old one stays, stopped
    // Destroys the old simulator; pointers obtained from Sim(nSim) earlier end here.
    sim.pSim = std::move(pNext);
    return true;
}

uint64_t CPlant::AcceptedConnections() const
{
    uint64_t n = 0;
    for (const SimSlot& sim : m_sims)
        if (sim.pSim) n += sim.nAcceptedBefore + sim.pSim->AcceptedConnections();
    return n;
}

} // namespace soak

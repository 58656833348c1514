// The soak's plant: PLC simulators on loopback and the host project that names them. Ports of the
// TCP transport each reach a simulator of their own; the ports of the vendor library's transport
// share the one simulator that the library stand-in reaches (TCADSDLL_ROUTER). Every device is a
// runtime with an AMS port of its own, so no two tags share a variable.
//
// Threads: one (the soak's); the simulators serve on their own threads.
#pragma once

#include "tools/plcsim/PlcSim.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace soak {

struct PlantShape {
    int nPorts = 4, nDevices = 2, nTags = 250;
    bool bBothTransports = true; // odd ports use the vendor library
    int nTimeOutMs = 1000;
    int nVerifySymbolVersion = 0;
    int nSumWrites = 0; // SumWrites of the INI: queued writes in sum writes
};

struct SoakTag {
    int nDevice = 0;        // index into CPlant::Devices()
    int nIndex = 0;         // the variable MAIN.V<index>
    std::string strPath;    // MAIN.V17
    uint32_t dwOid = 0;
};

struct SoakDevice {
    int nPort = 0;          // index of its port
    int nSim = 0;           // index of its simulator
    uint16_t wAmsPort = 0;
    std::string strName;
    int16_t nChannel = -1, nUnit = -1; // while its port is open
};

struct SoakPort {
    std::string strName;
    bool bTcp = true;
    int nSim = 0;
    int16_t nChannel = -1;
};

class CPlant {
public:
    explicit CPlant(const PlantShape& shape);
    // Starts the simulators and writes the project and its INI into strFolder.
    bool Start(const std::string& strFolder, std::string& strError);
    void Stop();

    plcsim::PlcSim* Sim(int nSim) { return m_sims[nSim].pSim.get(); } // nullptr: no such simulator
    size_t SimCount() const { return m_sims.size(); }
    std::vector<SoakPort>& Ports() { return m_ports; }
    std::vector<SoakDevice>& Devices() { return m_devices; }
    const std::vector<SoakDevice>& Devices() const { return m_devices; }
    const std::vector<SoakTag>& Tags() const { return m_tags; }
    std::string IniPath() const { return m_strIni; }

    // The value the simulator holds for a tag; false when it cannot say.
    bool HeldValue(const SoakTag& tag, int32_t& nValue) const;
    // Each runtime of the simulator takes a program with the same variables at new offsets, by a
    // change of the kind given (a restart with byVersion, or keeping its version). With nAfter > 0
    // each runtime's change is made right after the nAfter-th request to it that `after` matches.
    // Every kind keeps the variables' values inside the simulator's lock, so that no write falls
    // between a copy and the change.
    bool ChangeLayout(int nSim, const plcsim::ProgramChange& change, const plcsim::RequestMatch& after,
                      uint64_t nAfter, std::mt19937& rng, std::string& strError);
    bool ChangesPending(int nSim) const;
    // Stops the simulator and starts it again on the same TCP port, each variable keeping its value.
    bool RestartSim(int nSim, std::string& strError);
    uint64_t AcceptedConnections() const; // over every simulator and restart

private:
    struct SimSlot {
        plcsim::SimConfig config;
        std::unique_ptr<plcsim::PlcSim> pSim;
        uint64_t nAcceptedBefore = 0; // by the simulators this one replaced
    };
    std::string Program(uint16_t wAmsPort, int nPadding, int nSim) const;
    bool WriteProject(const std::string& strFolder, std::string& strError);

    PlantShape m_shape;
    std::vector<SimSlot> m_sims;
    std::vector<SoakPort> m_ports;
    std::vector<SoakDevice> m_devices;
    std::vector<SoakTag> m_tags;
    std::string m_strIni;
};

} // namespace soak

// GoogleTest helper for the tests that run the driver against plcsim: the simulator started with
// one program on each AMS port, and the vendor-library stand-in pointed at it (its router, the
// local net id, no injected failure), so that both transports reach the same PLC.
#pragma once

#include "platform/Process.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace simtest {

// The running simulator, or null after a failure that names the reason.
inline std::unique_ptr<plcsim::PlcSim> StartPlcSim(const std::string& strNetId, const std::string& strProgram,
                                                   std::initializer_list<uint16_t> amsPorts)
{
    plcsim::SimConfig config;
    config.strNetId = strNetId;
    for (uint16_t wAmsPort : amsPorts)
        config.runtimes.push_back({wAmsPort, strProgram});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> pSim = plcsim::PlcSim::Start(config, strError);
    if (!pSim) {
        ADD_FAILURE() << "plcsim: " << strError;
        return nullptr;
    }
    plat::SetEnvironment("TCADSDLL_ROUTER", ("127.0.0.1:" + std::to_string(pSim->Port())).c_str());
    plat::SetEnvironment("TCADSDLL_LOCAL_NETID", "127.0.0.1.1.1");
    plat::SetEnvironment("TCADSDLL_FAIL", nullptr);
    return pSim;
}

} // namespace simtest

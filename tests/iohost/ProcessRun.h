// What the process tests of the tools share: a tool run as a process (its exit status, its
// standard output, and each line of it as JSON), the simulator they run against, their folder.
#pragma once

#include "platform/Process.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace iohosttest {

struct ProcessRun {
    int nExit = -1;
    std::vector<nlohmann::json> lines; // a line that is no JSON is a discarded value
    std::string strOut;
};

// Standard error is dropped, or written to strErrorFile.
inline ProcessRun RunProcess(const std::string& strCommand, const std::string& strErrorFile = "")
{
    ProcessRun run;
    run.nExit = plat::RunCommand(strCommand, run.strOut, strErrorFile);
    size_t start = 0, nl;
    while ((nl = run.strOut.find('\n', start)) != std::string::npos) {
        run.lines.push_back(nlohmann::json::parse(run.strOut.substr(start, nl - start), nullptr, false));
        start = nl + 1;
    }
    return run;
}

// A router 5.1.2.3.1.1 on a free loopback port with one runtime at AMS port 851.
inline std::unique_ptr<plcsim::PlcSim> StartPlc(const char* pszProgram, const char* pszSourceName)
{
    plcsim::SimConfig config;
    config.strNetId = "5.1.2.3.1.1";
    config.runtimes.push_back({851, pszProgram, pszSourceName});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> plc = plcsim::PlcSim::Start(config, strError);
    EXPECT_TRUE(plc) << strError;
    return plc;
}

// A fresh folder of the running test, removed first when left over.
inline std::filesystem::path TestFolder(const std::string& strPrefix)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
        (strPrefix + "-" + std::to_string(plat::ProcessId()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    return folder;
}

} // namespace iohosttest

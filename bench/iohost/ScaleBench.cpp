// The tools at plant scale: a PLC program of N variables (default 137500), `mkproject --from-plc`
// making a tag of each, then `iohost check` of every tag at the default --timeout, on a terminal
// (through script(1)) so that its progress line shows. Prints the wall time of each, the rows
// added, the tags checked, the problems found (0 is correct: every variable is a DINT read into a
// LONG) and how many progress updates the check drew.
// Usage: iohost_scale_bench [N]
#include "bench/BenchTiming.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/plcsim/PlcSim.h"

#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string Program(int nVariables)
{
    std::string strText = "PROGRAM MAIN\nVAR\n";
    for (int i = 0; i < nVariables; ++i) strText += "    V" + std::to_string(i) + " : DINT := " + std::to_string(i) + ";\n";
    return strText + "END_VAR\nEND_PROGRAM\n";
}

size_t Count(const std::string& strText, const std::string& strWhat)
{
    size_t n = 0;
    for (size_t at = strText.find(strWhat); at != std::string::npos; at = strText.find(strWhat, at + 1)) ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const int nVariables = argc > 1 ? std::atoi(argv[1]) : 137500;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("iohost-scale-" + std::to_string(plat::ProcessId()));
    std::filesystem::remove_all(folder);

    bench::Clock::time_point t0 = bench::Clock::now();
    plcsim::SimConfig config;
    config.strNetId = "5.1.2.3.1.1";
    config.runtimes.push_back({851, Program(nVariables), "scale.st"});
    std::string strError;
    std::unique_ptr<plcsim::PlcSim> plc = plcsim::PlcSim::Start(config, strError);
    if (!plc) {
        std::fprintf(stderr, "iohost_scale_bench: %s\n", strError.c_str());
        return 1;
    }
    std::printf("plcsim with %d variables: %.1f s\n", nVariables, bench::MsSince(t0) / 1000.0);

    mkproject::ProjectDescription desc;
    const std::string strDescription = "server SRV\nport P1 options=AMS5.1.2.3.1.1\ndevice Dev port=P1 number=1 addr=851\n"
                                       "ini ADS DriverType=TCP\nini ADS LocalAmsAddress=127.0.0.1.1.1:32905\n"
                                       "ini ADS AMS5.1.2.3.1.1=127.0.0.1:" + std::to_string(plc->Port()) + "\n";
    if (!mkproject::ParseDescription(strDescription, desc, strError) || !mkproject::WriteProject(desc, folder.string(), strError)) {
        std::fprintf(stderr, "iohost_scale_bench: %s\n", strError.c_str());
        return 1;
    }
    const std::string strIni = " --ini " + (folder / "Varnek.INI").string();
    const std::string strBin = plat::ProgramFolder();

    std::string strOut;
    t0 = bench::Clock::now();
    int nExit = plat::RunCommand(strBin + "mkproject --from-plc" + strIni + " P1 Dev", strOut);
    const double dImport = bench::MsSince(t0) / 1000.0;
    std::printf("mkproject --from-plc: exit %d, %.2f s: %s", nExit, dImport, strOut.c_str());

    // script(1) gives iohost a terminal, so that check draws its progress line on it.
    t0 = bench::Clock::now();
    nExit = plat::RunCommand("script -qec '" + strBin + "iohost" + strIni + " check' /dev/null", strOut);
    const double dCheck = bench::MsSince(t0) / 1000.0;
    size_t nSummary = strOut.rfind("checked ");
    std::printf("iohost check (default --timeout): exit %d, %.1f s, %zu progress updates, %s", nExit, dCheck,
                Count(strOut, "reading tags "), nSummary == std::string::npos ? "no summary\n" : strOut.substr(nSummary).c_str());
    std::printf("  false time-outs: %zu\n", Count(strOut, "not answered in time"));
    std::filesystem::remove_all(folder);
    return 0;
}

// The start-up scan of a large project: 2000 ADS devices with 100 tags each (200000 tags),
// written with shapelib, scanned several times; prints the times. Also the OID lookups a symbol
// table load makes for every tag, through the index and by walking each unit's tags.
#include "bench/BenchTiming.h"
#include "bench/common/LargeProject.h"
#include "hostif/Settings.h"
#include "trace/Trace.h"
#include "host/TestHooks.h"
#include "project/ConfigModel.h"
#include "project/Project.h"
#include "tests/project/ProjectFixture.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kUnits = bench::kProjectUnits;
constexpr int kTagsPerUnit = bench::kProjectTagsPerUnit;
constexpr int kRounds = 5;

using namespace bench;

} // namespace

int main()
{
    fixture::TempFolder root;
    const std::string strRun = root.Sub("run"), strUser = root.Sub("user"), strData = root.Sub("data");
    auto writeStart = Clock::now();
    bench::WriteLargeProject(strRun);
    fixture::WriteMaster(strUser, {});
    printf("project of %d tags in %d units written by shapelib in %.0f ms\n", kUnits * kTagsPerUnit, kUnits, MsSince(writeStart));

    const std::string strIni = root.Sub("") + "Varnek.INI";
    fixture::WriteIni(strIni, {{"VKEDIT", {{"DATA", fixture::DriverPath(strData)}, {"RUN", fixture::DriverPath(strRun)},
                                           {"USER", fixture::DriverPath(strUser)}}},
                               {"ADS", {{"IgnoreStartupErrors", "1"}, {"ScanForDoubleTagNames", "1"}}}});
    VkTestSetIniPath(strIni.c_str());
    ReadDriverSettings();
    ReadTraceSettings(nullptr);

    std::vector<double> scans, scanCpu, releases;
    size_t nTags = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        std::clock_t cpuStart = std::clock();
        BuildVariableMap();
        scans.push_back(MsSince(start));
        scanCpu.push_back(CpuMsSince(cpuStart));
        nTags = 0;
        for (const auto& [wNumber, pUnit] : UnitsByNumber) nTags += pUnit->m_pVariables ? pUnit->m_pVariables->size() : 0;
        if (i + 1 == kRounds) break;
        start = Clock::now();
        ReleaseConfiguration();
        releases.push_back(MsSince(start));
    }
    // The first scan is the one a driver load makes, on a fresh heap; later ones follow a release.
    printf("scan with the duplicate tag scan, %zu units, %zu tags: first %.1f ms, median %.1f ms, best %.1f ms over %d rounds"
           " (processor time: first %.1f ms, median %.1f ms)\n",
           UnitsByNumber.size(), nTags, scans.front(), Median(scans), Best(scans), kRounds,
           scanCpu.front(), Median(scanCpu));
    printf("release of the model: median %.1f ms\n", Median(releases));

    // Every tag's variable by OID, as resolving all tags after a symbol table load asks for it.
    for (bool bIndex : {true, false}) {
        auto start = Clock::now();
        size_t nFound = 0;
        for (const auto& [wNumber, pUnit] : UnitsByNumber)
            for (const auto& [strName, pVariable] : *pUnit->m_pVariables)
                nFound += (bIndex ? pUnit->FindVariableByOID(pVariable->m_dwOID) : pUnit->FindVariableByOIDLinear(pVariable->m_dwOID)) != nullptr;
        printf("%zu tags found by OID %s: %.1f ms\n", nFound, bIndex ? "through the index" : "by walking the unit's tags", MsSince(start));
    }
    ReleaseConfiguration();
    VkTestSetIniPath("");
    return 0;
}

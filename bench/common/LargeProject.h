// The large project the benchmarks share: 2000 ADS devices of 100 tags each (200000 tags) on one
// port, written with shapelib into a project's RUN folder.
#pragma once

#include "tests/project/ProjectFixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

constexpr int kProjectUnits = 2000;
constexpr int kProjectTagsPerUnit = 100;

inline void WriteLargeProject(const std::string& strRun)
{
    std::vector<fixture::UnitRow> units;
    std::vector<fixture::TagRow> tags;
    char szOID[16];
    for (int u = 0; u < kProjectUnits; ++u) {
        const std::string strUnit = "PLC" + std::to_string(u);
        units.push_back({"ADS", strUnit, "IOSERVER", std::to_string(u + 1), std::to_string(851 + u % 4)});
        for (int t = 0; t < kProjectTagsPerUnit; ++t) {
            std::snprintf(szOID, sizeof szOID, "0x%08x", static_cast<unsigned>(u * kProjectTagsPerUnit + t) * 0x10);
            tags.push_back({strUnit, "Line" + std::to_string(u) + ".Tag" + std::to_string(t),
                            "MAIN.Line" + std::to_string(u) + ".Values[" + std::to_string(t) + "]", szOID});
        }
    }
    fixture::WriteIncludes(strRun, {});
    fixture::WriteUnits(strRun, units);
    fixture::WriteTags(strRun, tags);
    fixture::WritePorts(strRun, {{"PORT1", "IOSERVER", "AMS127.0.0.1.1.1", ""}});
}

} // namespace bench

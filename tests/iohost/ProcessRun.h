// What the process tests of the tools share: a tool run as a process (its exit status, its
// standard output, and each line of it as JSON), the simulator they run against, their folder.
#pragma once

#include "platform/Process.h"
#include "tools/plcsim/PlcSim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// A dBase table as the tests read the tables the tools write, on every system: its bytes, where its
// records and columns are (from the header), and each record's texts without trailing blanks.
struct DbfTable {
    struct Column {
        std::string strName;
        size_t nAt = 0, nWidth = 0; // in a record, after the deletion flag
    };
    std::string bytes;
    size_t nHeader = 0, nRecord = 0;
    std::vector<Column> columns;
    std::vector<std::map<std::string, std::string>> rows;

    size_t RecordAt(size_t nRow) const { return nHeader + nRow * nRecord; }
    const Column* Find(const std::string& strName) const
    {
        for (const Column& c : columns)
            if (c.strName == strName) return &c;
        return nullptr;
    }
};

inline DbfTable ReadDbfTable(const std::filesystem::path& path)
{
    DbfTable t;
    std::ifstream in(path, std::ios::binary);
    t.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const std::string& b = t.bytes;
    auto u16 = [&b](size_t n) { return size_t(uint8_t(b[n])) | size_t(uint8_t(b[n + 1])) << 8; };
    if (b.size() < 32) return t;
    const size_t nRecords = u16(4) | u16(6) << 16;
    t.nHeader = u16(8);
    t.nRecord = u16(10);
    for (size_t d = 32, nAt = 1; d + 32 <= t.nHeader && b[d] != '\x0D'; d += 32) {
        t.columns.push_back({b.substr(d, std::min(b.find('\0', d), d + 11) - d), nAt, size_t(uint8_t(b[d + 16]))});
        nAt += t.columns.back().nWidth;
    }
    for (size_t r = 0; r < nRecords && t.RecordAt(r + 1) <= b.size(); ++r) {
        std::map<std::string, std::string> row;
        for (const DbfTable::Column& c : t.columns) {
            std::string strText = b.substr(t.RecordAt(r) + c.nAt, c.nWidth);
            strText.erase(strText.find_last_not_of(' ') + 1);
            row[c.strName] = strText;
        }
        t.rows.push_back(std::move(row));
    }
    return t;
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

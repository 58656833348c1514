// Shared by the driver and trace tests: a temporary project folder with its settings file, and
// the driver's log files in it.
#pragma once

#include "host/TestHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace drvtest {

// A fresh folder per call, removed by the destructor; the settings file Varnek.INI inside it is
// what VKRegion reads. DATA names the folder, so the logs land in its ADS subfolder.
class TempProject {
public:
    explicit TempProject(const std::string& strTag)
    {
        static std::atomic<int> s_nNext{0};
        m_folder = std::filesystem::temp_directory_path()
            / ("ads_" + strTag + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_"
               + std::to_string(s_nNext++));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    ~TempProject()
    {
        VkTestSetIniPath("");
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    TempProject(const TempProject&) = delete;
    TempProject& operator=(const TempProject&) = delete;

    const std::filesystem::path& Folder() const { return m_folder; }
    std::filesystem::path LogPath() const { return m_folder / "ADS" / "ADS.log"; }
    std::filesystem::path FailedSymbolsPath() const { return m_folder / "ADS" / "ADS_FailedSymbols.log"; }

    // Writes Varnek.INI: [VKEDIT] with DATA=<folder> and the given keys, then the given text
    // (further sections and keys).
    void WriteSettings(const std::string& strText, const std::string& strHostKeys = "") const
    {
        const std::filesystem::path ini = m_folder / "Varnek.INI";
        std::ofstream out(ini, std::ios::binary | std::ios::trunc);
        out << "[VKEDIT]\nDATA=" << m_folder.string() << "\n" << strHostKeys << strText;
        out.close();
        VkTestSetIniPath(ini.string().c_str());
    }

private:
    std::filesystem::path m_folder;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's lines without their line ends (a line feed after any carriage returns: Windows text
// mode writes a text's own "\r\n" as "\r\r\n").
inline std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::vector<std::string> vLines;
    std::istringstream in(ReadFile(path));
    for (std::string strLine; std::getline(in, strLine);) {
        while (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        vLines.push_back(strLine);
    }
    return vLines;
}

// "yyyy.mm.dd<tab>hh:mm:ss.mmm<tab>" at the start of an ADS.log line.
inline bool HasTimeStamp(const std::string& strLine)
{
    static constexpr char kPattern[] = "dddd.dd.dd\tdd:dd:dd.ddd\t";
    constexpr size_t nLength = sizeof kPattern - 1;
    if (strLine.size() < nLength)
        return false;
    for (size_t i = 0; i < nLength; ++i) {
        const bool bDigit = strLine[i] >= '0' && strLine[i] <= '9';
        if (kPattern[i] == 'd' ? !bDigit : strLine[i] != kPattern[i])
            return false;
    }
    return true;
}

// The source of an ADS.log line: "ADS" or the port name.
inline std::string LineSource(const std::string& strLine)
{
    const size_t nStart = strLine.find('\t', strLine.find('\t') + 1) + 1;
    const size_t nEnd = strLine.find('\t', nStart);
    return nStart == 0 || nEnd == std::string::npos ? std::string() : strLine.substr(nStart, nEnd - nStart);
}

// The text after the time stamp and the source of an ADS.log line ("ADS" or the port name).
inline std::string LineText(const std::string& strLine)
{
    size_t nPos = 0;
    for (int i = 0; i < 3; ++i) {
        nPos = strLine.find('\t', nPos);
        if (nPos == std::string::npos)
            return std::string();
        ++nPos;
    }
    return strLine.substr(nPos);
}

inline bool HasLineWithText(const std::vector<std::string>& vLines, const std::string& strText)
{
    for (const std::string& strLine : vLines)
        if (LineText(strLine) == strText)
            return true;
    return false;
}

} // namespace drvtest

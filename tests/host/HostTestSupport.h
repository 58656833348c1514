// What the host stand-in's tests share: a settings file in a fresh temporary folder.
#pragma once

#include "host/TestHooks.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace hosttest {

class TempIni {
public:
    explicit TempIni(const std::string& strText)
    {
        // Unique across the processes that run tests at the same time.
        static const unsigned s_nProcess = std::random_device()();
        static int s_nCount = 0;
        m_folder = std::filesystem::temp_directory_path() /
                   ("host_test_" + std::to_string(s_nProcess) + "_" + std::to_string(++s_nCount));
        std::filesystem::create_directories(m_folder);
        Write(strText);
        VkTestSetIniPath(Path().c_str());
    }
    ~TempIni()
    {
        VkTestSetIniPath("");
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    std::string Path() const { return (m_folder / "Varnek.INI").string(); }
    void Write(const std::string& strText) const { std::ofstream(Path(), std::ios::binary) << strText; }
    std::string Read() const
    {
        std::ifstream in(Path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path m_folder;
};

} // namespace hosttest

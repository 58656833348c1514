// The command-line parse every tool shares, with the same exit statuses: 0 after --help or
// --version, 2 for a usage error (CLI11's own codes, such as 106 and 109, mean nothing to a script).
#pragma once

#include "AdsVersion.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

namespace tools {

// "iohost 1.0.0.245 (commit 0123456789ab)": the build's version, as ADS.DLL's resource has it.
inline std::string VersionText(const char* pszProgram)
{
    std::string strName = pszProgram ? std::filesystem::path(pszProgram).stem().string() : "";
    return strName + " " + ADS_VERSION_TEXT + " (commit " + ADS_VERSION_COMMIT + ")";
}

// True when the program goes on; otherwise CLI11 has printed the help or the error, and nExit is
// what main returns.
inline bool ParseCommandLine(CLI::App& app, int argc, char** argv, int& nExit)
{
    app.set_version_flag("--version", VersionText(argc > 0 ? argv[0] : nullptr), "print the version and exit");
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        nExit = e.get_exit_code() == 0 ? 0 : 2;
        return false;
    }
}

} // namespace tools

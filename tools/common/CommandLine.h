// The command-line parse every tool shares, with the same exit statuses: 0 after --help, 2 for a
// usage error (CLI11's own codes, such as 106 and 109, mean nothing to a script).
#pragma once

#include <CLI/CLI.hpp>

namespace tools {

// True when the program goes on; otherwise CLI11 has printed the help or the error, and nExit is
// what main returns.
inline bool ParseCommandLine(CLI::App& app, int argc, char** argv, int& nExit)
{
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

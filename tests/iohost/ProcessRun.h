// A tool run as a process: its exit status, its standard output, and each line of it as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace iohosttest {

struct ProcessRun {
    int nExit = -1;
    std::vector<nlohmann::json> lines; // a line that is no JSON is a discarded value
    std::string strOut;
};

inline ProcessRun RunProcess(const std::string& strCommand)
{
    ProcessRun run;
    FILE* pipe = popen((strCommand + " 2>/dev/null").c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe)) run.strOut += buf;
    int nStatus = pclose(pipe);
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    size_t start = 0, nl;
    while ((nl = run.strOut.find('\n', start)) != std::string::npos) {
        run.lines.push_back(nlohmann::json::parse(run.strOut.substr(start, nl - start), nullptr, false));
        start = nl + 1;
    }
    return run;
}

} // namespace iohosttest

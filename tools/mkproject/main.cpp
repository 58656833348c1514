// mkproject: writes a project's dBase tables and Varnek.INI from a short text description.
#include "tools/mkproject/FromPlc.h"
#include "tools/mkproject/ProjectWriter.h"
#include "tools/common/CommandLine.h"
#include "platform/Text.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// A file of a project in the folder (what WriteProject would overwrite), or "".
std::string ExistingProjectFile(const std::string& strFolder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* pszFile : {"Varnek.INI", "run/variable.dbf", "run/ports.dbf", "run/units.dbf"}) {
        fs::path path = fs::path(strFolder) / pszFile;
        // With an error_code, exists answers false instead of throwing when the path cannot be
        // examined, so such a path counts as absent.
        if (fs::exists(path, ec)) return path.string();
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    // The switch is looked for at every position before the CLI11 parser exists, because that
    // parser insists on FILE and FOLDER. The other mode gets the unchanged argv and parses it
    // itself.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--from-plc") return mkproject::RunFromPlc(argc, argv);
    }
    CLI::App app{"Writes Master.dbf, include.dbf, units.dbf, variable.dbf, ports.dbf and a Varnek.INI\n"
                 "from a project description (FILE, or - for standard input) into FOLDER."};
    app.footer(std::string(mkproject::DescriptionHelp()) +
               "\nmkproject --from-plc PORT DEVICE [PATTERN] adds tags for a PLC's variables to a project\n"
               "(mkproject --from-plc --help).\n");
    std::string strFile, strFolder;
    bool bForce = false;
    app.add_option("FILE", strFile, "the project description")->required();
    app.add_option("FOLDER", strFolder, "where the project is written (run/, data/, Varnek.INI)")->required();
    app.add_flag("--force", bForce, "overwrite the tables and Varnek.INI of a project already in FOLDER");
    if (int nExit = 0; !tools::ParseCommandLine(app, argc, argv, nExit)) return nExit;
    // Checked before any input is read, so a refusal leaves standard input unread and the folder
    // as it was.
    if (std::string strExisting = ExistingProjectFile(strFolder); !strExisting.empty() && !bForce) {
        std::cerr << "mkproject: " << strFolder << " holds a project already (" << strExisting
                  << "); give --force to overwrite its tables and Varnek.INI\n";
        return 2;
    }

    std::stringstream text;
    if (strFile == "-") {
        // Reads up to end of input, since ParseDescription takes the whole text at once. Empty
        // input sets failbit on text, but str() still gives an empty string.
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(plat::PathFromNarrow(strFile));
        if (!in) {
            std::cerr << "mkproject: cannot read " << strFile << "\n";
            return 2;
        }
        text << in.rdbuf();
    }
    mkproject::ProjectDescription desc;
    std::string strError;
    if (!mkproject::ParseDescription(text.str(), desc, strError)) {
        std::cerr << "mkproject: " << strFile << ": " << strError << "\n";
        return 2;
    }
    // Writing starts only after the whole description has parsed, so a bad line leaves an existing
    // project unchanged even with --force.
    if (!mkproject::WriteProject(desc, strFolder, strError)) {
        std::cerr << "mkproject: " << strError << "\n";
        return 2;
    }
    std::cout << "wrote " << desc.ports.size() << " ports, " << desc.devices.size() << " devices and "
              << desc.tags.size() << " tags to " << strFolder << "\n";
    return 0;
}

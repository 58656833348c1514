// The project scan and the configuration model over generated tables: the input is a project
// description (mkproject's format) whose tables are written and scanned as the driver's start-up
// scans them. Besides running clean under the sanitizers, the model keeps its promises: every
// unit is in UnitsByNumber under its own number and every name in UnitsByName leads to one of
// them, ports are kept under their names, and the OID index agrees with a walk of the variables.
#include "hostif/Settings.h"
#include "host/TestHooks.h"
#include "project/ConfigModel.h"
#include "project/Project.h"
#include "tools/mkproject/ProjectWriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    std::fprintf(stderr, "fuzz_project: the model broke a promise: %s\n", pszWhat);
    std::abort();
}

// One folder per process (parallel fuzzing runs several), removed at exit.
struct Folder {
    fs::path root = fs::temp_directory_path() / ("fuzz_project_" + std::to_string(std::random_device{}()));
    ~Folder()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

void CheckUnit(uint16_t wNumber, const CUnit* pUnit)
{
    Require(pUnit && pUnit->m_wNumber == wNumber, "a unit is kept under its number");
    if (!pUnit->m_pVariables) return;
    for (const auto& [strName, pVariable] : *pUnit->m_pVariables) {
        Require(pVariable && pVariable->m_strName == strName, "a variable is kept under its name");
        for (uint32_t dwOid : {pVariable->m_dwOID, pVariable->m_dwOID + 1})
            Require(pUnit->FindVariableByOID(dwOid) == pUnit->FindVariableByOIDLinear(dwOid),
                    "the OID index agrees with the walk");
    }
}

void CheckModel()
{
    for (const auto& [wNumber, pUnit] : UnitsByNumber) CheckUnit(wNumber, pUnit);
    for (const auto& [strName, pUnit] : UnitsByName) {
        auto it = UnitsByNumber.find(pUnit ? pUnit->m_wNumber : 0);
        Require(it != UnitsByNumber.end() && it->second == pUnit, "a unit's name leads to a unit of UnitsByNumber");
    }
    for (const auto& [strName, pPort] : PortsByName) Require(pPort && pPort->m_strName == strName, "a port is kept under its name");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static const Folder s_folder;
    mkproject::ProjectDescription desc;
    std::string strError;
    if (!mkproject::ParseDescription(std::string(reinterpret_cast<const char*>(pData), nSize), desc, strError)) return 0;
    desc.ini.push_back({"ADS", {{"TraceToLogFile", "0"}, {"TraceServerAddress", ""}}});
    fs::remove_all(s_folder.root / "run");
    if (!mkproject::WriteProject(desc, s_folder.root.string(), strError)) return 0;
    VkTestSetIniPath((s_folder.root / "Varnek.INI").string().c_str());
    ReadDriverSettings();
    BuildVariableMap();
    CheckModel();
    ReleaseConfiguration();
    Require(UnitsByNumber.empty() && UnitsByName.empty() && PortsByName.empty(), "the release empties the model");
    VkTestReset();
    return 0;
}

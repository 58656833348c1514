#include "project/Project.h"

#include "hostif/Settings.h"
#include "platform/MessageBox.h"
#include "platform/Time.h"
#include "project/ConfigModel.h"
#include "project/DbaTable.h"
#include "project/FieldText.h"
#include "trace/Trace.h"

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace fieldtext;

constexpr uint32_t kScanError = kTrcScan | kTrcError;
constexpr size_t kIncludeLimit = 512; // list entries whose include table is read
constexpr int32_t kRetryStepMs = 20;
constexpr const char* kIgnoreQuestion = "\n\nDo you wish to ignore further errors ?";

enum class TableKind { Master, Include, Units, Variable, Ports };

struct ScanState {
    bool bAsk = true; // problems are still put to the operator
    std::vector<std::string> directories; // no two equal without regard to case
    // The duplicate scan's: a name (kept by its variable) to the first variable met with it. Its
    // nodes come from one pool that goes at once: a project may have hundreds of thousands.
    std::pmr::monotonic_buffer_resource scratchPool;
    std::pmr::unordered_map<std::string_view, CVarnekVariable*> firstVariableByName{&scratchPool};
    // The unit of the "UNIT" text of the variable row read last (null: none of this driver's):
    // the rows of a unit mostly come together, and UnitsByName stays as it is while they are read.
    std::string strLastUnitName;
    CUnit* pLastUnit = nullptr;
    bool bLastUnitKnown = false;
};

// The fields of a variable table the scan reads, numbered once per table: of hundreds of
// thousands of rows, each field's text is taken in place.
struct TagFields {
    explicit TagFields(uint32_t hTable)
        : nUnit(DbaFldNumber(hTable, "UNIT")), nAddress(DbaFldNumber(hTable, "ADDR")), nName(DbaFldNumber(hTable, "NAME")),
          nOID(DbaFldNumber(hTable, "OID"))
    {
    }
    int32_t nUnit, nAddress, nName, nOID;
};

// Puts a problem to the operator while the ask state is on; Yes turns it off for the scan.
void AskOperator(ScanState& scan, const std::string& strText)
{
    if (scan.bAsk && plat::ShowMessageBox(strText.c_str(), plat::BoxKind::YesNo) == plat::BoxAnswer::Yes)
        scan.bAsk = false;
}

// A table of the scan, or 0 when it cannot be opened (then reported).
uint32_t OpenScanTable(ScanState& scan, const std::string& strFile, TableKind kind)
{
    uint32_t hTable = 0;
    if (DbaOpenWithRetries(strFile.c_str(), &hTable, kDbaReadOnly) == 0) return hTable;
    bool bOpensDevices = kind != TableKind::Variable && kind != TableKind::Ports;
    Trace(nullptr, kScanError, nullptr, 0,
          bOpensDevices ? "BuildVariableMap: Couldn't open: %s" : "BuildVariableMap: Couldn't open %s", strFile.c_str());
    AskOperator(scan, "Couldn't open " + strFile + (kind == TableKind::Ports ? "" : "!") + kIgnoreQuestion);
    return 0;
}

// Handles the records in order while fOnRecord returns true, never more than the table's size.
template <class OnRecord>
void ReadRecords(uint32_t hTable, OnRecord&& fOnRecord)
{
    int32_t nRecords = 0;
    DbaSize(hTable, &nRecords);
    int32_t nHandled = 0;
    for (uint16_t wStatus = DbaFirstRec(hTable); wStatus == 0 && nHandled < nRecords; wStatus = DbaNextRec(hTable)) {
        ++nHandled;
        if (!fOnRecord()) break;
    }
}

// Opens a table, handles its records (see ReadRecords) and closes it.
template <class OnRecord>
void ScanTable(ScanState& scan, const std::string& strFile, TableKind kind, OnRecord&& fOnRecord)
{
    uint32_t hTable = OpenScanTable(scan, strFile, kind);
    if (!hTable) return;
    ReadRecords(hTable, [&] { return fOnRecord(hTable); });
    DbaClose(hTable);
}

const char* RawField(uint32_t hTable, const char* pszName)
{
    const char* pszText = "";
    DbaFldNameGetDataPtr(hTable, pszName, &pszText);
    return pszText;
}

std::string Field(uint32_t hTable, const char* pszName)
{
    return std::string(TrimRight(RawField(hTable, pszName)));
}

// The same text as Field, in place (see DbaFldGetText).
std::string_view FieldView(uint32_t hTable, int32_t nField)
{
    std::string_view text;
    DbaFldGetText(hTable, nField, &text);
    return TrimRight(text);
}

std::string UpperCase(std::string_view text)
{
    std::string strUpper(text);
    for (char& c : strUpper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return strUpper;
}

// The first Master record of the included project's name gives its directory (untrimmed names).
void AddIncludedProject(ScanState& scan, uint32_t hMaster, const char* pszName)
{
    ReadRecords(hMaster, [&] {
        if (!EqualNoCase(RawField(hMaster, "NAME"), pszName)) return true;
        std::string strPath = Field(hMaster, "PATH");
        for (const std::string& strKnown : scan.directories)
            if (EqualNoCase(strKnown, strPath)) return false;
        scan.directories.push_back(strPath);
        return false;
    });
}

// The run directory and the projects it includes, at any depth.
void ReadDirectoryList(ScanState& scan)
{
    uint32_t hMaster = OpenScanTable(scan, g_settings.strUser + "Master.dbf", TableKind::Master);
    scan.directories.push_back(g_settings.strRun);
    for (size_t i = 0; i < scan.directories.size() && i < kIncludeLimit; ++i) {
        std::string strFile = scan.directories[i] + "include.dbf";
        Trace(nullptr, kTrcScan, nullptr, 0, "BuildVariableMap: Include: %s", strFile.c_str());
        uint32_t hInclude = OpenScanTable(scan, strFile, TableKind::Include);
        if (!hInclude) continue;
        int32_t nRecords = 0;
        DbaSize(hInclude, &nRecords);
        Trace(nullptr, kTrcScan, nullptr, 0, "BuildVariableMap: Records: %d", nRecords);
        ReadRecords(hInclude, [&] {
            const char* pszName = "";
            if (DbaFldNameGetDataPtr(hInclude, "NAME", &pszName) == 0 && hMaster) AddIncludedProject(scan, hMaster, pszName);
            return true;
        });
        DbaClose(hInclude);
    }
    if (hMaster) DbaClose(hMaster);
}

// A units row of this driver: the first row of a number makes the unit, a second one pairs its
// I/O server; every row's name leads to the unit.
void ReadDeviceRow(ScanState& scan, uint32_t hTable)
{
    if (!EqualNoCase(Field(hTable, "PROTOCOL"), kDriverName)) return;
    std::string strName = Field(hTable, "NAME");
    std::string strServer = Field(hTable, "SERVER");
    auto wNumber = static_cast<uint16_t>(ReadDecimal(Field(hTable, "NUMBER").c_str()));
    int32_t nAddress = ReadDecimal(Field(hTable, "ADDR").c_str());
    auto [it, bNew] = UnitsByNumber.try_emplace(wNumber, nullptr);
    if (bNew) {
        it->second = new CUnit(wNumber);
        it->second->m_nAddress = nAddress;
        it->second->m_strIOServer1 = strServer;
    } else {
        CUnit* pUnit = it->second;
        if (pUnit->m_nAddress != nAddress) {
            Trace(nullptr, kScanError, nullptr, 0,
                  "BuildVariableMap: I/O Device '%s' is defined redundant but the other device have another Address", strName.c_str());
            AskOperator(scan, "I/O Device '" + strName + "' is defined redundant but the other device have another Address!" + kIgnoreQuestion);
        }
        if (pUnit->m_strIOServer2.empty()) {
            pUnit->m_strIOServer2 = strServer;
        } else {
            Trace(nullptr, kScanError, nullptr, 0, "BuildVariableMap: I/O Device '%s' has same Number as two other devices", strName.c_str());
            AskOperator(scan, "I/O Device '" + strName + "' has same Number as two other devices!" + kIgnoreQuestion);
        }
    }
    UnitsByName[strName] = it->second;
}

CUnit* UnitNamed(ScanState& scan, std::string_view name)
{
    if (scan.bLastUnitKnown && name == scan.strLastUnitName) return scan.pLastUnit;
    scan.strLastUnitName.assign(name);
    auto it = UnitsByName.find(scan.strLastUnitName);
    scan.pLastUnit = it == UnitsByName.end() ? nullptr : it->second;
    scan.bLastUnitKnown = true;
    return scan.pLastUnit;
}

// A variable row of one of this driver's devices; false (a missing OID) ends the table.
bool ReadTagRow(ScanState& scan, uint32_t hTable, const TagFields& fields)
{
    CUnit* pUnit = UnitNamed(scan, FieldView(hTable, fields.nUnit));
    if (!pUnit) return true;
    pUnit->MakeVariableMap(); // a unit whose rows all lack an OID keeps an empty map
    const std::string_view name = FieldView(hTable, fields.nName);
    uint32_t dwOID = 0;
    if (!ReadOID(FieldView(hTable, fields.nOID), dwOID)) {
        const std::string strName(name);
        Trace(nullptr, kScanError, nullptr, 0, "BuildVariableMap: Missing OID for tag %s", strName.c_str());
        AskOperator(scan, "Missing OID for tag " + strName + "!" + kIgnoreQuestion);
        return false;
    }
    pUnit->PutVariable(std::string(name), UpperCase(FieldView(hTable, fields.nAddress)), dwOID); // the later row of a name wins
    return true;
}

// A ports row; the first row of a port name wins.
void ReadPortRow(uint32_t hTable)
{
    std::string strServer = Field(hTable, "SERVER");
    std::string strName = Field(hTable, "NAME");
    if (PortsByName.count(strName)) return;
    auto* pPort = new CPort(strName);
    pPort->m_strServer = strServer;
    pPort->m_strOptions = Field(hTable, "OPTIONS");
    pPort->m_strComment = Field(hTable, "COMMENT");
    PortsByName.emplace(strName, pPort);
}

// A tag name met in a second unit is reported; both definitions stay.
void ScanForDoubleTags(ScanState& scan)
{
    Trace(nullptr, kTrcScan, nullptr, 0, "BuildVariableMap: Scanning for double defined tags");
    size_t nVariables = 0;
    for (const auto& [wNumber, pUnit] : UnitsByNumber) nVariables += pUnit->m_pVariables ? pUnit->m_pVariables->size() : 0;
    scan.firstVariableByName.reserve(nVariables);
    for (const auto& [wNumber, pUnit] : UnitsByNumber) {
        if (!pUnit->m_pVariables) continue;
        for (const auto& [strName, pVariable] : *pUnit->m_pVariables) {
            auto [it, bNew] = scan.firstVariableByName.try_emplace(strName, pVariable);
            if (bNew) continue;
            Trace(nullptr, kScanError, nullptr, 0,
                  "BuildVariableMap: Variable %s in unit number %d is defined more than once (OID 0x%08x / 0x%08x)",
                  strName.c_str(), pUnit->m_wNumber, pVariable->m_dwOID, it->second->m_dwOID);
            AskOperator(scan, "Variable " + strName + " is defined more than once." + kIgnoreQuestion);
        }
    }
    Trace(nullptr, kTrcScan, nullptr, 0, "BuildVariableMap: Scanned through %d tags in %d units",
          static_cast<int>(scan.firstVariableByName.size()), static_cast<int>(UnitsByNumber.size()));
}

void TraceDevices(uint32_t dwLevelMask)
{
    for (const auto& [strName, pUnit] : UnitsByName)
        Trace(nullptr, kTrcScanDevices, nullptr, 0, "Found ADS I/O Device name '%s' in DBF's, I/O Device Number: %d",
              strName.c_str(), pUnit->m_wNumber);
    for (const auto& [wNumber, pUnit] : UnitsByNumber) {
        if (!pUnit->m_pVariables) {
            Trace(nullptr, kTrcScanDevices, nullptr, 0,
                  "InitUnit -> ADS I/O Device Number %d was found in DBF's, AMSPort (Address): %d, IOServer1: %s, IOServer2: %s",
                  pUnit->m_wNumber, pUnit->m_nAddress, pUnit->m_strIOServer1.c_str(), pUnit->m_strIOServer2.c_str());
            continue;
        }
        Trace(nullptr, kTrcScanDevices, nullptr, 0,
              "InitUnit -> ADS I/O Device Number %d was found in DBF's, AMSPort (Address): %d, IOServer1: %s, IOServer2: %s, Variables: %d",
              pUnit->m_wNumber, pUnit->m_nAddress, pUnit->m_strIOServer1.c_str(), pUnit->m_strIOServer2.c_str(),
              static_cast<int>(pUnit->m_pVariables->size()));
        if (!(dwLevelMask & kTrcScanVariables)) continue;
        for (const auto& [strName, pVariable] : *pUnit->m_pVariables)
            Trace(nullptr, kTrcScanVariables, nullptr, 0, "I/O Dev Number: %d, Variable: %s, OID: 0x%08x, Address: %s",
                  pUnit->m_wNumber, strName.c_str(), pVariable->m_dwOID, pVariable->m_strAddress.c_str());
    }
}

void WaitBeforeRetry()
{
    for (int32_t nSlept = 0; nSlept < g_settings.nDatabaseOpenDelay; nSlept += kRetryStepMs) plat::SleepMs(kRetryStepMs);
}

} // namespace

uint16_t DbaOpenWithRetries(const char* pszFileName, uint32_t* phTable, int nMode)
{
    const int64_t nRetries = g_settings.nDatabaseOpenRetries;
    if (nRetries < 0) return 2;
    for (int64_t nFailed = 1;; ++nFailed) {
        uint16_t wStatus = DbaOpen(pszFileName, phTable, nMode);
        if (wStatus == 0) return 0;
        Trace(nullptr, kScanError, nullptr, 0, "BuildVariableMap: Retrying (%d/%d) in %d msecs, failed to open: %s",
              static_cast<int>(nFailed), static_cast<int>(nRetries + 1), g_settings.nDatabaseOpenDelay, pszFileName);
        WaitBeforeRetry();
        if (nFailed > nRetries) return wStatus;
    }
}

void BuildVariableMap()
{
    ScanState scan;
    scan.bAsk = !g_settings.bIgnoreStartupErrors;
    ReadDirectoryList(scan);
    for (const std::string& strDirectory : scan.directories)
        ScanTable(scan, strDirectory + "units.dbf", TableKind::Units, [&](uint32_t h) { ReadDeviceRow(scan, h); return true; });
    for (const std::string& strDirectory : scan.directories) {
        std::optional<TagFields> fields;
        ScanTable(scan, strDirectory + "variable.dbf", TableKind::Variable, [&](uint32_t h) {
            if (!fields) fields.emplace(h);
            return ReadTagRow(scan, h, *fields);
        });
    }
    for (const std::string& strDirectory : scan.directories)
        ScanTable(scan, strDirectory + "ports.dbf", TableKind::Ports, [&](uint32_t h) { ReadPortRow(h); return true; });
    if (g_settings.bScanForDoubleTagNames) ScanForDoubleTags(scan);
    // The trace keeps the driver-wide mask to itself; it is read from the same key.
    uint32_t dwLevelMask = TraceLevelFromText(GetChannelString(nullptr, "TraceLevel", ""));
    if (dwLevelMask & (kTrcScanDevices | kTrcScanVariables)) TraceDevices(dwLevelMask);
    for (const auto& [wNumber, pUnit] : UnitsByNumber) pUnit->IndexVariablesByOID();
}

// Project fixtures for the reader and scan tests and the benchmark: dBase tables written through
// mkproject's writer (shapelib, a writer independent of the driver's reader, where Debian's
// package is found; the project's own on Windows), temporary folders, the settings file and the
// trace log.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct Column {
    std::string strName;
    char chType = 'C'; // C, N, D or L
    int nWidth = 20;
    int nDecimals = 0;
};

struct Row {
    std::vector<std::string> values; // one per column
    bool bDeleted = false;
};

// Writes a table. A numeric field's value that is not an integer is stored as written, so that
// tests can give the reader the texts a careless editor leaves behind.
void WriteTable(const std::string& strPath, const std::vector<Column>& columns, const std::vector<Row>& rows);

// The tables of a project folder, with the fields the driver reads and a few it does not.
struct MasterRow { std::string strName, strPath; };
struct UnitRow { std::string strProtocol, strName, strServer, strNumber, strAddr; bool bDeleted = false; };
struct TagRow { std::string strUnit, strName, strAddr, strOID; bool bDeleted = false; };
struct PortRow { std::string strName, strServer, strOptions, strComment; };

// strFolder ends in a separator.
void WriteMaster(const std::string& strFolder, const std::vector<MasterRow>& rows);
void WriteIncludes(const std::string& strFolder, const std::vector<std::string>& names);
void WriteUnits(const std::string& strFolder, const std::vector<UnitRow>& rows);
void WriteTags(const std::string& strFolder, const std::vector<TagRow>& rows);
void WritePorts(const std::string& strFolder, const std::vector<PortRow>& rows);

// A path in the driver's form (backslashes) for a native one.
std::string DriverPath(const std::string& strNative);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // The native path of a subfolder (made when missing), ending in a separator; "" is the root.
    std::string Sub(const std::string& strName) const;

private:
    std::string m_strRoot;
};

// Writes a settings file: sections in order, each with its keys in order.
using IniSection = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
void WriteIni(const std::string& strPath, const std::vector<IniSection>& sections);

// The texts of the driver's log lines (what follows the date, the time and the port column).
std::vector<std::string> ReadTraceTexts(const std::string& strLogPath);

} // namespace fixture

// The part of a host project that iohost reads itself (besides what the driver reads): the ports,
// this driver's I/O devices and the tags, from ports.dbf, units.dbf and variable.dbf, and how a
// tag becomes the fields of a read or write DCB.
#pragma once

#include "host/Engine.h"

#include <cstdint>
#include <optional>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace iohost {

struct PortRow { std::string strName, strServer, strOptions, strComment, strBoard; };
// strAddress: the ADDR text as units.dbf holds it; the driver reads the AMS port from it.
struct DeviceRow { std::string strName, strServer, strPort; int nNumber = 0; std::string strAddress; };
// The AMS port the driver reads from a device's ADDR text (as "%d" reads it; 0 without digits).
inline int AmsPortOf(const DeviceRow& device) { return std::atoi(device.strAddress.c_str()); }

// A tag's value kind: the project's TYPE column.
enum class TagType { Digital, Int, Real, Long, String, Byte };

struct TagRow {
    std::string strName, strUnit, strAddress;
    TagType eType = TagType::Long;
    uint32_t dwOid = 0;
    uint32_t dwSpecialCode = 0; // 0, or the unit type code of a special tag (@DeviceVersion ...)
    int nArrayCount = 0;        // array tags: the elements the address asks for; 0: not an array
};

class CHostProject {
public:
    // Reads the three tables of the run folder; false with the reason.
    bool Load(const std::string& strRunFolder, std::string& strError);

    const std::string& RunFolder() const { return m_strRunFolder; }
    std::string DefaultServer() const; // SERVER of the first ports.dbf row
    const TagRow* FindTag(const std::string& strName) const;     // exact, then letter case ignored
    // Why a row of variable.dbf with that name is no tag iohost serves ("unsupported TYPE
    // 'FLOAT' for tag X"); empty when there is no such row.
    std::string WhyNotServed(const std::string& strName) const;
    const std::vector<TagRow>& Tags() const { return m_tags; }
    // The rows of variable.dbf that are no tag iohost serves: name, and why.
    const std::vector<std::pair<std::string, std::string>>& UnservedRows() const { return m_unserved; }
    const DeviceRow* FindDevice(const std::string& strName, const std::string& strServer) const;
    const PortRow* FindPort(const std::string& strName) const;
    std::vector<PortRow> PortsOf(const std::string& strServer) const;
    std::vector<DeviceRow> DevicesOn(const std::string& strPort, const std::string& strServer) const;

private:
    void IndexRows(); // the maps below, built once after the tables are read

    std::string m_strRunFolder;
    std::vector<PortRow> m_ports;
    std::vector<DeviceRow> m_devices;
    std::vector<TagRow> m_tags;
    std::vector<std::pair<std::string, std::string>> m_unserved; // name, why
    // Row indexes by name as written and by name in lower case (the first row of a name wins).
    std::unordered_map<std::string, size_t> m_tagsByName, m_tagsByFoldedName, m_unservedByFoldedName;
    std::unordered_map<std::string, size_t> m_devicesByFoldedKey; // device name and server
};

// A tag as named on the command line: NAME, NAME[i] (one element) or NAME[i:n] (n elements from
// element i, 0-based within the tag's range).
struct TagSelector {
    std::string strName;
    std::optional<int> nFirst;
    std::optional<int> nCount;
    bool bElement = false; // NAME[i]: a single element, printed as a scalar
};
std::optional<TagSelector> ParseTagSelector(const std::string& strText);

// The DCB fields of one read or write of a tag (the request's channel, unit and data are the
// session's), and how its value area reads.
struct DcbFields {
    host::TagRequest request;
    int nElements = 1;        // values in the value area
    bool bArrayValue = false; // printed as an array
};
// False with the reason when the selection does not fit the tag.
bool MakeDcbFields(const TagRow& tag, const TagSelector& sel, DcbFields& fields, std::string& strError);

const char* TagTypeName(TagType eType);

} // namespace iohost

// Writes a host project (the dBase tables the driver and iohost read, and a Varnek.INI) from a
// short text description. Used by the mkproject program, by iohost's demo and by tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mkproject {

struct PortRow { std::string name, server, options, comment, board; };
struct DeviceRow { std::string name, server, port, protocol = "ADS"; int number = 0, addr = 0; };
struct TagRow { std::string name, device, addr, type, oid; };

struct ProjectDescription {
    std::string server = "IOSERVER";
    std::vector<PortRow> ports;
    std::vector<DeviceRow> devices;
    std::vector<TagRow> tags;
    // INI sections in the order first named, each with its keys in order.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> ini;
};

// Parses the description text; on a bad line returns false with "line N: why" in strError.
bool ParseDescription(const std::string& strText, ProjectDescription& desc, std::string& strError);

// Writes folder/run/{Master,include,units,variable,ports}.dbf, folder/data/ and folder/Varnek.INI.
// Tags without an OID get one (0x1000 apart, so that array elements never collide).
bool WriteProject(const ProjectDescription& desc, const std::string& strFolder, std::string& strError);

// The description format, for --help.
const char* DescriptionHelp();

} // namespace mkproject

// Whether a host tag type holds a PLC type, decided by the driver's own conversion: probe values
// of the PLC type go to the host type and back, and the type holds the PLC type when every one
// comes back unchanged. What is lost otherwise is said in words (saturation, truncation,
// rounding).
#pragma once

#include "tools/iohost/HostProject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace iohost {

struct HostFit {
    bool bHolds = false;
    std::string strKind; // what is lost: "saturation", "truncation" or "rounding"
    std::string strLoss; // e.g. "saturates outside -32768..32767"
};

// One value of a PLC type (normalised by the driver; dwSize bytes, of a string the whole
// variable) in a host tag of type eHost.
HostFit FitOf(uint32_t dwAdsType, uint32_t dwSize, TagType eHost);

// The other direction: whether every value a host tag of type eHost writes reaches the PLC type
// unchanged; strLoss says what a written value does ("saturates outside 0..65535").
HostFit WriteFitOf(uint32_t dwAdsType, uint32_t dwSize, TagType eHost);

// The host types a scalar tag may have, and those an array tag may have, best first.
const std::vector<TagType>& ScalarHostTypes();
const std::vector<TagType>& ArrayHostTypes();

// Bytes one value of the host type takes in a DCB's value area (256 bytes in all).
int HostValueSize(TagType eHost);
constexpr int kValueAreaSize = 256;

// The ADS data type's name for people: "UINT", "LREAL", ..; "type 65" for one without a name.
std::string AdsTypeName(uint32_t dwAdsType);

} // namespace iohost

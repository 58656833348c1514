/*
 * Decides by trial which values survive between a PLC type and a host tag type. A set of boundary
 * values is made for the source type, each is sent through ConvertValue to the other type and
 * back, and a value that returns changed, or not at all, is a loss. FitOf tries PLC values in a
 * host tag and WriteFitOf tries host values in a PLC variable; both collect their losses through
 * NoteLoss. The host side's type and length come from MakeDcbFields, so the trial uses the same
 * layout as a real request.
 */
#include "tools/iohost/HostFit.h"

#include "symbols/Convert.h"
#include "symbols/SymbolTables.h"

#include <cstring>
#include <limits>

namespace iohost {
namespace {

enum class Loss { Saturation, Truncation, Rounding };

// A value as it lies in memory, its length being the size of the source type. The loss is fixed
// when the probe is made; the round trip only tells whether it occurs.
struct Probe {
    std::vector<uint8_t> bytes;
    Loss eLoss; // what a change of this value shows
};

template <class T>
Probe Value(T v, Loss eLoss)
{
    Probe p{std::vector<uint8_t>(sizeof v), eLoss};
    std::memcpy(p.bytes.data(), &v, sizeof v);
    return p;
}

// The two ends of the range show saturation. Four-byte types also get 16777217, which is 2^24 + 1:
// a float has 24 significant bits and would give back 16777216. Narrower integers fit in those
// bits, so they need no such probe.
template <class T>
std::vector<Probe> IntegerProbes()
{
    std::vector<Probe> probes = {Value(std::numeric_limits<T>::min(), Loss::Saturation),
                                 Value(std::numeric_limits<T>::max(), Loss::Saturation), Value(T(1), Loss::Saturation)};
    if (sizeof(T) == 4) probes.push_back(Value(T(16777217), Loss::Rounding)); // the first integer a float misses
    return probes;
}

// Values of a PLC type to try in a host tag. An empty result means that no trial is possible, and
// both callers then report that the type does not hold. For text the whole variable is filled: 81
// bytes give 80 characters and the closing zero, and size 0 gives no probe because there would be
// no byte for that zero.
std::vector<Probe> Probes(uint32_t dwAdsType, uint32_t dwSize)
{
    switch (dwAdsType) {
    case kAdsTypeBit: return {Value(uint8_t(0), Loss::Saturation), Value(uint8_t(1), Loss::Saturation)};
    case kAdsTypeInt8: return IntegerProbes<int8_t>();
    case kAdsTypeUInt8: return IntegerProbes<uint8_t>();
    case kAdsTypeInt16: return IntegerProbes<int16_t>();
    case kAdsTypeUInt16: return IntegerProbes<uint16_t>();
    case kAdsTypeInt32: return IntegerProbes<int32_t>();
    case kAdsTypeUInt32: return IntegerProbes<uint32_t>();
    case kAdsTypeReal32:
        return {Value(3.0e38f, Loss::Saturation), Value(-3.0e38f, Loss::Saturation), Value(0.5f, Loss::Truncation),
                Value(1.0e-30f, Loss::Truncation)};
    case kAdsTypeString: {
        if (dwSize == 0) return {};
        Probe p{std::vector<uint8_t>(dwSize, 'x'), Loss::Truncation}; // the longest text the variable holds
        p.bytes.back() = 0;
        return {p};
    }
    default: return {};
    }
}

// Values of a host type that a write sends, each with what a change of it shows.
std::vector<Probe> HostProbes(TagType eHost)
{
    switch (eHost) {
    case TagType::Digital: return {Value(uint8_t(0), Loss::Saturation), Value(uint8_t(1), Loss::Saturation)};
    case TagType::Byte: return IntegerProbes<uint8_t>();
    case TagType::Int: return IntegerProbes<int16_t>();
    case TagType::Long: return IntegerProbes<int32_t>();
    case TagType::Real:
        // The fraction first: what a REAL written into an integer loses first.
        return {Value(1.75f, Loss::Truncation), Value(3.0e38f, Loss::Saturation), Value(-3.0e38f, Loss::Saturation)};
    case TagType::String: {
        Probe p{std::vector<uint8_t>(256, 'x'), Loss::Truncation}; // the longest text a tag holds
        p.bytes.back() = 0;
        return {p};
    }
    }
    return {};
}

struct HostSide {
    uint32_t dwType;
    int32_t nLength;
};

// Asks MakeDcbFields for a plain scalar tag of the type instead of keeping a second table of
// lengths here, so the two cannot drift apart.
HostSide HostSideOf(TagType eHost)
{
    TagRow row;
    row.eType = eHost;
    DcbFields fields;
    std::string strWhy;
    MakeDcbFields(row, TagSelector{}, fields, strWhy);
    return {AdsTypeOfRawType(fields.request.nRawType), fields.request.nDataLength};
}

// One value from one type to the other and back through the driver's conversion: unchanged?
bool RoundTrips(uint32_t dwFrom, const std::vector<uint8_t>& value, uint32_t dwTo, int32_t nToLength)
{
    const int32_t nFromLength = int32_t(value.size());
    std::vector<uint8_t> there(static_cast<size_t>(nToLength)), back(value.size());
    // A conversion refused in either direction counts as a loss, the same as a changed value.
    if (!ConvertValue(dwFrom, value.data(), nFromLength, dwTo, there.data(), nToLength) ||
        !ConvertValue(dwTo, there.data(), nToLength, dwFrom, back.data(), nFromLength))
        return false;
    // Text is compared only up to its closing zero, since what lies behind it in the buffer is not
    // part of the value. Other types must match byte for byte.
    if (dwFrom == kAdsTypeString)
        return std::strncmp(reinterpret_cast<const char*>(back.data()), reinterpret_cast<const char*>(value.data()),
                            value.size()) == 0;
    return back == value;
}

// One probe, PLC to host and back, through the DCB fields iohost sends for the host type.
bool RoundTrips(uint32_t dwAdsType, const Probe& probe, TagType eHost)
{
    const HostSide host = HostSideOf(eHost);
    return RoundTrips(dwAdsType, probe.bytes, host.dwType, host.nLength);
}

std::string PlcRange(uint32_t dwAdsType)
{
    switch (dwAdsType) {
    case kAdsTypeBit: return "0..1";
    case kAdsTypeInt8: return "-128..127";
    case kAdsTypeUInt8: return "0..255";
    case kAdsTypeInt16: return "-32768..32767";
    case kAdsTypeUInt16: return "0..65535";
    case kAdsTypeInt32: return "-2147483648..2147483647";
    case kAdsTypeUInt32: return "0..4294967295";
    default: return "of the PLC type";
    }
}

std::string WriteLossText(Loss eLoss, uint32_t dwAdsType, uint32_t dwSize)
{
    switch (eLoss) {
    case Loss::Saturation: return "saturates outside " + PlcRange(dwAdsType);
    case Loss::Truncation:
        // One byte of the variable is the closing zero: 81 bytes hold 80 characters. The test
        // keeps size 0 from wrapping around in the unsigned subtraction.
        if (dwAdsType == kAdsTypeString) return "is cut to " + std::to_string(dwSize ? dwSize - 1 : 0) + " characters";
        return "loses its fraction";
    case Loss::Rounding: return "is rounded above 16777216";
    }
    return "changes";
}

// Words for a PLC value read into a host tag, so ranges are those of the host type; WriteLossText
// names the PLC type's range instead.
std::string LossText(Loss eLoss, TagType eHost, uint32_t dwAdsType)
{
    switch (eLoss) {
    case Loss::Saturation:
        switch (eHost) {
        case TagType::Digital: return "keeps only 0 and 1";
        case TagType::Byte: return "saturates outside 0..255";
        case TagType::Int: return "saturates outside -32768..32767";
        case TagType::Long: return "saturates outside -2147483648..2147483647";
        case TagType::String: return dwAdsType == kAdsTypeReal32 ? "keeps six decimals" : "changes the value";
        case TagType::Real: return "changes the value";
        }
        break;
    case Loss::Truncation:
        if (dwAdsType == kAdsTypeString)
            return eHost == TagType::String ? "truncates the text after 255 characters" : "keeps only the number the text begins with";
        return eHost == TagType::String ? "keeps six decimals" : "truncates the fractions";
    case Loss::Rounding: return "rounds integers above 16777216";
    }
    return "changes the value";
}

const char* KindName(Loss eLoss)
{
    switch (eLoss) {
    case Loss::Saturation: return "saturation";
    case Loss::Truncation: return "truncation";
    case Loss::Rounding: return "rounding";
    }
    return "";
}

// A probe that did not come back: the first loss names the kind; later ones join its text.
void NoteLoss(HostFit& fit, Loss eLoss, const std::string& strLoss)
{
    // bHolds doubles as "no loss noted yet", so a caller must set it to true before the first
    // probe.
    if (fit.bHolds) {
        fit.strKind = KindName(eLoss);
        fit.strLoss = strLoss;
    } else if (fit.strLoss.find(strLoss) == std::string::npos) {
        // Reached only for a text not yet contained, so probes with the same wording add it once.
        // REAL into INT ends as "saturates outside -32768..32767 and truncates the fractions",
        // although four probes failed, and its kind stays "saturation".
        fit.strLoss += " and " + strLoss;
    }
    fit.bHolds = false;
}

} // namespace

// Tries each PLC probe in the host type. The order of the probes matters, because the first one
// lost sets strKind.
HostFit FitOf(uint32_t dwAdsType, uint32_t dwSize, TagType eHost)
{
    std::vector<Probe> probes = Probes(dwAdsType, dwSize);
    HostFit fit;
    fit.bHolds = !probes.empty();
    for (const Probe& probe : probes) {
        if (RoundTrips(dwAdsType, probe, eHost)) continue;
        NoteLoss(fit, probe.eLoss, LossText(probe.eLoss, eHost, dwAdsType));
    }
    // Without probes the loop noted nothing, so the kind and text are filled in here for the
    // caller to print.
    if (probes.empty()) {
        fit.strKind = "truncation";
        fit.strLoss = "the driver converts no value of it";
    }
    return fit;
}

// Swaps the roles of FitOf: the probes belong to the host type and the target buffer has the PLC
// variable's size. A REAL tag on an INT variable loses 1.75 first, so the kind is "truncation" and
// the text "loses its fraction and saturates outside -32768..32767".
HostFit WriteFitOf(uint32_t dwAdsType, uint32_t dwSize, TagType eHost)
{
    const HostSide host = HostSideOf(eHost);
    HostFit fit;
    fit.bHolds = !Probes(dwAdsType, dwSize).empty(); // a type the driver converts
    // Here strKind and strLoss stay empty, unlike in FitOf, so a caller must not expect a text
    // with every false bHolds.
    if (!fit.bHolds) return fit;
    for (const Probe& probe : HostProbes(eHost)) {
        // An integer beyond a float's precision shows rounding only where the PLC keeps a float.
        if (probe.eLoss == Loss::Rounding && dwAdsType != kAdsTypeReal32) continue;
        if (RoundTrips(host.dwType, probe.bytes, dwAdsType, int32_t(dwSize))) continue;
        NoteLoss(fit, probe.eLoss, WriteLossText(probe.eLoss, dwAdsType, dwSize));
    }
    return fit;
}

// Ordered from the smallest value size to the largest, so a caller that takes the first type that
// holds gets the most compact one. The order is part of the result.
const std::vector<TagType>& ScalarHostTypes()
{
    static const std::vector<TagType> kTypes = {TagType::Digital, TagType::Byte, TagType::Int,
                                                TagType::Long, TagType::Real, TagType::String};
    return kTypes;
}

// Array tags of DIGITAL and STRING are not served (MakeDcbFields).
const std::vector<TagType>& ArrayHostTypes()
{
    static const std::vector<TagType> kTypes = {TagType::Byte, TagType::Int, TagType::Long, TagType::Real};
    return kTypes;
}

// By MakeDcbFields' scalar rules this is 1 for DIGITAL and BYTE, 2 for INT, 4 for LONG and REAL,
// and 256 for STRING.
int HostValueSize(TagType eHost)
{
    TagRow row;
    row.eType = eHost;
    DcbFields fields;
    std::string strWhy;
    MakeDcbFields(row, TagSelector{}, fields, strWhy);
    return fields.request.nDataLength;
}

// For messages only. A number without a case still gives a usable text, for instance 99 gives
// "type 99".
std::string AdsTypeName(uint32_t dwAdsType)
{
    switch (dwAdsType) {
    case 2: return "INT";
    case 3: return "DINT";
    case 4: return "REAL";
    case 5: return "LREAL";
    case 16: return "SINT";
    case 17: return "USINT";
    case 18: return "UINT";
    case 19: return "UDINT";
    case 20: return "LINT";
    case 21: return "ULINT";
    case 30: return "STRING";
    case 31: return "WSTRING";
    case 33: return "BOOL";
    case 65: return "BIGTYPE";
    default: return "type " + std::to_string(dwAdsType);
    }
}

} // namespace iohost

/*
 * Decides whether a host tag type can hold a PLC type by sending sample values through the
 * driver's conversion and back. FitOf takes the samples from Probes, RoundTrips converts each one
 * both ways, and LossText and KindName put a failure into words. The host side's raw type and
 * length come from MakeDcbFields, so the test uses the same fields as a real request. No state is
 * kept between calls apart from the constant type lists.
 */
#include "tools/iohost/HostFit.h"

#include "symbols/Convert.h"
#include "symbols/SymbolTables.h"

#include <cstring>
#include <limits>

namespace iohost {
namespace {

enum class Loss { Saturation, Truncation, Rounding };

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

template <class T>
std::vector<Probe> IntegerProbes()
{
    std::vector<Probe> probes = {Value(std::numeric_limits<T>::min(), Loss::Saturation),
                                 Value(std::numeric_limits<T>::max(), Loss::Saturation), Value(T(1), Loss::Saturation)};
    // The limits alone can miss a float's rounding: -2147483648 is a power of two and exact in a
    // float, and 2147483647 becomes 2147483648, which a saturating way back could turn into the
    // maximum again. 16777217 becomes 16777216 and stays wrong.
    if (sizeof(T) == 4) probes.push_back(Value(T(16777217), Loss::Rounding)); // the first integer a float misses
    return probes;
}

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
        // The two large values lie near the ends of the float range and catch hosts with a smaller
        // one. 0.5 catches integer hosts, and 1.0e-30 catches a text with a fixed number of
        // decimals, where 0.5 would survive.
        return {Value(3.0e38f, Loss::Saturation), Value(-3.0e38f, Loss::Saturation), Value(0.5f, Loss::Truncation),
                Value(1.0e-30f, Loss::Truncation)};
    case kAdsTypeString: {
        // Without this, back() below would be called on an empty vector. FitOf takes the empty
        // list as "does not hold".
        if (dwSize == 0) return {};
        Probe p{std::vector<uint8_t>(dwSize, 'x'), Loss::Truncation}; // the longest text the variable holds
        p.bytes.back() = 0;
        return {p};
    }
    default: return {};
    }
}

// One probe, PLC to host and back, through the DCB fields iohost sends for the host type.
bool RoundTrips(uint32_t dwAdsType, const Probe& probe, TagType eHost)
{
    TagRow row;
    row.eType = eHost;
    DcbFields fields;
    std::string strWhy;
    // A default row has neither a special code nor an array count, and a default selector names no
    // element, so this takes the scalar branch, which cannot fail; hence the unused result.
    MakeDcbFields(row, TagSelector{}, fields, strWhy);
    uint32_t dwHostType = AdsTypeOfRawType(fields.request.nRawType);
    int32_t nHostLength = fields.request.nDataLength;
    int32_t nPlcLength = int32_t(probe.bytes.size());
    std::vector<uint8_t> host(static_cast<size_t>(nHostLength)), back(probe.bytes.size());
    if (!ConvertValue(dwAdsType, probe.bytes.data(), nPlcLength, dwHostType, host.data(), nHostLength) ||
        !ConvertValue(dwHostType, host.data(), nHostLength, dwAdsType, back.data(), nPlcLength))
        return false;
    // Texts count as equal up to their terminator, because what the conversion leaves behind it in
    // the buffer is not part of the value.
    if (dwAdsType == kAdsTypeString)
        return std::strncmp(reinterpret_cast<const char*>(back.data()), reinterpret_cast<const char*>(probe.bytes.data()),
                            probe.bytes.size()) == 0;
    return back == probe.bytes;
}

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
        // Leaves the inner switch for a value outside the enum; the general wording at the end
        // then applies.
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

} // namespace

HostFit FitOf(uint32_t dwAdsType, uint32_t dwSize, TagType eHost)
{
    std::vector<Probe> probes = Probes(dwAdsType, dwSize);
    HostFit fit;
    fit.bHolds = !probes.empty();
    // While bHolds is still true no probe has failed yet, so the first failure sets the kind and
    // later ones only add text. If a REAL fails in an INT tag on both 3.0e38 values and on 0.5,
    // the kind is "saturation" and the text "saturates outside -32768..32767 and truncates the
    // fractions"; the find() drops the repeated wording.
    for (const Probe& probe : probes) {
        if (RoundTrips(dwAdsType, probe, eHost)) continue;
        std::string strLoss = LossText(probe.eLoss, eHost, dwAdsType);
        if (fit.bHolds) {
            fit.strKind = KindName(probe.eLoss);
            fit.strLoss = strLoss;
        } else if (fit.strLoss.find(strLoss) == std::string::npos) {
            fit.strLoss += " and " + strLoss;
        }
        fit.bHolds = false;
    }
    if (probes.empty()) {
        fit.strKind = "truncation";
        fit.strLoss = "the driver converts no value of it";
    }
    return fit;
}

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

// Gives 1 for DIGITAL and BYTE, 2 for INT, 4 for LONG and REAL and 256 for STRING, so one STRING
// fills kValueAreaSize alone.
int HostValueSize(TagType eHost)
{
    TagRow row;
    row.eType = eHost;
    DcbFields fields;
    std::string strWhy;
    MakeDcbFields(row, TagSelector{}, fields, strWhy);
    return fields.request.nDataLength;
}

// Knows more types than Probes has values for: LREAL has a name here, yet FitOf reports that the
// driver converts no value of it.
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

/*
 * Turns the raw bytes of a tag's value into JSON, and the text of a write into bytes plus the JSON
 * of what was written. Both directions handle a string tag as a whole and pass the other types on
 * element by element, so one routine per direction knows each type's width and range. The same
 * element routines serve single values and arrays; fields decides which of the two applies and how
 * many elements there are. Two text helpers render JSON values and driver error numbers for
 * people.
 */
#include "tools/iohost/Values.h"

#include "platform/Text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <strings.h>

namespace iohost {
namespace {

// Copies the bytes because p may lie at an address not aligned for T, where a cast pointer would
// be undefined behaviour. The caller must have sizeof(T) readable bytes at p.
template <typename T>
T ReadLe(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void AppendLe(std::vector<uint8_t>& bytes, T v)
{
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    bytes.insert(bytes.end(), b, b + sizeof v);
}

// The shortest text that reads back as the same float, as a JSON number.
Json FloatJson(float f)
{
    if (!std::isfinite(f)) return nullptr;
    char sz[32];
    auto [end, ec] = std::to_chars(sz, sz + sizeof sz, f);
    // Widening the float directly would show its rounding: 0.1f would become 0.10000000149011612.
    // Going through the shortest text gives 0.1. to_chars writes no terminator, hence the string
    // built up to end.
    return std::strtod(std::string(sz, end).c_str(), nullptr);
}

// Only bit 0 of a Digital's byte counts, so 1 and 3 are true and 2 is false. A string has no
// element form here and gives null; DecodeValue handles it before coming here.
Json DecodeElement(TagType eType, const uint8_t* p)
{
    switch (eType) {
    case TagType::Digital: return (p[0] & 1) != 0;
    case TagType::Int: return ReadLe<int16_t>(p);
    case TagType::Real: return FloatJson(ReadLe<float>(p));
    case TagType::Long: return ReadLe<int32_t>(p);
    case TagType::Byte: return p[0];
    case TagType::String: break;
    }
    return nullptr;
}

int ElementBytes(TagType eType)
{
    return eType == TagType::Int ? 2 : (eType == TagType::Real || eType == TagType::Long) ? 4 : 1;
}

// The whole text must be one decimal number in the range. from_chars takes no leading blank or
// plus sign, an empty text or an overflow sets ec, and "12x" fails because end stops at the x.
bool ParseLong(const std::string& s, long long nMin, long long nMax, long long& v)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && v >= nMin && v <= nMax;
}

// Appends one element's bytes and sets json only when it returns true, so a refused text adds
// nothing to bytes.
bool EncodeElement(TagType eType, const std::string& s, std::vector<uint8_t>& bytes, Json& json)
{
    long long v = 0;
    switch (eType) {
    case TagType::Digital:
        if (strcasecmp(s.c_str(), "true") == 0 || s == "1") { bytes.push_back(1); json = true; return true; }
        if (strcasecmp(s.c_str(), "false") == 0 || s == "0") { bytes.push_back(0); json = false; return true; }
        return false;
    case TagType::Int:
        if (!ParseLong(s, INT16_MIN, INT16_MAX, v)) return false;
        AppendLe(bytes, static_cast<int16_t>(v));
        json = v;
        return true;
    case TagType::Long:
        if (!ParseLong(s, INT32_MIN, INT32_MAX, v)) return false;
        AppendLe(bytes, static_cast<int32_t>(v));
        json = v;
        return true;
    case TagType::Byte:
        if (!ParseLong(s, 0, 255, v)) return false;
        bytes.push_back(static_cast<uint8_t>(v));
        json = v;
        return true;
    case TagType::Real: {
        char* pszEnd = nullptr;
        float f = std::strtof(s.c_str(), &pszEnd);
        // Refuses trailing characters, "nan", "inf" and numbers too large for a float, which
        // strtof returns as infinity. The JSON is made from the float, not the text: "16777217" is
        // reported as 16777216.0, the value really sent.
        if (s.empty() || *pszEnd != '\0' || !std::isfinite(f)) return false;
        AppendLe(bytes, f);
        json = FloatJson(f);
        return true;
    }
    case TagType::String: break;
    }
    return false;
}

} // namespace

Json DecodeValue(TagType eType, const uint8_t* pData, const DcbFields& fields)
{
    // The scan stops at the first NUL or after 256 bytes, which matches the 255 characters and NUL
    // that EncodeValue allows.
    if (eType == TagType::String)
        return std::string(reinterpret_cast<const char*>(pData), strnlen(reinterpret_cast<const char*>(pData), 256));
    if (!fields.bArrayValue) return DecodeElement(eType, pData);
    Json values = Json::array();
    for (int i = 0; i < fields.nElements; ++i) values.push_back(DecodeElement(eType, pData + i * ElementBytes(eType)));
    return values;
}

bool EncodeValue(TagType eType, const std::string& strText, const DcbFields& fields,
                 std::vector<uint8_t>& bytes, Json& jsonWritten, std::string& strError)
{
    bytes.clear();
    if (eType == TagType::String) {
        if (strText.size() > 255) {
            strError = "a text of at most 255 characters";
            return false;
        }
        bytes.assign(strText.begin(), strText.end());
        bytes.push_back(0);
        jsonWritten = strText;
        return true;
    }
    std::vector<std::string> parts;
    if (fields.bArrayValue) {
        std::stringstream in(strText);
        for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
        // The count must fit the selection exactly: for NAME[2:3] the text "1,2,3" passes and
        // "1,2" does not. As Int values those three become the six bytes of three 16-bit numbers,
        // in order.
        if (static_cast<int>(parts.size()) != fields.nElements) {
            strError = std::to_string(fields.nElements) + " comma-separated values";
            return false;
        }
        jsonWritten = Json::array();
    } else {
        parts.push_back(strText);
    }
    for (const std::string& part : parts) {
        Json one;
        if (!EncodeElement(eType, part, bytes, one)) {
            strError = "'" + part + "' is not a " + TagTypeName(eType) + " value";
            return false;
        }
        if (fields.bArrayValue) jsonWritten.push_back(one);
        else jsonWritten = one;
    }
    return true;
}

std::string ValueText(const Json& value)
{
    if (value.is_string()) return value.get<std::string>();
    // An element's JSON text, its host text quoted; UTF-8 has no place here, so back to host text.
    auto element = [](const Json& e) {
        if (!e.is_string()) return e.dump();
        // dump() throws on bytes that are not valid UTF-8, so host text is converted before it is
        // quoted and escaped, then converted back. A result the host's character set cannot hold
        // becomes "?".
        return plat::Utf8ToHost(Json(plat::HostToUtf8(e.get_ref<const std::string&>())).dump()).value_or("?");
    };
    if (!value.is_array()) return element(value);
    std::string s = "[";
    for (size_t i = 0; i < value.size(); ++i) s += (i ? ", " : "") + element(value[i]);
    return s + "]";
}

// Numbers without a case, 0 included, give the general text, so the result is never null.
const char* DriverErrorText(uint32_t dwError)
{
    switch (dwError) {
    case 15: return "the driver does not serve this command or tag type";
    case 16: return "the host timer for the port could not be made";
    case 17: return "the port was not initialised for this driver (board/port tables)";
    case 18: return "the port is not open";
    case 21: return "the request waited longer than three quarters of WatchTime";
    case 22: return "the I/O device could not be initialised (bad address, or no free unit record)";
    case 23: return "the connection to the PLC is lost, or the device's requests have failed";
    case 24: return "a special tag was asked for with the wrong type";
    case 30: return "no address of the PLC's AMS router: set AMS<netid>=host:port in [ADS]";
    case 32: return "the PLC has no such symbol, or the read failed";
    case 33: return "the I/O device is not in the project tables";
    case 35: return "ADS access for the port could not be set up";
    default: return "driver error";
    }
}

} // namespace iohost

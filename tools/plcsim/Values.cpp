/*
 * Converts between the text of a value and its bytes in the data area. EncodeValueText settles
 * whether its text is a quoted string and passes it to EncodeLiteral, which chooses by the type:
 * strings are copied, other literals lose their type prefix and are parsed into a Number, then
 * range-checked and stored. FormatValue goes the other way, writing strings with escapes that
 * DecodeStringEscapes can read back. Errors are returned as text in strError.
 */
#include "tools/plcsim/Values.h"
#include "tools/plcsim/Bytes.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace plcsim {
namespace {

// A parsed number before its target type is considered. dValue is filled for integers too, so a
// REAL accepts 5 as well as 5.0, while bInteger lets integer types refuse 5.0.
struct Number {
    bool bInteger = true;
    int64_t nValue = 0;      // bInteger
    double dValue = 0;       // always
};

// Digits in a base, with the underscores IEC literals allow between them.
bool ParseDigits(const std::string& str, int nBase, int64_t& nValue)
{
    if (str.empty() || str.front() == '_' || str.back() == '_')
        return false;
    uint64_t u = 0;
    for (char c : str) {
        if (c == '_')
            continue;
        // 99 is above every base used here, so a character that is no digit fails the same test as
        // a digit too large for the base.
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : std::isxdigit(static_cast<unsigned char>(c)) ? std::toupper(c) - 'A' + 10 : 99;
        // Tests before multiplying, so that u * nBase + d cannot wrap. In base 10,
        // 1844674407370955161 may still take a final 5, giving the largest 64-bit value, but not a
        // 6.
        if (d >= nBase || u > (std::numeric_limits<uint64_t>::max() - d) / nBase)
            return false;
        u = u * nBase + d;
    }
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    nValue = static_cast<int64_t>(u);
    return true;
}

// Takes an optional sign, then a based integer, a plain integer or a real. The '#' is looked for
// first because E is also a hex digit: 16#1E5 is the integer 485, not a number with an exponent.
// For -16#FF the sign is removed, FF gives 255, and the result is -255.
bool ParseNumber(std::string str, Number& number)
{
    bool bNegative = false;
    if (!str.empty() && (str[0] == '-' || str[0] == '+')) {
        bNegative = str[0] == '-';
        str.erase(0, 1);
    }
    size_t nHash = str.find('#');
    if (nHash != std::string::npos) {
        int64_t nBase = 0;
        if (!ParseDigits(str.substr(0, nHash), 10, nBase) ||
            (nBase != 2 && nBase != 8 && nBase != 16) ||
            !ParseDigits(str.substr(nHash + 1), static_cast<int>(nBase), number.nValue))
            return false;
    } else if (str.find_first_of(".eE") == std::string::npos) {
        if (!ParseDigits(str, 10, number.nValue))
            return false;
    } else {
        std::string strPlain;
        for (char c : str)
            if (c != '_')
                strPlain += c;
        // Requiring a leading digit refuses .5 and also a second sign, which strtod would accept.
        if (strPlain.empty() || !std::isdigit(static_cast<unsigned char>(strPlain[0])))
            return false;
        char* pEnd = nullptr;
        number.dValue = std::strtod(strPlain.c_str(), &pEnd);
        // strtod stops at the first character it cannot use; anything left over, as in 1.5x, makes
        // the literal invalid.
        if (*pEnd != '\0')
            return false;
        number.bInteger = false;
    }
    if (number.bInteger) {
        // Cannot overflow, since ParseDigits returns at most the largest int64_t.
        if (bNegative)
            number.nValue = -number.nValue;
        number.dValue = static_cast<double>(number.nValue);
    } else if (bNegative) {
        number.dValue = -number.dValue;
    }
    return true;
}

// Integer range of an elementary ADS type; false for a type that is not an integer.
bool IntegerRange(uint32_t dwAdsType, int64_t& nMin, int64_t& nMax)
{
    switch (dwAdsType) {
    // A bit also takes the numbers 0 and 1, besides the TRUE and FALSE that EncodeLiteral handles
    // itself.
    case kAdsBit: nMin = 0; nMax = 1; return true;
    case kAdsInt8: nMin = -128; nMax = 127; return true;
    case kAdsUInt8: nMin = 0; nMax = 255; return true;
    case kAdsInt16: nMin = -32768; nMax = 32767; return true;
    case kAdsUInt16: nMin = 0; nMax = 65535; return true;
    case kAdsInt32: nMin = INT32_MIN; nMax = INT32_MAX; return true;
    case kAdsUInt32: nMin = 0; nMax = UINT32_MAX; return true;
    default: return false;
    }
}

bool Fail(std::string& strError, const std::string& strText)
{
    strError = strText;
    return false;
}

bool EncodeString(const Type& type, const std::string& strText, uint8_t* p, std::string& strError)
{
    // dwSize includes the terminating zero: a type of 81 bytes holds at most 80 characters.
    if (strText.size() + 1 > type.dwSize)
        return Fail(strError, "string of " + std::to_string(strText.size()) +
                                  " characters does not fit " + type.strName);
    // Clears the whole field first, so the text is terminated and no tail of a longer old value
    // remains.
    std::memset(p, 0, type.dwSize);
    std::memcpy(p, strText.data(), strText.size());
    return true;
}

// The literal without a type prefix (INT#5 -> 5); false when the prefix names another type.
bool StripTypePrefix(const Type& type, std::string& str, std::string& strError)
{
    size_t nHash = str.find('#');
    // A leading digit or sign means the '#' belongs to a number base, as in 16#FF, and is left for
    // ParseNumber. Only the first '#' ends a type prefix, so INT#16#FF becomes 16#FF.
    if (nHash == std::string::npos || std::isdigit(static_cast<unsigned char>(str[0])) ||
        str[0] == '-' || str[0] == '+')
        return true;
    if (UpperCase(str.substr(0, nHash)) != UpperCase(type.strName))
        return Fail(strError, "literal " + str + " is not of type " + type.strName);
    str.erase(0, nHash + 1);
    return true;
}

// Copying bytes avoids a typed access through p, which need not be aligned for T.
template <typename T> void Store(uint8_t* p, T value) { std::memcpy(p, &value, sizeof value); }
template <typename T> T Load(const uint8_t* p) { T v; std::memcpy(&v, p, sizeof v); return v; }

} // namespace

bool DecodeStringEscapes(const std::string& strBody, std::string& strText, std::string& strError)
{
    strText.clear();
    for (size_t i = 0; i < strBody.size(); ++i) {
        char c = strBody[i];
        if (c != '$') {
            strText += c;
            continue;
        }
        if (++i >= strBody.size())
            return Fail(strError, "string ends in '$'");
        char e = static_cast<char>(std::toupper(static_cast<unsigned char>(strBody[i])));
        switch (e) {
        case '$': strText += '$'; break;
        case '\'': strText += '\''; break;
        case 'L': case 'N': strText += '\n'; break;
        case 'P': strText += '\f'; break;
        case 'R': strText += '\r'; break;
        case 'T': strText += '\t'; break;
        default: {
            int64_t nCode = 0;
            // Any other escape must be two hex digits: $41 gives code 65, the letter A. The loop's
            // own step skips the first digit and the ++i below the second.
            if (i + 1 >= strBody.size() || !ParseDigits(strBody.substr(i, 2), 16, nCode))
                return Fail(strError, std::string("unknown string escape $") + strBody[i]);
            strText += static_cast<char>(nCode);
            ++i;
        }
        }
    }
    return true;
}

// Every check comes before the first write to p, so a refused literal leaves the old value as it
// was.
bool EncodeLiteral(const Type& type, const Literal& literal, uint8_t* p, std::string& strError)
{
    if (type.eKind == Type::Kind::String) {
        if (!literal.bQuoted)
            return Fail(strError, type.strName + " needs a quoted string, not " + literal.strText);
        return EncodeString(type, literal.strText, p, strError);
    }
    if (type.eKind != Type::Kind::Elementary)
        return Fail(strError, type.strName + " takes no single value");
    if (literal.bQuoted)
        return Fail(strError, "a string is not a value of " + type.strName);
    std::string str = literal.strText;
    if (!StripTypePrefix(type, str, strError))
        return false;
    if (type.dwAdsType == kAdsBit && (UpperCase(str) == "TRUE" || UpperCase(str) == "FALSE")) {
        *p = UpperCase(str) == "TRUE";
        return true;
    }
    Number number;
    if (!ParseNumber(str, number))
        return Fail(strError, "'" + literal.strText + "' is not a number");
    // Reals are handled before the integer checks, because they take both whole and fractional
    // numbers.
    if (type.dwAdsType == kAdsReal32) {
        Store<float>(p, static_cast<float>(number.dValue));
        return true;
    }
    if (type.dwAdsType == kAdsReal64) {
        Store<double>(p, number.dValue);
        return true;
    }
    int64_t nMin = 0, nMax = 0;
    if (!IntegerRange(type.dwAdsType, nMin, nMax))
        return Fail(strError, type.strName + " takes no number");
    if (!number.bInteger)
        return Fail(strError, "'" + literal.strText + "' is not an integer");
    if (number.nValue < nMin || number.nValue > nMax)
        return Fail(strError, literal.strText + " is out of the range of " + type.strName);
    // Converting to unsigned keeps the two's complement bits, and the low dwSize bytes are stored
    // low byte first: -2 in a two-byte type becomes FE FF.
    uint64_t u = static_cast<uint64_t>(number.nValue);
    for (uint32_t i = 0; i < type.dwSize; ++i)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
    return true;
}

bool EncodeValueText(const Type& type, const std::string& strText, uint8_t* p,
                     std::string& strError)
{
    Literal literal{strText, false};
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (strText.size() >= 2 && strText.front() == '\'' && strText.back() == '\'') {
        if (!DecodeStringEscapes(strText.substr(1, strText.size() - 2), literal.strText, strError))
            return false;
        literal.bQuoted = true;
    } else if (type.eKind == Type::Kind::String) {
        // Without quotes the text is taken as it stands: a$Lb keeps its dollar sign and letter,
        // whereas 'a$Lb' gets a line feed.
        literal.bQuoted = true;
    }
    return EncodeLiteral(type, literal, p, strError);
}

std::string FormatValue(const Type& type, const uint8_t* p)
{
    if (type.eKind == Type::Kind::String) {
        std::string strOut = "'";
        // Stops at the first zero, or at the end of the field if there is none.
        for (uint32_t i = 0; i < type.dwSize && p[i] != 0; ++i) {
            unsigned char c = p[i];
            if (c == '$' || c == '\'') {
                strOut += '$';
                strOut += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7F) {
                // Bytes outside printable ASCII are written as hex, so a line feed shows as $0A.
                // The buffer holds the dollar sign, two digits and the terminating zero.
                char sz[4];
                std::snprintf(sz, sizeof sz, "$%02X", c);
                strOut += sz;
            } else {
                strOut += static_cast<char>(c);
            }
        }
        return strOut + "'";
    }
    char sz[64];
    switch (type.dwAdsType) {
    case kAdsBit: return *p ? "TRUE" : "FALSE";
    case kAdsInt8: return std::to_string(Load<int8_t>(p));
    case kAdsUInt8: return std::to_string(Load<uint8_t>(p));
    case kAdsInt16: return std::to_string(Load<int16_t>(p));
    case kAdsUInt16: return std::to_string(Load<uint16_t>(p));
    case kAdsInt32: return std::to_string(Load<int32_t>(p));
    case kAdsUInt32: return std::to_string(Load<uint32_t>(p));
    // 9 significant digits for a float, and 17 for a double, are enough to get the same value back
    // when the text is parsed.
    case kAdsReal32: std::snprintf(sz, sizeof sz, "%.9g", Load<float>(p)); return sz;
    case kAdsReal64: std::snprintf(sz, sizeof sz, "%.17g", Load<double>(p)); return sz;
    default: return "?";
    }
}

} // namespace plcsim

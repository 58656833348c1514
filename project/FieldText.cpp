#include "project/FieldText.h"

#include <cstdio>
#include <string>

namespace fieldtext {
namespace {

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string_view TrimRight(std::string_view text)
{
    size_t nLength = text.size();
    while (nLength > 0 && IsSpace(text[nLength - 1])) --nLength;
    return text.substr(0, nLength);
}

int32_t ReadDecimal(const char* pszText)
{
    const char* p = pszText;
    while (IsSpace(*p)) ++p;
    bool bNegative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t nValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT64_C(0x80000000)) nValue = INT64_C(0x80000000); // held at the limit
    }
    if (bNegative) nValue = -nValue;
    return nValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nValue);
}

bool ReadOID(std::string_view text, uint32_t& dwOID)
{
    // The common text, "0x" and up to eight hexadecimal digits, without the C library: a project
    // has hundreds of thousands of tags. Anything else (a sign, blanks, a second "0x", more
    // digits) is left to the pattern itself.
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    if (at(0) == '0' && at(1) == 'x' && !(at(2) == '0' && (at(3) == 'x' || at(3) == 'X'))) {
        uint32_t dwValue = 0;
        int nDigits = 0;
        for (int nDigit; nDigits <= 8 && (nDigit = HexDigit(at(size_t(2 + nDigits)))) >= 0; ++nDigits)
            dwValue = dwValue << 4 | static_cast<uint32_t>(nDigit);
        if (nDigits >= 1 && nDigits <= 8) {
            dwOID = dwValue;
            return true;
        }
    }
    unsigned long ulValue = 0;
    if (sscanf(std::string(text).c_str(), "0x%lx", &ulValue) != 1) return false;
    dwOID = static_cast<uint32_t>(ulValue);
    return true;
}

} // namespace fieldtext

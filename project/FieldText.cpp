#include "project/FieldText.h"

#include <cstdio>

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

} // namespace

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string TrimRight(std::string_view text)
{
    size_t nLength = text.size();
    while (nLength > 0 && IsSpace(text[nLength - 1])) --nLength;
    return std::string(text.substr(0, nLength));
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

bool ReadOID(const char* pszText, uint32_t& dwOID)
{
    unsigned long ulValue = 0;
    if (sscanf(pszText, "0x%lx", &ulValue) != 1) return false;
    dwOID = static_cast<uint32_t>(ulValue);
    return true;
}

} // namespace fieldtext

// The "TraceLevel" text as the level mask the trace log filters with.
#include "trace/Trace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kTraceLevelTextMax = 259; // the level text's buffer holds 260 bytes

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as the C library's atoi reads it (blanks, a sign, digits), saturated at the
// range of an int so that no text can overflow it.
int32_t ReadDecimal(const char* pszText, const char* pszEnd)
{
    while (pszText < pszEnd && IsBlank(*pszText))
        ++pszText;
    bool bNegative = false;
    if (pszText < pszEnd && (*pszText == '-' || *pszText == '+'))
        bNegative = *pszText++ == '-';
    constexpr int64_t kMax = INT32_MAX;
    int64_t nValue = 0;
    for (; pszText < pszEnd && *pszText >= '0' && *pszText <= '9'; ++pszText)
        nValue = std::min(nValue * 10 + (*pszText - '0'), kMax + 1);
    return static_cast<int32_t>(bNegative ? -nValue : std::min(nValue, kMax));
}

} // namespace

uint32_t TraceLevelFromText(const char* pszText)
{
    char szLevel[kTraceLevelTextMax + 1];
    const size_t nLength = strnlen(pszText ? pszText : "", kTraceLevelTextMax);
    std::memcpy(szLevel, pszText ? pszText : "", nLength);
    szLevel[nLength] = 0;
    const char* pszEnd = szLevel + nLength;

    if (nLength == 0)
        return kTrcError | kTrcRead | kTrcWrite | kTrcGeneral;
    if (ReadDecimal(szLevel, pszEnd) == -1)
        return 0x7FFFFFFF;
    uint32_t dwMask = 0;
    for (const char* pszPiece = szLevel; pszPiece < pszEnd;) {
        const char* pszPlus = static_cast<const char*>(std::memchr(pszPiece, '+', pszEnd - pszPiece));
        const char* pszPieceEnd = pszPlus ? pszPlus : pszEnd;
        dwMask += static_cast<uint32_t>(ReadDecimal(pszPiece, pszPieceEnd));
        pszPiece = pszPieceEnd + 1;
    }
    return dwMask;
}

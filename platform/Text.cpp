#include "platform/Text.h"

#include <cstdint>

namespace plat {
namespace {

// U+ of Windows-1252's bytes 0x80..0x9F; the undefined ones keep their own value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t CodePointOf(unsigned char b)
{
    return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
}

std::optional<unsigned char> ByteOf(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    for (int n = 0; n < 32; ++n)
        if (kHigh[n] == c)
            return static_cast<unsigned char>(0x80 + n);
    return std::nullopt;
}

void AppendUtf8(std::string& s, char32_t c)
{
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The next code point of strict UTF-8 (no overlong forms, no surrogates), or none.
std::optional<char32_t> NextCodePoint(std::string_view s, size_t& nAt)
{
    unsigned char b = static_cast<unsigned char>(s[nAt]);
    int nMore = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (nMore < 0 || nAt + nMore >= s.size())
        return std::nullopt;
    char32_t c = nMore == 0 ? b : b & (0x3F >> nMore);
    for (int n = 1; n <= nMore; ++n) {
        unsigned char t = static_cast<unsigned char>(s[nAt + n]);
        if ((t & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (t & 0x3F);
    }
    constexpr char32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[nMore] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return std::nullopt;
    nAt += nMore + 1;
    return c;
}

} // namespace

std::string HostToUtf8(std::string_view host)
{
    std::string s;
    s.reserve(host.size());
    for (char ch : host)
        AppendUtf8(s, CodePointOf(static_cast<unsigned char>(ch)));
    return s;
}

std::optional<std::string> Utf8ToHost(std::string_view utf8)
{
    std::string s;
    s.reserve(utf8.size());
    for (size_t nAt = 0; nAt < utf8.size();) {
        std::optional<char32_t> c = NextCodePoint(utf8, nAt);
        std::optional<unsigned char> b = c ? ByteOf(*c) : std::nullopt;
        if (!b)
            return std::nullopt;
        s += static_cast<char>(*b);
    }
    return s;
}

std::string FileTextToHost(std::string_view text)
{
    std::optional<std::string> host = Utf8ToHost(text);
    return host ? *host : std::string(text);
}

} // namespace plat

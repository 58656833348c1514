// The host's settings file format: "[Section]" lines and "Key=Value" lines, sections and keys
// matched without regard to letter case, white space around names and values ignored, a value in
// matching quotes taken without them, lines starting with ';' ignored. The first match wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

std::optional<std::string> FindIniValue(const std::string& strText, const char* pszSection, const char* pszKey);

// The keys and values of every section of that name, in file order, each key once (the first
// one, as FindIniValue finds it; values without their quotes).
std::vector<std::pair<std::string, std::string>> ReadIniSection(const std::string& strText, const char* pszSection);

// The text with the key's value replaced, or the key added at the end of its section, or the
// section added at the end of the text. Every other line stays as it was.
std::string SetIniValue(const std::string& strText, const char* pszSection, const char* pszKey,
                        const std::string& strValue);

// Like atoi: leading white space, an optional sign, decimal digits up to the first other
// character; 0 when there are none. Values beyond 32 bits are held at the nearest limit.
int32_t ReadIntLikeAtoi(const char* psz);

} // namespace host

// How the project scan reads the texts of table fields (shared by the files of this folder).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fieldtext {

// Equal without regard to letter case (ASCII letters).
bool EqualNoCase(std::string_view a, std::string_view b);

// Without trailing blanks, tabs, carriage returns, line feeds, vertical tabs and form feeds.
std::string_view TrimRight(std::string_view text);

// A decimal integer read as atoi reads it: leading white space, a sign, digits up to the first
// other character; 0 without digits. A value outside 32 bits is held at the nearest limit.
int32_t ReadDecimal(const char* pszText);

// An OID written "0x" (lower-case x, nothing before it) and hexadecimal digits, as "0x%lx" reads
// it; false when the text does not match.
bool ReadOID(std::string_view text, uint32_t& dwOID);

} // namespace fieldtext

// symbols/ defines a global EqualNoCase of its own; the using keeps one definition of each.
using fieldtext::EqualNoCase;

// Values of elementary types: literals in declaration syntax to bytes, and bytes to text.
#pragma once

#include "tools/plcsim/Program.h"

#include <string>

namespace plcsim {

// A literal as the declarations write it: 42, -16#FF, INT#5, 1.5E3, TRUE, or a quoted string
// (bQuoted, strText already decoded from its $ escapes).
struct Literal {
    std::string strText;
    bool bQuoted = false;
};

// Writes the literal's value into p (type.dwSize bytes); false with strError when the literal is
// not a value of the type (wrong kind, out of range, too long a string).
bool EncodeLiteral(const Type& type, const Literal& literal, uint8_t* p, std::string& strError);

// Text typed by a user: a literal, where a string may also be given without quotes.
bool EncodeValueText(const Type& type, const std::string& strText, uint8_t* p,
                     std::string& strError);

// The value at p in declaration syntax (strings quoted with $ escapes).
std::string FormatValue(const Type& type, const uint8_t* p);

// Decodes the $ escapes of a quoted string's body ($$, $', $L, $N, $P, $R, $T, $hh).
bool DecodeStringEscapes(const std::string& strBody, std::string& strText, std::string& strError);

} // namespace plcsim

// The meaning of an ADS result code, for trace lines and for the tools that show them: the codes
// a PLC runtime or its router answers with, and the four the driver produces itself.
#pragma once

#include <cstdint>

// "target port not found"; "" for a code without a known meaning.
const char* AdsErrorText(uint32_t dwCode);

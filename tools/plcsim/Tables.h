// The tables a runtime publishes for its program: the symbol table (0xF00B), the data-type table
// (0xF00E) and the upload information (0xF00F) that gives their counts and sizes.
#pragma once

#include "tools/plcsim/Program.h"

#include <array>

namespace plcsim {

struct Tables {
    std::vector<uint8_t> symbols;    // one entry per variable, in declaration order
    std::vector<uint8_t> dataTypes;  // structures, aliases and every array type in use, sorted
                                     // by name byte by byte
    uint32_t dwSymbolCount = 0;
    uint32_t dwDataTypeCount = 0;
};

// Every entry is padded with zeros to a multiple of 4 bytes; its length word says so.
constexpr uint32_t kEntryAlign = 4;

Tables BuildTables(const Program& program);

// Symbol count, symbol table size, data-type count, data-type table size, then two words that
// clients keep but do not interpret (0 here).
std::array<uint8_t, 24> UploadInfoBytes(const Tables& tables);

} // namespace plcsim

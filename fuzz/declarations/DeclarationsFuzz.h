// fuzz_declarations' entry: the bytes as the declarations of a plcsim runtime, parsed, laid out
// and published as its tables. Returns 0; a broken promise of the layout aborts. Called by
// libFuzzer and by the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzDeclarations(const uint8_t* pData, size_t nSize);

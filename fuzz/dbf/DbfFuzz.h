// fuzz_dbf's entry: the bytes as a dBase table, opened, walked and read field by field. Returns
// 0; a broken promise of the reader aborts. Called by libFuzzer and by the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzDbfTable(const uint8_t* pData, size_t nSize);

// libFuzzer's entry for fuzz_dbf.
#include "fuzz/dbf/DbfFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    return FuzzDbfTable(pData, nSize);
}

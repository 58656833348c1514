// libFuzzer's entry for fuzz_declarations.
#include "fuzz/declarations/DeclarationsFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    return FuzzDeclarations(pData, nSize);
}

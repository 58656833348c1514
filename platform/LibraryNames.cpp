/*
 * Finds host functions through the process hook lookup, and strips stdcall decoration into the
 * caller's buffer.
 */
#include "platform/Library.h"
#include "platform/Internal.h"

#include <cstring>

namespace plat {

void* FindHostFunction(const char* pszName)
{
    return detail::FindProcessHook(pszName);
}

const char* UndecoratedName(const char* pszDecoratedName, char* pszBuffer, int nBufferSize)
{
    const char* pszAt = strrchr(pszDecoratedName, '@');
    // At least one character must stand between '_' and '@', so "_@8" counts as undecorated.
    bool bDecorated = pszDecoratedName[0] == '_' && pszAt && pszAt > pszDecoratedName + 1 && pszAt[1] != '\0' &&
                      strspn(pszAt + 1, "0123456789") == strlen(pszAt + 1);
    if (!bDecorated)
        return pszDecoratedName;
    size_t nPlain = static_cast<size_t>(pszAt - pszDecoratedName - 1);
    // For "_Name@8" nPlain is 4, so the buffer needs 5 bytes with the terminator.
    if (nBufferSize <= 0 || nPlain >= static_cast<size_t>(nBufferSize))
        return nullptr;
    memcpy(pszBuffer, pszDecoratedName + 1, nPlain);
    pszBuffer[nPlain] = '\0';
    return pszBuffer;
}

} // namespace plat

/*
 * Looks up exported functions and locates the module this code is linked into by asking the loader
 * about names and addresses. It loads nothing and leaves reference counts unchanged.
 */
#include "platform/Internal.h"

#include <windows.h>

namespace plat::detail {

void* FindProcessHook(const char* pszName)
{
    // A null name gives the handle of the program's executable, which is therefore asked second.
    for (const char* pszModule : {"VKRegion.dll", static_cast<const char*>(nullptr)}) {
        if (HMODULE hModule = GetModuleHandleA(pszModule))
            if (FARPROC pfn = GetProcAddress(hModule, pszName))
                return reinterpret_cast<void*>(pfn);
    }
    return nullptr;
}

static HMODULE ModuleOf(const void* pAddress)
{
    HMODULE hModule = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(pAddress), &hModule);
    return hModule;
}

bool IsInThisModule(const void* pAddress)
{
    HMODULE hModule = ModuleOf(pAddress);
    return hModule && hModule == ModuleOf(reinterpret_cast<const void*>(&ThisModuleFolder));
}

std::string ThisModuleFolder()
{
    // This function's own address identifies the module, so inside a DLL the folder is the DLL's.
    HMODULE hModule = ModuleOf(reinterpret_cast<const void*>(&ThisModuleFolder));
    char szPath[MAX_PATH];
    DWORD nLength = hModule ? GetModuleFileNameA(hModule, szPath, MAX_PATH) : 0;
    // A length of MAX_PATH means the path was cut.
    if (nLength == 0 || nLength >= MAX_PATH)
        return {};
    std::string strPath(szPath, nLength);
    size_t nSep = strPath.find_last_of("\\/");
    return nSep == std::string::npos ? std::string() : strPath.substr(0, nSep + 1);
}

} // namespace plat::detail

/*
 * Loads DLLs, preferring one beside the module that holds this code over the system's search, and
 * looks up their entry points. It can also start a library call on a thread of its own, for
 * callers that hold the loader lock.
 */
#include "platform/Library.h"
#include "platform/Internal.h"

#include <windows.h>

#include <string>

namespace plat {

LibraryHandle LoadLibraryByBaseName(const char* pszBaseName)
{
    std::string strFolder = detail::ThisModuleFolder();
    if (!strFolder.empty()) {
        std::string strBeside = strFolder + pszBaseName;
        // The search starts behind the folder, so a dot in a folder name does not pass for an
        // extension.
        if (strBeside.find('.', strFolder.size()) == std::string::npos)
            strBeside += ".dll";
        if (GetFileAttributesA(strBeside.c_str()) != INVALID_FILE_ATTRIBUTES)
            if (HMODULE h = LoadLibraryExA(strBeside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
                return h;
    }
    return LoadLibraryA(pszBaseName);
}

LibraryHandle LoadLibraryByPath(const char* pszPath)
{
    // The flag makes Windows look for the DLL's own dependencies in that DLL's folder instead of
    // the program's.
    return LoadLibraryExA(pszPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* LookupEntryPoint(LibraryHandle h, const char* pszDecoratedName)
{
    return h ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), pszDecoratedName)) : nullptr;
}

void UnloadLibrary(LibraryHandle h)
{
    if (h)
        FreeLibrary(static_cast<HMODULE>(h));
}

OutsideCall CallOutsideLoaderLock(LibraryCall pfn, int32_t nArg)
{
    // One 32-bit argument and result, stdcall: the entry point is itself a thread's start routine.
    auto pfnStart = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(pfn));
    HANDLE hThread = CreateThread(nullptr, 0, pfnStart, reinterpret_cast<void*>(intptr_t(nArg)), 0, nullptr);
    if (!hThread)
        return OutsideCall::NotMade;
    // Closing the handle does not stop the thread. Arranged means only that the call will run: a
    // new thread cannot start its routine while the loader lock is held, so waiting for it here
    // could deadlock.
    CloseHandle(hThread);
    return OutsideCall::Arranged;
}

} // namespace plat

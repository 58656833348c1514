/*
 * Loads shared objects with dlopen and finds entry points in them. A base name becomes a lib*.so
 * name, tried first beside the module that holds this code and then through the system's own
 * search; a path goes through NativePath first. A failed load gives null, which lookup and
 * unloading accept.
 */
#include "platform/Library.h"
#include "platform/Files.h"
#include "platform/Internal.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace plat {
namespace {

// "TCADSDLL" and "TCADSDLL.dll" both name libTCADSDLL.so.
std::string SharedObjectName(const char* pszBaseName)
{
    std::string strName = pszBaseName;
    // The length test leaves a name that is nothing but ".dll" as it is.
    if (strName.size() > 4 && strcasecmp(strName.c_str() + strName.size() - 4, ".dll") == 0)
        strName.resize(strName.size() - 4);
    return "lib" + strName + ".so";
}

} // namespace

LibraryHandle LoadLibraryByBaseName(const char* pszBaseName)
{
    std::string strName = SharedObjectName(pszBaseName);
    std::string strBeside = detail::ThisModuleFolder() + strName;
    if (!detail::ThisModuleFolder().empty() && access(strBeside.c_str(), F_OK) == 0) {
        // RTLD_NOW makes an unresolved symbol fail the load here, not at a later call; RTLD_LOCAL
        // keeps the library's symbols from resolving those of others.
        if (LibraryHandle h = dlopen(strBeside.c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
    }
    return dlopen(strName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle LoadLibraryByPath(const char* pszPath)
{
    return dlopen(NativePath(pszPath).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LookupEntryPoint(LibraryHandle h, const char* pszDecoratedName)
{
    char szPlain[256];
    const char* pszName = UndecoratedName(pszDecoratedName, szPlain, sizeof szPlain);
    return h && pszName ? dlsym(h, pszName) : nullptr;
}

void UnloadLibrary(LibraryHandle h)
{
    if (h)
        dlclose(h);
}

OutsideCall CallOutsideLoaderLock(LibraryCall pfn, int32_t nArg)
{
    pfn(nArg); // an ending thread needs no loader lock here
    return OutsideCall::Made;
}

} // namespace plat

/*
 * Asks the dynamic linker about the running process: which symbols it exports, which module an
 * address belongs to, and which folder this code was loaded from.
 */
#include "platform/Internal.h"

#include <dlfcn.h>
#include <unistd.h>

namespace plat::detail {

void* FindProcessHook(const char* pszName)
{
    return dlsym(RTLD_DEFAULT, pszName);
}

static const void* ModuleBase(const void* pAddress)
{
    Dl_info info{};
    return dladdr(pAddress, &info) ? info.dli_fbase : nullptr;
}

bool IsInThisModule(const void* pAddress)
{
    const void* pBase = ModuleBase(pAddress);
    // Two addresses belong to the same module when their load bases match; an address in no module
    // has a null base and never matches.
    return pBase && pBase == ModuleBase(reinterpret_cast<const void*>(&ThisModuleFolder));
}

std::string ThisModuleFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&ThisModuleFolder), &info) || !info.dli_fname)
        return {};
    std::string strPath = info.dli_fname;
    if (strPath.find('/') == std::string::npos) {
        // The executable itself, started through PATH: dladdr only knows its bare name.
        char szExe[4096];
        ssize_t nLength = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
        strPath = nLength > 0 ? std::string(szExe, static_cast<size_t>(nLength)) : std::string();
    }
    size_t nSlash = strPath.rfind('/');
    // The slash is kept, so "/opt/app/libx.so" gives "/opt/app/" and a file name can be appended
    // directly.
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash + 1);
}

} // namespace plat::detail

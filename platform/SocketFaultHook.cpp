// Linked into a test executable (object library ads_socket_fault_hook): exports the hook through
// which the libraries it loads take their socket faults from it.
#include "platform/Internal.h"

#if defined(_WIN32)
#define VK_HOOK_EXPORT __declspec(dllexport)
#else
#define VK_HOOK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VK_HOOK_EXPORT int VkSocketFaultHook(int nOp, int nLength, int* pnError)
{
    return plat::detail::DecideLoadedLibraryFault(nOp, nLength, pnError);
}

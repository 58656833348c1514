// A tiny real library for the loading tests: one stdcall entry point, and a connect made by the
// library's own copy of the platform layer (so the socket fault seam is reached across binaries).
#include "platform/Socket.h"

#if defined(_WIN32)
#define MODULE_API extern "C" __declspec(dllexport)
#define MODULE_STDCALL __stdcall
#else
#define MODULE_API extern "C" __attribute__((visibility("default")))
#define MODULE_STDCALL
#endif

MODULE_API int MODULE_STDCALL TestAdd(int a, int b)
{
    return a + b;
}

// 0 when the connect went through, else the socket error the library's copy saw.
MODULE_API int ModuleConnect(uint32_t dwAddrNetOrder, uint16_t wPort)
{
    plat::UniqueSocket sock(plat::SocketOpenTcp());
    if (!sock)
        return -1;
    return plat::SocketConnect(sock.Get(), dwAddrNetOrder, wPort) ? 0 : plat::SocketLastError();
}

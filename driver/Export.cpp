// The driver library's one export, Driver, and the hooks that run start-up and shut-down.
//
// Windows: start-up runs in DllMain at process attach and shut-down at detach, after the C
// runtime has constructed the library's objects and before it destroys them. The loader lock is
// held there, and nothing in either waits for another thread that needs it: the loader lock is
// re-entrant on its owner, so loading or unloading TcAdsDll.dll and the message boxes (a modal
// loop on this thread) run on; start-up starts no thread; shut-down never waits on a thread
// handle (an ending thread needs the loader lock to leave) but polls the flag that each thread
// stores as its last touch of driver memory, and calls nothing of TcAdsDll.dll (whose port close
// may wait for its own threads): a library port the host left open is closed once the loader lock
// is free (ads/AdsLibrary.h). When the process ends (a non-null reserved
// argument) the other threads are gone already, perhaps in the middle of holding a driver lock,
// so shut-down is skipped: the log writes every line through at once and loses nothing.
//
// POSIX: an ELF load hook would run before the dynamic initialisers of the objects linked after
// this one (every static library of the driver), and an unload hook after their destructors at
// process exit. So start-up runs at the first Driver call, before that call is dispatched and
// before the host callback exists, exactly when the host first needs the driver, and it
// registers shut-down to run when the library is unloaded or the process exits, before any of the
// library's objects is destroyed.
#include "driver/Driver.h"
#include "driver/Startup.h"

#if defined(_WIN32)

extern "C" __declspec(dllexport) void Driver(DCB* pDcb)
{
    DispatchDcb(pDcb);
}

namespace {
constexpr unsigned long kProcessDetach = 0, kProcessAttach = 1;
}

extern "C" int __stdcall DllMain(void* /*hInstance*/, unsigned long dwReason, void* pvReserved)
{
    if (dwReason == kProcessAttach)
        theApp.InitInstance();
    else if (dwReason == kProcessDetach && pvReserved == nullptr)
        theApp.ExitInstance();
    return 1;
}

#else

namespace {

// Made by the first Driver call. As a function's static object its destruction is registered
// then, after every other object of the library, and with the library itself: shut-down runs
// when the library is unloaded (or the process exits first), before any of those objects goes.
struct CRunningDriver {
    CRunningDriver() { theApp.InitInstance(); }
    ~CRunningDriver() { theApp.ExitInstance(); }
    CRunningDriver(const CRunningDriver&) = delete;
    CRunningDriver& operator=(const CRunningDriver&) = delete;
};

} // namespace

extern "C" __attribute__((visibility("default"))) void Driver(DCB* pDcb)
{
    static CRunningDriver s_running;
    DispatchDcb(pDcb);
}

#endif

// Dynamic libraries: load by base name, look up entry points by their Windows (decorated) name.
// POSIX maps the base name to lib<NAME>.so and "_AdsSyncReadReqEx2@28" to "AdsSyncReadReqEx2".
// A base name is looked for first in the folder of the binary holding this code (the driver
// library, or the executable), then in the system's usual places; a trailing ".dll" is dropped on
// POSIX. Windows looks entry points up by the decorated name as it is.
#pragma once

#include <cstdint>

namespace plat {

using LibraryHandle = void*;
#if defined(_WIN32)
using LibraryCall = int32_t(__stdcall*)(int32_t); // an entry point of one 32-bit argument
#else
using LibraryCall = int32_t (*)(int32_t);
#endif

// Whether shut-down at unload runs under a loader lock that an ending thread needs (Windows'
// DllMain): it may then wait for a thread's last flag, never for the thread's end.
#if defined(_WIN32)
constexpr bool kUnloadHoldsLoaderLock = true;
#else
constexpr bool kUnloadHoldsLoaderLock = false;
#endif

LibraryHandle LoadLibraryByBaseName(const char* pszBaseName); // nullptr when it does not load
LibraryHandle LoadLibraryByPath(const char* pszPath);
void* LookupEntryPoint(LibraryHandle h, const char* pszDecoratedName);
void UnloadLibrary(LibraryHandle h);
// Calls a loaded library's entry point pfn(nArg) where no loader lock is held, and waits for
// nothing: on Windows on a thread of its own that runs that entry point alone (Arranged), so that
// a caller under the loader lock (DllMain) can arrange the call and its own module may be gone
// before the call runs; the library must then stay loaded. On POSIX at once (Made).
enum class OutsideCall { Made, Arranged, NotMade };
OutsideCall CallOutsideLoaderLock(LibraryCall pfn, int32_t nArg);

// A C function the host process offers by name (VKRegion's or the executable's export); nullptr
// when the host has none of that name. For the host's optional services.
void* FindHostFunction(const char* pszName);

// The plain C name of a stdcall-decorated name: "_Name@8" -> "Name", written to the buffer; any
// other name is returned itself. nullptr when the plain name does not fit the buffer.
const char* UndecoratedName(const char* pszDecoratedName, char* pszBuffer, int nBufferSize);

// Owns a loaded library; unloads it when it goes.
class UniqueLibrary {
public:
    UniqueLibrary() = default;
    explicit UniqueLibrary(LibraryHandle h) : m_h(h) {}
    ~UniqueLibrary() { Reset(); }
    UniqueLibrary(UniqueLibrary&& o) noexcept : m_h(o.Release()) {}
    UniqueLibrary& operator=(UniqueLibrary&& o) noexcept { Reset(o.Release()); return *this; }
    UniqueLibrary(const UniqueLibrary&) = delete;
    UniqueLibrary& operator=(const UniqueLibrary&) = delete;
    LibraryHandle Get() const { return m_h; }
    LibraryHandle Release() { LibraryHandle h = m_h; m_h = nullptr; return h; }
    void Reset(LibraryHandle h = nullptr) { if (m_h) UnloadLibrary(m_h); m_h = h; }
    explicit operator bool() const { return m_h != nullptr; }
private:
    LibraryHandle m_h = nullptr;
};

} // namespace plat

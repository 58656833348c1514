// Dynamic libraries: load by base name, look up entry points by their Windows (decorated) name.
// POSIX maps the base name to lib<NAME>.so and "_AdsSyncReadReqEx2@28" to "AdsSyncReadReqEx2".
// A base name is looked for first in the folder of the binary holding this code (the driver
// library, or the executable), then in the system's usual places; a trailing ".dll" is dropped on
// POSIX. Windows looks entry points up by the decorated name as it is.
#pragma once

namespace plat {

using LibraryHandle = void*;

LibraryHandle LoadLibraryByBaseName(const char* pszBaseName); // nullptr when it does not load
LibraryHandle LoadLibraryByPath(const char* pszPath);
void* LookupEntryPoint(LibraryHandle h, const char* pszDecoratedName);
void UnloadLibrary(LibraryHandle h);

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

// Dynamic libraries: load by base name, look up entry points by their Windows (decorated) name.
// POSIX maps the base name to lib<NAME>.so and "_AdsSyncReadReqEx2@28" to "AdsSyncReadReqEx2".
#pragma once

namespace plat {

using LibraryHandle = void*;

LibraryHandle LoadLibraryByBaseName(const char* pszBaseName); // nullptr when it does not load
LibraryHandle LoadLibraryByPath(const char* pszPath);
void* LookupEntryPoint(LibraryHandle h, const char* pszDecoratedName);
void UnloadLibrary(LibraryHandle h);

// The plain C name of a stdcall-decorated name: "_Name@8" -> "Name"; other names unchanged.
const char* UndecoratedName(const char* pszDecoratedName, char* pszBuffer, int nBufferSize);

} // namespace plat

// Files and folders. The driver builds paths with backslashes; on POSIX they become slashes, and
// a path that is not found is looked up again without regard to letter case (projects copied
// from Windows). Windows takes the paths as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

constexpr int kMaxPath = 260; // the longest path the driver hands to the file system

std::string NativePath(const char* pszDriverPath);          // with the case fallback when missing
FILE* OpenFile(const char* pszDriverPath, const char* pszMode);
// OpenFile for a regular file only, mode "rb" or "wb": a path that names a folder, a FIFO or a
// device is refused at once, never waited on (a FIFO's open blocks until its other end opens),
// and *pbNotRegular then says so.
FILE* OpenRegularFile(const char* pszDriverPath, const char* pszMode, bool* pbNotRegular = nullptr);
int64_t FileSize(const char* pszDriverPath);                // -1 when it does not exist
int64_t FilePosition(FILE* pFile);                          // 64-bit, also past 2 GB; -1 on error
bool MakeFolder(const char* pszDriverPath);                 // true when made or already there
bool RenameFile(const char* pszFrom, const char* pszTo);    // replaces an existing target
bool RemoveFile(const char* pszDriverPath);

// Owns a FILE*.
struct FileCloser { void operator()(FILE* f) const { if (f) fclose(f); } };

} // namespace plat

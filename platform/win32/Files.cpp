#include "platform/Files.h"

#include <windows.h>

#include <io.h>

namespace plat {

std::string NativePath(const char* pszDriverPath)
{
    return pszDriverPath ? pszDriverPath : "";
}

FILE* OpenFile(const char* pszDriverPath, const char* pszMode)
{
    return fopen(pszDriverPath, pszMode);
}

FILE* OpenRegularFile(const char* pszDriverPath, const char* pszMode, bool* pbNotRegular)
{
    bool bNotRegular = false;
    FILE* pFile = nullptr;
    DWORD dwAttributes = GetFileAttributesA(pszDriverPath);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        bNotRegular = true;
    } else if ((pFile = fopen(pszDriverPath, pszMode)) != nullptr
               && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)))) != FILE_TYPE_DISK) {
        fclose(pFile);
        pFile = nullptr;
        bNotRegular = true;
    }
    if (pbNotRegular)
        *pbNotRegular = bNotRegular;
    return pFile;
}

int64_t FileSize(const char* pszDriverPath)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(pszDriverPath, GetFileExInfoStandard, &data))
        return -1;
    // The size comes in two 32-bit halves; high 1 and low 0 make 4294967296.
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int64_t FilePosition(FILE* pFile)
{
    return _ftelli64(pFile);
}

bool MakeFolder(const char* pszDriverPath)
{
    if (CreateDirectoryA(pszDriverPath, nullptr))
        return true;
    // A folder that already exists counts as success; a file of that name does not.
    DWORD dwAttributes = GetFileAttributesA(pszDriverPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RenameFile(const char* pszFrom, const char* pszTo)
{
    // Without this flag the move would fail when the target exists, whereas POSIX rename replaces
    // it.
    return MoveFileExA(pszFrom, pszTo, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const char* pszDriverPath)
{
    return DeleteFileA(pszDriverPath) != 0;
}

} // namespace plat

#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace plat {
namespace {

bool Exists(const std::string& strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

// The entry of the folder whose name equals the given one without regard to letter case.
bool FindEntryIgnoringCase(const std::string& strFolder, const std::string& strName, std::string& strFound)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strFolder.empty() ? "." : strFolder.c_str()), closedir);
    if (!dir)
        return false;
    while (dirent* pEntry = readdir(dir.get())) {
        if (strcasecmp(pEntry->d_name, strName.c_str()) == 0) {
            strFound = pEntry->d_name;
            return true;
        }
    }
    return false;
}

// Walks the path component by component; a component that is not there is replaced by an entry
// that differs only in letter case, when the folder has one. The rest stays as it was given.
std::string FixLetterCase(const std::string& strPath)
{
    std::string strResult;
    size_t nPos = 0;
    if (!strPath.empty() && strPath[0] == '/') {
        strResult = "/";
        nPos = 1;
    }
    bool bFollow = true; // while the path so far exists, later components can be looked up
    while (nPos <= strPath.size()) {
        size_t nEnd = strPath.find('/', nPos);
        if (nEnd == std::string::npos)
            nEnd = strPath.size();
        std::string strPart = strPath.substr(nPos, nEnd - nPos);
        std::string strFolder = strResult;
        if (!strPart.empty() && bFollow && !Exists(strFolder + strPart)) {
            std::string strFound;
            if (strPart != "." && strPart != ".." && FindEntryIgnoringCase(strFolder, strPart, strFound))
                strPart = strFound;
            else
                bFollow = false;
        }
        strResult += strPart;
        if (nEnd < strPath.size())
            strResult += '/';
        nPos = nEnd + 1;
    }
    return strResult;
}

} // namespace

std::string NativePath(const char* pszDriverPath)
{
    std::string strPath = pszDriverPath ? pszDriverPath : "";
    for (char& c : strPath)
        if (c == '\\')
            c = '/';
    if (strPath.empty() || Exists(strPath))
        return strPath;
    return FixLetterCase(strPath);
}

FILE* OpenFile(const char* pszDriverPath, const char* pszMode)
{
    return fopen(NativePath(pszDriverPath).c_str(), pszMode);
}

FILE* OpenRegularFile(const char* pszDriverPath, const char* pszMode, bool* pbNotRegular)
{
    bool bNotRegular = false;
    bool bWrite = pszMode[0] == 'w';
    std::string strPath = NativePath(pszDriverPath);
    struct stat st;
    FILE* pFile = nullptr;
    if (stat(strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        bNotRegular = true;
    } else {
        // Opened without waiting, and checked again on the descriptor: the path may change between.
        int fd = open(strPath.c_str(), (bWrite ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            bNotRegular = true;
        } else if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
            pFile = fdopen(fd, pszMode);
        }
        if (!pFile && fd >= 0)
            close(fd);
    }
    if (pbNotRegular)
        *pbNotRegular = bNotRegular;
    return pFile;
}

int64_t FileSize(const char* pszDriverPath)
{
    struct stat st;
    if (stat(NativePath(pszDriverPath).c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t FilePosition(FILE* pFile)
{
    return static_cast<int64_t>(ftello(pFile));
}

bool MakeFolder(const char* pszDriverPath)
{
    std::string strPath = NativePath(pszDriverPath);
    if (mkdir(strPath.c_str(), 0777) == 0)
        return true;
    struct stat st;
    return errno == EEXIST && stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RenameFile(const char* pszFrom, const char* pszTo)
{
    return rename(NativePath(pszFrom).c_str(), NativePath(pszTo).c_str()) == 0;
}

bool RemoveFile(const char* pszDriverPath)
{
    return unlink(NativePath(pszDriverPath).c_str()) == 0;
}

} // namespace plat

#include "platform/Process.h"

#include <windows.h>

#include <cstdlib>
#include <io.h>

namespace plat {
namespace {

HANDLE QuitEvent()
{
    static HANDLE s_hQuit = CreateEventA(nullptr, FALSE, FALSE, nullptr); // auto-reset: each request wakes one wait
    return s_hQuit;
}

// Runs on a thread of its own that Windows starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD)
{
    SetEvent(QuitEvent());
    return TRUE;
}

} // namespace

std::string ProgramFolder()
{
    char szPath[MAX_PATH];
    DWORD nLength = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (nLength == 0 || nLength >= MAX_PATH)
        return {};
    std::string strPath(szPath, nLength);
    size_t nSep = strPath.find_last_of("\\/");
    return nSep == std::string::npos ? std::string() : strPath.substr(0, nSep + 1);
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// Through the C runtime, which updates the process environment too: the C runtime's getenv and
// GetEnvironmentVariable in a loaded library both see the change.
void SetEnvironment(const char* pszName, const char* pszValue)
{
    _putenv_s(pszName, pszValue ? pszValue : "");
}

bool IsTerminal(FILE* pFile) { return _isatty(_fileno(pFile)) != 0; }

bool EnableTerminalEscapes(FILE* pFile)
{
    HANDLE hOutput = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)));
    DWORD dwMode = 0;
    if (!IsTerminal(pFile) || !GetConsoleMode(hOutput, &dwMode))
        return false;
    return (dwMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(hOutput, dwMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Through cmd.exe; the pipe is read in text mode, so the program's CRLF line ends read as LF. The
// whole line goes in one more pair of quotes, which cmd /c takes off, so that a line beginning
// with a quoted program keeps its quotes.
int RunCommand(const std::string& strCommandLine, std::string& strOut, const std::string& strErrorFile)
{
    std::string strErrors = " 2>" + (strErrorFile.empty() ? std::string("NUL") : strErrorFile);
    FILE* pPipe = _popen(("\"" + strCommandLine + strErrors + "\"").c_str(), "r");
    if (!pPipe)
        return -1;
    char szBuffer[4096];
    while (fgets(szBuffer, sizeof szBuffer, pPipe))
        strOut += szBuffer;
    return _pclose(pPipe);
}

void BlockQuitSignals()
{
    QuitEvent();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForQuitRequest()
{
    WaitForSingleObject(QuitEvent(), INFINITE);
}

} // namespace plat

#include "platform/Process.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {
namespace {

sigset_t QuitSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

std::string ProgramFolder()
{
    char szExe[4096];
    ssize_t nLength = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string strPath = nLength > 0 ? std::string(szExe, static_cast<size_t>(nLength)) : std::string();
    size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash + 1);
}

int ProcessId() { return static_cast<int>(getpid()); }

void SetEnvironment(const char* pszName, const char* pszValue)
{
    if (pszValue)
        setenv(pszName, pszValue, 1);
    else
        unsetenv(pszName);
}

bool IsTerminal(FILE* pFile) { return isatty(fileno(pFile)) == 1; }

bool EnableTerminalEscapes(FILE* pFile) { return IsTerminal(pFile); }

// Output is appended to strOut, which is not cleared first. The result is the exit code, or -1
// when the pipe cannot be opened or the shell did not exit normally.
int RunCommand(const std::string& strCommandLine, std::string& strOut, const std::string& strErrorFile)
{
    std::string strErrors = " 2>" + (strErrorFile.empty() ? std::string("/dev/null") : strErrorFile);
    FILE* pPipe = popen((strCommandLine + strErrors).c_str(), "r");
    if (!pPipe)
        return -1;
    char szBuffer[4096];
    while (fgets(szBuffer, sizeof szBuffer, pPipe))
        strOut += szBuffer;
    int nStatus = pclose(pPipe);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Blocked in every thread, the signals wait for sigwait in one.
void BlockQuitSignals()
{
    sigset_t signals = QuitSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForQuitRequest()
{
    sigset_t signals = QuitSignals();
    int nSignal = 0;
    sigwait(&signals, &nSignal);
}

} // namespace plat

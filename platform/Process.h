// The running program, for the tools and tests: its folder, its environment, whether an output is
// a terminal, and the operator's request to stop (Ctrl+C, SIGINT, SIGTERM, closing the console).
#pragma once

#include <cstdio>
#include <string>

namespace plat {

std::string ProgramFolder(); // the executable's folder with a trailing separator; empty if unknown
int ProcessId();
// Sets a variable of this process's environment (seen by the libraries it loads); nullptr
// removes it.
void SetEnvironment(const char* pszName, const char* pszValue);
bool IsTerminal(FILE* pFile);
// True when the output is a terminal that takes ANSI escape sequences: on Windows a console whose
// virtual-terminal processing this switches on (a console without it gets plain lines instead).
bool EnableTerminalEscapes(FILE* pFile);
// Runs a command line through the system's shell with its standard output read into strOut and
// its standard error written to strErrorFile (dropped when empty); its exit status, or -1 when it
// did not run or did not exit.
int RunCommand(const std::string& strCommandLine, std::string& strOut, const std::string& strErrorFile = "");

// Call first in main, before any thread starts: on POSIX the stop signals are then taken only by
// WaitForQuitRequest; on Windows nothing is to be done.
void BlockQuitSignals();
void WaitForQuitRequest(); // blocks until the operator asks the program to stop

} // namespace plat

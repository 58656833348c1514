// What the platform layer's files share among themselves; no other folder includes this.
#pragma once

#include "platform/MessageBox.h"
#include "platform/Socket.h"
#include "platform/SocketFaults.h"

#include <string>

namespace plat::detail {

// A C function exported by the process under this name: the executable's or VKRegion's on
// Windows, the first in the global scope on POSIX. nullptr when there is none.
void* FindProcessHook(const char* pszName);
bool IsInThisModule(const void* pAddress); // is the address inside the binary holding this code
std::string ThisModuleFolder();            // with a trailing separator; empty when unknown

// POSIX: Linux lets a thread's timed waits end up to its timer slack late (50 us by default) so
// that wake-ups can be merged; a pause of 1 ms, or the sleep before an answer is due, should end
// when it is due. Sets the calling thread's slack to 1 ns, once per thread.
void TightenTimerSlack();

BoxAnswer ShowSystemMessageBox(const char* pszText, BoxKind kind); // without the hook

// What a socket call is to do, decided by the seam before the call.
struct SocketFaultAction {
    enum Kind { Real, Fail, ShortSend } kind = Real;
    int nBytes = 0; // ShortSend: how many bytes go out
    int nError = 0; // Fail: the Windows Sockets error to report
};
SocketFaultAction CheckSocketFault(SocketOp op, int nLength);

void SetSocketLastError(int nError); // what SocketLastError reports next on this thread

// The steps of a connect without blocking, per system: begin it (the socket turns non-blocking),
// then wait at most dwMs for its outcome. A finished connect leaves the socket blocking again.
enum class ConnectStep { Connected, Pending, Failed };
ConnectStep BeginConnect(SocketHandle s, uint32_t dwAddrNetOrder, uint16_t wPort);
ConnectStep WaitForConnect(SocketHandle s, uint32_t dwMs);
int DecideLoadedLibraryFault(int nOp, int nLength, int* pnError); // behind the exported hook

} // namespace plat::detail

// The operator message box: MessageBoxA on Windows; on POSIX the text goes to standard error and
// the answer is No. In both, a process that exports the test hook "VkMessageBoxHook" (the host
// stand-in does) gets every box's text and decides the answer.
#pragma once

namespace plat {

enum class BoxKind { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

BoxAnswer ShowMessageBox(const char* pszText, BoxKind kind);

} // namespace plat

// The hook's signature: returns 1 for Yes/OK, 0 for No.
extern "C" {
typedef int (*VkMessageBoxHookFn)(const char* pszText, int nYesNo);
}

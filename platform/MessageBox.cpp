/*
 * Puts an operator message to the process's hook when one is exported, and to the system's box
 * otherwise.
 */
#include "platform/MessageBox.h"
#include "platform/Internal.h"

namespace plat {

BoxAnswer ShowMessageBox(const char* pszText, BoxKind kind)
{
    bool bYesNo = kind == BoxKind::YesNo;
    auto pfnHook = reinterpret_cast<VkMessageBoxHookFn>(detail::FindProcessHook("VkMessageBoxHook"));
    if (!pfnHook)
        return detail::ShowSystemMessageBox(pszText, kind);
    int nAnswer = pfnHook(pszText, bYesNo ? 1 : 0);
    // An Ok box ignores the hook's answer.
    return !bYesNo ? BoxAnswer::Ok : nAnswer ? BoxAnswer::Yes : BoxAnswer::No;
}

} // namespace plat

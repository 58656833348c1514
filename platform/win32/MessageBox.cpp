#include "platform/Internal.h"

#include <windows.h>

namespace plat::detail {

// Modal, without an owner window, with the system's default caption. A question is asked with No
// as the default button.
BoxAnswer ShowSystemMessageBox(const char* pszText, BoxKind kind)
{
    if (kind == BoxKind::Ok) {
        MessageBoxA(nullptr, pszText, nullptr, MB_OK);
        return BoxAnswer::Ok;
    }
    int nAnswer = MessageBoxA(nullptr, pszText, nullptr, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    return nAnswer == IDYES ? BoxAnswer::Yes : BoxAnswer::No;
}

} // namespace plat::detail

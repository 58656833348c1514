#include "platform/Internal.h"

#include <cstdio>

namespace plat::detail {

// No operator to ask: the text goes to standard error and the default button, No, answers.
BoxAnswer ShowSystemMessageBox(const char* pszText, BoxKind kind)
{
    fprintf(stderr, "%s\n", pszText);
    return kind == BoxKind::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
}

} // namespace plat::detail

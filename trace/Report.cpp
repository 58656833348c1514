// Operator reports: a message box unless IgnoreStartupErrors, then the level 9 trace.
#include "trace/Trace.h"

#include "hostif/Settings.h"
#include "platform/MessageBox.h"

#include <cstdarg>
#include <cstdio>

void ReportError(const char* pszFormat, ...)
{
    char szText[1024];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
    if (!g_settings.bIgnoreStartupErrors)
        plat::ShowMessageBox(szText, plat::BoxKind::Ok);
    Trace(nullptr, kTrcGeneral | kTrcError, nullptr, 0, "%s", szText);
}

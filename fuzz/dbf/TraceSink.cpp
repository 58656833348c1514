// The reader's trace lines, formatted and dropped: a malformed table's file name and reason go
// through the same format as in the driver, without the trace log and the settings behind it.
#include "trace/Trace.h"

#include <cstdarg>
#include <cstdio>

void Trace(ChannelTrace*, uint32_t, const uint8_t*, uint16_t, const char* pszFormat, ...)
{
    char szText[1024];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
}

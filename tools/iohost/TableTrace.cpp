// iohost reads the project's tables with the driver's own dBase reader, outside the driver: the
// reader's trace lines (a refused or damaged table) go to standard error, one line each.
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
    std::fprintf(stderr, "iohost: %s\n", szText);
}

// Diagnostics: the trace log ADS.log, the failed-symbol log, the operator's error reports and the
// trace server link. Trace may be called from any thread; it takes the trace-server lock, then
// the trace-file lock, never a channel lock. A text from outside the driver is always an
// argument of a format, never the format.
#pragma once

#include "hostif/Settings.h"

#include <atomic>
#include <cstdint>

#if defined(__MINGW32__)
#define ADS_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ADS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// Level bits: an error adds kTrcError to its area's bit.
enum : uint32_t {
    kTrcError = 0x0001, kTrcRead = 0x0002, kTrcWrite = 0x0004, kTrcGeneral = 0x0008,
    kTrcSymbols = 0x0010, kTrcSocket = 0x0020, kTrcResolve = 0x0040, kTrcFrames = 0x0080,
    kTrcQueue = 0x0100, kTrcScan = 0x0200, kTrcScanDevices = 0x0400, kTrcScanVariables = 0x0800,
};

// The host's trace callback, installed on a channel by the host's trace command.
using HostTraceFn = void (*)(const char* pszText, const uint8_t* pBytes, uint16_t wCount);

// What a trace line needs of a channel (the channel record begins with it): the port's name, its
// trace settings (rewritten every 2 s while other threads trace) and the host's trace callback.
struct ChannelTrace : ChannelProfile {
    std::atomic<uint8_t> hostTraceMode;
    std::atomic<HostTraceFn> hostTraceCallback;
    std::atomic<int32_t> TraceFailedSymbols;
    std::atomic<int32_t> TraceToLogFile;
    std::atomic<uint32_t> TraceLevel;
    std::atomic<uint32_t> TraceServerMask;
};

// One trace line to the destinations its level passes: the log file, the channel's host trace
// callback, the trace server. pBytes/wCount add a byte line (at most TraceByteLimit bytes).
void Trace(ChannelTrace* pChannel, uint32_t dwLevel, const uint8_t* pBytes, uint16_t wCount,
           const char* pszFormat, ...) ADS_PRINTF(5, 6);

// Whether a line of the level may reach one of the channel's destinations, from a few of its words:
// a path that traces each value calls Trace, and formats its arguments, only then. It errs only
// towards true; Trace decides.
inline bool TraceMayPass(const ChannelTrace* pChannel, uint32_t dwLevel)
{
    return (pChannel->TraceToLogFile.load(std::memory_order_relaxed) != 0
            && (pChannel->TraceLevel.load(std::memory_order_relaxed) & dwLevel) != 0)
        || pChannel->hostTraceCallback.load(std::memory_order_relaxed) != nullptr
        || (pChannel->TraceServerMask.load(std::memory_order_relaxed) & dwLevel) != 0;
}

// (Re)reads the trace keys: driver-wide without a channel, the channel's with one.
void ReadTraceSettings(ChannelTrace* pChannel);

// A "TraceLevel" text as a level mask: "" is 15, "-1" is 0x7FFFFFFF, else the sum of the
// "+"-separated decimal pieces.
uint32_t TraceLevelFromText(const char* pszText);

// Closes ADS.log so that it is complete on disk; the next line reopens it.
void CloseTraceFile();

// One line in ADS_FailedSymbols.log.
void LogFailedSymbol(ChannelTrace* pChannel, const char* pszFormat, ...) ADS_PRINTF(2, 3);

// A message box for the operator (unless IgnoreStartupErrors), then a level 9 trace.
void ReportError(const char* pszFormat, ...) ADS_PRINTF(1, 2);

// Trace server link (start-up and shut-down: trace/TraceServerLink.h).
void StartTraceServerLink(const char* pszIoServer);   // the first board's I/O server name
void SendToTraceServer(ChannelTrace* pChannel, uint32_t dwLevel, const char* pszText);
// A closing channel clears the selection: after its table entry is emptied, before the host may
// free its block.
void ForgetTraceServerChannel(ChannelTrace* pChannel);

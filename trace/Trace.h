// Diagnostics: the trace log ADS.log, the failed-symbol log, the operator's error reports and the
// trace server link. Trace may be called from any thread; it takes the trace-server lock, then
// the trace-file lock, never a channel lock. A text from outside the driver is always an
// argument of a format, never the format.
#pragma once

#include <cstdint>

struct ADSCHANNEL;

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

// One trace line to the destinations its level passes: the log file, the channel's host trace
// callback, the trace server. pBytes/wCount add a byte line (at most TraceByteLimit bytes).
void Trace(ADSCHANNEL* pChannel, uint32_t dwLevel, const uint8_t* pBytes, uint16_t wCount,
           const char* pszFormat, ...) ADS_PRINTF(5, 6);

// (Re)reads the trace keys: driver-wide without a channel, the channel's with one.
void ReadTraceSettings(ADSCHANNEL* pChannel);

// Closes ADS.log so that it is complete on disk; the next line reopens it.
void CloseTraceFile();

// One line in ADS_FailedSymbols.log.
void LogFailedSymbol(ADSCHANNEL* pChannel, const char* pszFormat, ...) ADS_PRINTF(2, 3);

// A message box for the operator (unless IgnoreStartupErrors), then a level 9 trace.
void ReportError(const char* pszFormat, ...) ADS_PRINTF(1, 2);

// Trace server link (start-up and shut-down: trace/TraceServerLink.h).
void StartTraceServerLink(const char* pszIoServer);   // the first board's I/O server name
void SendToTraceServer(ADSCHANNEL* pChannel, uint32_t dwLevel, const char* pszText);
// A closing channel clears the selection: after its table entry is emptied, before the host may
// free its block.
void ForgetTraceServerChannel(ADSCHANNEL* pChannel);

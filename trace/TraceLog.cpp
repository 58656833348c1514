// The trace log: the destinations of a trace line, ADS.log under its size limit, the failed-symbol
// log, and the trace settings. Lines take the trace-server lock (inside the link's functions) and
// then the trace-file lock, never a channel lock.
#include "trace/Trace.h"
#include "trace/TraceServerLink.h"

#include "hostif/HostServices.h"
#include "hostif/SettingKeys.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "platform/Files.h"
#include "platform/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int kTraceTextSize = 1024;       // 1023 characters and the zero
constexpr int kServerDataTextMax = 2032;   // the byte line for the trace server stops here
constexpr uint32_t kSizeCheckIntervalMs = 1000;
constexpr int64_t kBytesPerLimitUnit = 1000000;
constexpr uint32_t kServerLevelsWithoutChannel = 0x609;

// Driver-wide trace values; the settings are rewritten every 2 s while other threads trace.
struct TraceValues {
    std::atomic<uint32_t> dwLevel{kTrcError | kTrcRead | kTrcWrite | kTrcGeneral};
    std::atomic<int32_t> bToFile{0};
    std::atomic<int32_t> nFileLimit{100};   // megabytes of 1000000 bytes
    std::atomic<int32_t> nByteLimit{64};
    std::atomic<int32_t> bFull{0};          // 1 while ADS.log is at or over its limit
    std::atomic<uint32_t> dwLastSizeCheck{0}; // host clock; 0: never
};
TraceValues s_values;

// Guards the open log file and all writing to both files; re-entrant because writing closes the
// file when it is full.
std::recursive_mutex s_fileLock;
FILE* s_pLogFile = nullptr;

int64_t FileLimitBytes()
{
    return int64_t{s_values.nFileLimit.load(std::memory_order_relaxed)} * kBytesPerLimitUnit;
}

std::string LogPath(const char* pszFileName)
{
    return g_settings.strData + kDriverName + "\\" + pszFileName;
}

const char* LineSource(const ChannelTrace* pChannel)
{
    return pChannel ? pChannel->portName : kDriverName;
}

bool GoesToFile(const ChannelTrace* pChannel, uint32_t dwLevel)
{
    if (pChannel)
        return pChannel->TraceToLogFile.load(std::memory_order_relaxed) != 0
            && (pChannel->TraceLevel.load(std::memory_order_relaxed) & dwLevel) != 0;
    return s_values.bToFile.load(std::memory_order_relaxed) != 0
        && (s_values.dwLevel.load(std::memory_order_relaxed) & dwLevel) != 0;
}

HostTraceFn HostCallbackFor(const ChannelTrace* pChannel, uint32_t dwLevel)
{
    if (!pChannel)
        return nullptr;
    HostTraceFn pfn = pChannel->hostTraceCallback.load(std::memory_order_acquire);
    if (!pfn)
        return nullptr;
    bool bPasses = false;
    switch (pChannel->hostTraceMode.load(std::memory_order_relaxed)) {
    case 0: bPasses = ((pChannel->TraceLevel.load(std::memory_order_relaxed) | 0x7) & dwLevel) != 0; break;
    case 1: bPasses = (dwLevel & kTrcWrite) != 0; break;
    case 2: bPasses = (dwLevel & kTrcError) != 0; break;
    default: break;
    }
    return bPasses ? pfn : nullptr;
}

// While the log is full, its size on disk is read at most once a second; once an operator has
// moved or deleted it, lines go to a new file.
bool IsLogFull()
{
    if (s_values.bFull.load(std::memory_order_acquire) == 0)
        return false;
    const uint32_t dwNow = HostClock();
    const uint32_t dwLast = s_values.dwLastSizeCheck.load(std::memory_order_relaxed);
    if (dwLast == 0 || dwNow - dwLast >= kSizeCheckIntervalMs) {
        const int64_t nSize = std::max<int64_t>(0, plat::FileSize(LogPath("ADS.log").c_str()));
        s_values.bFull.store(nSize >= FileLimitBytes() ? 1 : 0, std::memory_order_release);
        s_values.dwLastSizeCheck.store(dwNow, std::memory_order_relaxed);
    }
    return s_values.bFull.load(std::memory_order_acquire) != 0;
}

// The server's levels, read without a lock, so that a line the server does not want never meets
// the link's lock: without a channel 0x609, with one the channel's trace-server mask.
bool ServerMaskPasses(const ChannelTrace* pChannel, uint32_t dwLevel)
{
    return pChannel ? (pChannel->TraceServerMask.load(std::memory_order_relaxed) & dwLevel) != 0
                    : (dwLevel & kServerLevelsWithoutChannel) != 0;
}

void WriteByteLine(FILE* pFile, const uint8_t* pBytes, uint16_t wCount)
{
    std::fputs("\t\t\t\t\t", pFile);
    for (uint16_t i = 0; i < wCount; ++i)
        std::fprintf(pFile, "%02x ", pBytes[i]);
    std::fputc('\n', pFile);
}

void WriteTraceFile(const ChannelTrace* pChannel, const uint8_t* pBytes, uint16_t wCount, const char* pszText)
{
    std::lock_guard<std::recursive_mutex> guard(s_fileLock);
    if (!s_pLogFile && s_values.bFull.load(std::memory_order_acquire) == 0)
        s_pLogFile = plat::OpenFile(LogPath("ADS.log").c_str(), "a");
    if (!s_pLogFile)
        return;
    const plat::LocalTime t = plat::GetLocalTime();
    std::fprintf(s_pLogFile, "%02u.%02u.%02u\t%02u:%02u:%02u.%03d\t%s\t%s\n", unsigned(t.nYear),
                 unsigned(t.nMonth), unsigned(t.nDay), unsigned(t.nHour), unsigned(t.nMinute),
                 unsigned(t.nSecond), t.nMillisecond, LineSource(pChannel), pszText);
    if (pBytes && wCount > 0)
        WriteByteLine(s_pLogFile, pBytes, wCount);
    // Each line reaches the disk at once, so that a crash of the host loses none.
    std::fflush(s_pLogFile);
    if (plat::FilePosition(s_pLogFile) >= FileLimitBytes()) {
        s_values.bFull.store(1, std::memory_order_release);
        CloseTraceFile();
    }
}

// The bytes of a frame as a second line for the trace server.
std::string ServerByteLine(const uint8_t* pBytes, uint16_t wCount)
{
    std::string strLine = "Data -> ";
    char szByte[4];
    for (uint16_t i = 0; i < wCount && strLine.size() < kServerDataTextMax; ++i) {
        std::snprintf(szByte, sizeof szByte, "%02x ", pBytes[i]);
        strLine += szByte;
    }
    return strLine;
}

} // namespace

void Trace(ChannelTrace* pChannel, uint32_t dwLevel, const uint8_t* pBytes, uint16_t wCount,
           const char* pszFormat, ...)
{
    const bool bFile = GoesToFile(pChannel, dwLevel) && !IsLogFull();
    const HostTraceFn pfnHost = HostCallbackFor(pChannel, dwLevel);
    const bool bServer = ServerMaskPasses(pChannel, dwLevel) && TraceServerLinkUsable();
    if (!bFile && !pfnHost && !bServer)
        return;

    char szText[kTraceTextSize];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
    const int nLimit = s_values.nByteLimit.load(std::memory_order_relaxed);
    const uint16_t wShown = pBytes ? static_cast<uint16_t>(std::min<int>(wCount, nLimit)) : 0;

    if (bServer)
        SendToTraceServer(pChannel, dwLevel, szText);
    if (bFile)
        WriteTraceFile(pChannel, pBytes, wShown, szText);
    if (pfnHost)
        pfnHost(szText, pBytes, wShown);
    if (bServer && pChannel && wShown > 0 && (dwLevel & kTrcFrames) != 0
        && (pChannel->TraceServerMask.load(std::memory_order_relaxed) & kTrcFrames) != 0)
        SendToTraceServer(pChannel, dwLevel, ServerByteLine(pBytes, wShown).c_str());
}

void ReadTraceSettings(ChannelTrace* pChannel)
{
    s_values.nFileLimit.store(ReadNumberSetting(nullptr, "TraceFileLimit"), std::memory_order_relaxed);
    // TraceByteLimit defaults to TraceLimit; a negative limit shows no bytes rather than a count that wraps.
    const int32_t nTraceLimit = ReadNumberSetting(nullptr, "TraceLimit");
    s_values.nByteLimit.store(std::max(0, GetChannelInt(nullptr, "TraceByteLimit", nTraceLimit)),
                              std::memory_order_relaxed);

    // A level the rule would misread (TraceLevel=bogus is 0: nothing traced) takes the default;
    // the open traces the remark.
    const char* pszLevel = GetChannelString(pChannel, "TraceLevel", "");
    const uint32_t dwMask = TraceLevelFromText(IsTraceLevelText(pszLevel) ? pszLevel : "");
    if (!pChannel) {
        s_values.dwLevel.store(dwMask, std::memory_order_relaxed);
        s_values.bToFile.store(ReadNumberSetting(nullptr, "TraceToLogFile") != 0, std::memory_order_relaxed);
    } else {
        pChannel->TraceLevel.store(dwMask, std::memory_order_relaxed);
        pChannel->TraceFailedSymbols.store(ReadNumberSetting(pChannel, "TraceFailedSymbols"),
                                           std::memory_order_relaxed);
        pChannel->TraceToLogFile.store(ReadNumberSetting(pChannel, "TraceToLogFile") != 0,
                                       std::memory_order_relaxed);
    }
    CloseTraceFile();
}

void CloseTraceFile()
{
    std::lock_guard<std::recursive_mutex> guard(s_fileLock);
    if (s_pLogFile) {
        std::fclose(s_pLogFile);
        s_pLogFile = nullptr;
    }
}

void LogFailedSymbol(ChannelTrace* pChannel, const char* pszFormat, ...)
{
    char szText[kTraceTextSize];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);

    std::lock_guard<std::recursive_mutex> guard(s_fileLock);
    std::unique_ptr<FILE, plat::FileCloser> pFile(plat::OpenFile(LogPath("ADS_FailedSymbols.log").c_str(), "a"));
    if (pFile)
        std::fprintf(pFile.get(), "%s\t%s\n", LineSource(pChannel), szText);
}

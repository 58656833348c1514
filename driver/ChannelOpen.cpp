// Opening a port: the channel record in the host's block, filled from the port's configuration
// and settings, entered in the channel table, with its connection thread and request timer.
// Closing it: stop everything that runs for it, then free what it holds.
#include "driver/ChannelOpen.h"
#include "ads/AdsLibrary.h"
#include "ads/AdsOperations.h"
#include "ads/AdsTransport.h"
#include "ads/Channel.h"
#include "driver/Boards.h"
#include "driver/Driver.h"
#include "hostif/HostServices.h"
#include "hostif/SettingKeys.h"
#include "hostif/Settings.h"
#include "platform/Library.h"
#include "platform/Time.h"
#include "project/ConfigModel.h"
#include "requests/LayoutGuard.h"
#include "requests/Requests.h"
#include "stats/Statistics.h"
#include "symbols/SymbolUpload.h"
#include "trace/Trace.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr AmsNetId kDefaultLocalNetId = {{0, 0, 0, 0, 1, 1}};
constexpr uint16_t kDefaultLocalPort = 65534;
constexpr uint32_t kStopPollMs = 10;
constexpr const char* kDllHint =
    "\r\n\r\nTry to use [ADS]DriverType=TCP or ensure TwinCat services are available.\r\n\r\nDriver: %s";

// The router's local address, asked of the vendor library by the first DLL channel, and the
// flag that lets its three messages be shown once in the driver's life. OpenChannel only.
std::string g_strRouterLocalAddress;
bool g_bLocalAddressMessageShown = false;

// The connection threads by slot. A close waits for its thread's end; shut-down where it holds a
// loader lock that an ending thread needs (Windows) waits for the thread's last flag instead.
std::thread g_aConnectionThreads[kMaxChannels];


// Copies a text into a field of nSize bytes, cut to fit, always terminated.
void CopyField(char* pszField, size_t nSize, const char* pszText)
{
    size_t n = strnlen(pszText, nSize - 1);
    std::memcpy(pszField, pszText, n);
    pszField[n] = 0;
}

template <size_t N>
void CopyField(char (&szField)[N], const std::string& strText)
{
    CopyField(szField, N, strText.c_str());
}

bool EqualNoCase(const char* pszA, const char* pszB)
{
    for (; *pszA && *pszB; ++pszA, ++pszB)
        if (std::toupper(static_cast<unsigned char>(*pszA)) != std::toupper(static_cast<unsigned char>(*pszB)))
            return false;
    return *pszA == *pszB;
}

std::string Upper(std::string strText)
{
    for (char& c : strText)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return strText;
}

std::string Format(const char* pszFormat, ...) ADS_PRINTF(1, 2);
std::string Format(const char* pszFormat, ...)
{
    char szText[1024];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
    return szText;
}

// What goes wrong while a port opens; the last error set wins, except error 16, which wins
// over all (it is set last).
struct OpenOutcome {
    uint32_t dwError = kErrNone;
    std::string strMessage;
    void Fail(uint32_t dwCode, std::string strText)
    {
        dwError = dwCode;
        strMessage = std::move(strText);
    }
};

int FindFreeSlot(const char* pszPortName)
{
    if (!*pszPortName)
        return -1;
    for (int nSlot = 0; nSlot < kMaxPorts; ++nSlot)
        if (!g_apChannels[nSlot].load() && EqualNoCase(PortListName(nSlot), pszPortName))
            return nSlot;
    return -1;
}

// The host's block as a cleared channel record, and its unit records cleared too: whether the
// host zero-fills them is not known.
ADSCHANNEL* ConstructChannel(const OpenPortRecord* pPort)
{
    std::memset(pPort->pChannelBlock, 0, kChannelBlockSize);
    ADSCHANNEL* pChannel = new (pPort->pChannelBlock) ADSCHANNEL();
    pChannel->unitCount = pPort->pUnits && pPort->nUnits > 0 ? pPort->nUnits : 0;
    pChannel->units = static_cast<ADSUNIT*>(pPort->pUnits);
    for (int n = 0; n < pChannel->unitCount; ++n) {
        void* pUnitBlock = FindUnitRecord(pChannel, n);
        std::memset(pUnitBlock, 0, kUnitBlockSize);
        new (pUnitBlock) ADSUNIT();
    }
    return pChannel;
}

void DestroyChannel(ADSCHANNEL* pChannel)
{
    for (int n = 0; n < pChannel->unitCount; ++n)
        FindUnitRecord(pChannel, n)->~ADSUNIT();
    pChannel->~ADSCHANNEL();
}

void ReadTransport(ADSCHANNEL* pChannel, OpenOutcome& outcome)
{
    pChannel->tcp = EqualNoCase(GetChannelString(pChannel, "DriverType", "dll"), "TCP");
    if (!pChannel->tcp && !LoadAdsLibrary())
        outcome.Fail(kErrNoAdsAccess, "Could not load TwinCAT DLL");
}

int32_t ReadFlag(ADSCHANNEL* pChannel, const char* pszKey)
{
    return ReadNumberSetting(pChannel, pszKey) != 0;
}

// The numbers take the rules of the key table: TimeOut below 10 becomes 10, the two check
// intervals below 10 become 10, Delay and TimeOut are held at 60000 ms (a longer wait holds
// requests for ever) and a negative one takes its default. Every replacement is traced at open.
void ReadChannelSettings(ADSCHANNEL* pChannel)
{
    ReadTraceSettings(pChannel);
    pChannel->StoreAdsSymbolTable = ReadFlag(pChannel, "StoreAdsSymbolTable");
    pChannel->UseSymbolTableFileIfExisting = ReadFlag(pChannel, "UseSymbolTableFileIfExisting");
    pChannel->StoreSymbolTableFile = ReadFlag(pChannel, "StoreSymbolTableFile");
    pChannel->UseAMSAddressAsDefaultIP = ReadFlag(pChannel, "UseAMSAddressAsDefaultIP");
    pChannel->AllowIPAddressInCommentField = ReadFlag(pChannel, "AllowIPAddressInCommentField");
    pChannel->TimeOut = uint32_t(ReadNumberSetting(pChannel, "TimeOut"));
    pChannel->Delay = ReadNumberSetting(pChannel, "Delay");
    pChannel->SymbolVersionCheckIdleInterval = ReadNumberSetting(pChannel, "SymbolVersionCheckIdleInterval");
    pChannel->SymbolVersionCheckBusyInterval = ReadNumberSetting(pChannel, "SymbolVersionCheckBusyInterval");
    pChannel->MaxReadsPerRequest = ReadNumberSetting(pChannel, "MaxReadsPerRequest");
    if (pChannel->MaxReadsPerRequest > int32_t(kMaxSumItems))
        Trace(pChannel, kTrcGeneral, nullptr, 0,
              "OpenChannel: MaxReadsPerRequest %d: a PLC takes at most %d sub-commands in one sum command, so each batch is read in several sum reads",
              int(pChannel->MaxReadsPerRequest), int(kMaxSumItems));
    pChannel->VerifySymbolVersion = int16_t(ReadFlag(pChannel, "VerifySymbolVersion"));
    pChannel->SumWrites = int16_t(ReadFlag(pChannel, "SumWrites"));
    pChannel->MaxWritesPerRequest = int16_t(ReadNumberSetting(pChannel, "MaxWritesPerRequest"));
}

// What the port's settings get wrong, and the transport and why, traced before the open goes on.
void TraceSettingsOfOpen(ADSCHANNEL* pChannel)
{
    Trace(pChannel, kTrcGeneral, nullptr, 0, "OpenChannel: %s: transport %s", pChannel->portName,
          DescribeTransportChoice(pChannel).c_str());
    for (const std::string& strRemark : CheckChannelSettings(pChannel, g_strRouterLocalAddress))
        Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0, "OpenChannel: %s: %s", pChannel->portName,
              strRemark.c_str());
}

// A message of the router's local address: only the first channel that meets one gets it.
void FailOnce(OpenOutcome& outcome, std::string strMessage)
{
    if (g_bLocalAddressMessageShown)
        return;
    g_bLocalAddressMessageShown = true;
    outcome.Fail(kErrNoAdsAccess, std::move(strMessage));
}

// The first DLL channel asks the library for the router's local address.
void AskRouterLocalAddress(AmsAddr& local, OpenOutcome& outcome)
{
    int32_t nPort = g_ads.pfnPortOpenEx();
    if (nPort == 0) {
        FailOnce(outcome, Format((std::string("Unable to open ADS API using 'AdsPortOpenEx'.") + kDllHint).c_str(),
                                 kDriverName));
        return;
    }
    AmsAddr addr{};
    int32_t nResult = g_ads.pfnGetLocalAddressEx(nPort, &addr);
    if (nResult == 0) {
        const uint8_t* b = addr.netId.b;
        g_strRouterLocalAddress = Format("%d.%d.%d.%d.%d.%d:%hu", b[0], b[1], b[2], b[3], b[4], b[5], addr.port);
        local.netId.b[4] = b[4];
        local.netId.b[5] = b[5];
        local.port = addr.port;
    } else {
        FailOnce(outcome,
                 Format((std::string("Unable to get local AMS address using 'AdsGetLocalAddressEx' (ErrCode: 0x%08x).") +
                         kDllHint).c_str(),
                        unsigned(nResult), kDriverName));
    }
    g_ads.pfnPortCloseEx(nPort);
}

void ReadLocalAddress(ADSCHANNEL* pChannel, OpenOutcome& outcome)
{
    AmsAddr local{kDefaultLocalNetId, kDefaultLocalPort};
    if (!pChannel->tcp && IsAdsLibraryLoaded() && g_strRouterLocalAddress.empty())
        AskRouterLocalAddress(local, outcome);
    // A text that is no AMS address leaves the defaults (the open traces it).
    AmsAddressText address;
    if (ParseAmsAddressText(GetChannelString(pChannel, "LocalAmsAddress", g_strRouterLocalAddress.c_str()), address)) {
        std::memcpy(local.netId.b, address.abNetId, sizeof local.netId.b);
        if (address.bHasPort)
            local.port = address.wPort;
    }
    pChannel->LocalAmsAddr = local;
    CopyField(pChannel->LocalNetworkAddress, sizeof pChannel->LocalNetworkAddress,
              GetChannelString(pChannel, "LocalNetworkAddress", ""));
    pChannel->MaxArraySize = ReadNumberSetting(pChannel, "MaxArraySize");
    pChannel->sdPLC.store(plat::kNoSocket);
    pChannel->sdConnect.store(plat::kNoSocket);
}

// The router's address in TCP mode: the setting named after the target, the target's first
// four bytes, or the text after "IP" in the port's comment, in rising precedence.
void FindRemoteAddress(ADSCHANNEL* pChannel, const CPort* pPort, const std::string& strAmsText,
                       OpenOutcome& outcome)
{
    CopyField(pChannel->remoteAddress, sizeof pChannel->remoteAddress,
              GetChannelString(pChannel, pChannel->amsKey, ""));
    const uint8_t* b = pChannel->targetNetId.b;
    if (pChannel->UseAMSAddressAsDefaultIP && !pChannel->remoteAddress[0] && b[0] && b[3])
        CopyField(pChannel->remoteAddress, Format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]));
    if (pChannel->AllowIPAddressInCommentField) {
        std::string strComment = Upper(pPort->m_strComment.substr(0, 255));
        size_t nIp = strComment.find("IP");
        if (nIp != std::string::npos) {
            std::string strAddress = strComment.substr(nIp + 2);
            strAddress = strAddress.substr(0, strAddress.find_first_of(" \t"));
            CopyField(pChannel->remoteAddress, strAddress);
        }
    }
    if (outcome.dwError == kErrNone && !pChannel->remoteAddress[0])
        outcome.Fail(kErrNoRouterAddress,
                     Format("Missing remote Message Router IP in Varnek.INI or in Ports Comment field (%s)",
                            strAmsText.c_str()));
}

// The target Net Id from the port's special options ("AMS" and six numbers), and in TCP mode
// the router's address.
void ReadTarget(ADSCHANNEL* pChannel, OpenOutcome& outcome)
{
    auto it = PortsByName.find(pChannel->portName);
    if (it == PortsByName.end()) {
        outcome.Fail(kErrNoAdsAccess, Format("Could not find port '%s' in the IOServer's port list (%d ports)",
                                             pChannel->portName, int(PortsByName.size())));
        return;
    }
    const CPort* pPort = it->second;
    std::string strOptions = Upper(pPort->m_strOptions.substr(0, 255));
    size_t nAms = strOptions.find("AMS");
    if (nAms == std::string::npos) {
        outcome.Fail(kErrNoAdsAccess, Format("Missing AMS in Ports Form - Special Opt field (%s)", pChannel->portName));
        return;
    }
    std::string strAmsText = strOptions.substr(nAms);
    int an[6];
    if (std::sscanf(strAmsText.c_str(), "AMS%d.%d.%d.%d.%d.%d", &an[0], &an[1], &an[2], &an[3], &an[4], &an[5]) != 6) {
        outcome.Fail(kErrNoAdsAccess, Format("Bad AMS in Ports Form - Special Opt field (%s / %s)",
                                             pChannel->portName, strAmsText.c_str()));
        return;
    }
    for (int n = 0; n < 6; ++n)
        pChannel->targetNetId.b[n] = uint8_t(an[n]);
    const uint8_t* b = pChannel->targetNetId.b;
    CopyField(pChannel->amsKey, Format("AMS%d.%d.%d.%d.%d.%d", b[0], b[1], b[2], b[3], b[4], b[5]));
    if (pChannel->tcp)
        FindRemoteAddress(pChannel, pPort, strAmsText, outcome);
}

bool StartConnectionThread(ADSCHANNEL* pChannel)
{
    pChannel->threadRunning.store(1); // before the start, so that a close never misses the thread
    try {
        g_aConnectionThreads[pChannel->slot] = std::thread(ADSThread, pChannel);
        return true;
    } catch (const std::system_error&) {
        pChannel->threadRunning.store(0);
        return false;
    }
}

void ReportOpenFailure(ADSCHANNEL* pChannel, const char* pszPortName, const OpenOutcome& outcome)
{
    Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0, "OpenChannel: %s", outcome.strMessage.c_str());
    CloseTraceFile();
    ReportError("%s : Error 0x%lx on opening '%s'. %s", kDriverName, (unsigned long)outcome.dwError,
                pszPortName, outcome.strMessage.c_str());
}

// bJoin: waits for the thread's real end; else lets it go once its flag is down.
void EndConnectionThread(int nSlot, bool bJoin)
{
    std::thread& thread = g_aConnectionThreads[nSlot];
    if (!thread.joinable())
        return;
    if (bJoin)
        thread.join();
    else
        thread.detach();
}

// Everything the channel runs stops: the table forgets it, the timer is deleted (a run under
// way finishes first), the connection thread ends; then its tables are freed and its lock goes.
void StopChannel(ADSCHANNEL* pChannel, bool bJoin)
{
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        pChannel->ShutdownThreads.store(1);
        WakeConnectionThread(pChannel); // out of its pause at once
        if (pChannel->tcp)
            ShutdownChannelSockets(pChannel);
    }
    if (!pChannel->tcp)
        CloseChannelAdsPort(pChannel);
    Trace(pChannel, kTrcGeneral, nullptr, 0, "CloseChannel: %s", pChannel->portName);
    RemoveFromChannelTable(pChannel);
    ForgetTraceServerChannel(pChannel);
    if (pChannel->requestTimer != kNoTimer)
        HostDeleteTimer(pChannel->requestTimer);
    pChannel->requestTimer = kNoTimer;
    // A connect begun just after the first shutdown is caught by the next one.
    while (pChannel->threadRunning.load() != 0) {
        plat::SleepMs(kStopPollMs);
        if (pChannel->tcp)
            ShutdownChannelSockets(pChannel);
    }
    EndConnectionThread(pChannel->slot, bJoin);
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        for (int n = 0; n < pChannel->unitCount; ++n) {
            ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
            if (pUnit->inUse.load() == 1)
                ReleaseSymbolTables(pChannel, pUnit);
        }
    }
    DeleteChannelBatch(pChannel->batch);
    pChannel->batch = nullptr;
    DeleteUnitGuards(pChannel);
    DestroyChannel(pChannel);
}

} // namespace

void OpenChannel(DCB* pDcb)
{
    const OpenPortRecord* pPort = reinterpret_cast<const OpenPortRecord*>(pDcb->Data);
    char szPortName[sizeof pPort->szPortName + 1] = "";
    OpenOutcome outcome;
    int nSlot = -1;
    if (pPort && pPort->pChannelBlock) {
        CopyField(szPortName, sizeof szPortName, pPort->szPortName);
        nSlot = FindFreeSlot(szPortName);
    }
    if (nSlot < 0) {
        outcome.Fail(kErrNoSlot, "");
        ReportOpenFailure(nullptr, szPortName, outcome);
        DoReply(pDcb, outcome.dwError);
        return;
    }

    ADSCHANNEL* pChannel = ConstructChannel(pPort);
    pChannel->slot = int16_t(nSlot);
    CopyField(pChannel->portName, sizeof pChannel->portName, szPortName);
    pDcb->Channel = int16_t(nSlot);
    {
        CSettingsSnapshot settings(pChannel); // the port's settings from one read of its sections
        ReadTransport(pChannel, outcome);
        ReadChannelSettings(pChannel);
        ReadLocalAddress(pChannel, outcome);
        TraceSettingsOfOpen(pChannel);
        pChannel->requestTimer = HostCreateTimer(pChannel->slot, RequestTimer);
        pChannel->dwRateWindowAt = pChannel->dwLastDumpCheckAt = HostClock();
        const uint8_t* b = pChannel->LocalAmsAddr.netId.b;
        Trace(pChannel, kTrcGeneral, nullptr, 0, "OpenChannel: %s, LocalAmsAddr: %d.%d.%d.%d.%d.%d:%d",
              pChannel->portName, b[0], b[1], b[2], b[3], b[4], b[5], pChannel->LocalAmsAddr.port);
        if (!b[0] && !b[1] && !b[2] && !b[3])
            FailOnce(outcome, Format("LocalAMSAddress in Varnek.INI is missing or is miss-spelled (%s)?", pChannel->portName));
        ReadTarget(pChannel, outcome);
    }
    if (pChannel->requestTimer == kNoTimer)
        outcome.dwError = kErrNoTimer;

    if (outcome.dwError == kErrNone) {
        pChannel->batch = NewChannelBatch();
        pChannel->unitGuards = NewUnitGuards(pChannel->unitCount);
        g_apChannels[nSlot].store(pChannel);
        Trace(pChannel, kTrcGeneral, nullptr, 0, pChannel->tcp ? "%s: Will use direct TCP/IP" : "%s: Will use DLL calls",
              pChannel->portName);
        SetStatisticNames(pChannel, pChannel->tcp != 0);
        if (StartConnectionThread(pChannel)) {
            HostArmTimer(pChannel->requestTimer, uint32_t(pChannel->Delay));
            DoReply(pDcb, kErrNone);
            return;
        }
        // No thread for the port: it cannot serve, so the open fails like any other.
        outcome.Fail(kErrNoAdsAccess, "Could not start the connection thread");
        RemoveFromChannelTable(pChannel);
        ForgetTraceServerChannel(pChannel);
        DeleteChannelBatch(pChannel->batch);
        pChannel->batch = nullptr;
        DeleteUnitGuards(pChannel);
    }
    if (pChannel->requestTimer != kNoTimer)
        HostDeleteTimer(pChannel->requestTimer);
    ReportOpenFailure(pChannel, szPortName, outcome);
    DestroyChannel(pChannel);
    DoReply(pDcb, outcome.dwError);
}

void CloseChannel(DCB* pDcb)
{
    ADSCHANNEL* pChannel = FindChannel(pDcb->Channel);
    if (pChannel)
        StopChannel(pChannel, true);
    DoReply(pDcb, kErrNone);
}

void CloseChannelsLeftOpen()
{
    bool bLetGo = false;
    for (int nSlot = 0; nSlot < kMaxChannels; ++nSlot)
        if (ADSCHANNEL* pChannel = FindChannel(nSlot)) {
            StopChannel(pChannel, !plat::kUnloadHoldsLoaderLock);
            bLetGo = plat::kUnloadHoldsLoaderLock;
        }
    // A thread let go still runs its last steps after its flag in this library's code, about to go.
    if (bLetGo)
        plat::SleepMs(kStopPollMs);
    // The driver's life ends: a new start asks the router again and may show its messages again.
    g_strRouterLocalAddress.clear();
    g_bLocalAddressMessageShown = false;
}

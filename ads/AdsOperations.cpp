// The ADS services over the channel's transport. TCP: frames through AdsSyncReqTcp. DLL: the
// vendor library on the channel's dllPort. Both give the same result codes; a payload of
// another length than asked for is a size error in both.
#include "ads/AdsOperations.h"
#include "ads/AdsLibrary.h"
#include "ads/AdsTransport.h"
#include "ads/AmsFrame.h"
#include "hostif/HostServices.h"
#include "stats/Statistics.h"
#include "trace/Trace.h"

#include <cstring>
#include <mutex>

namespace {

// Runs the ADS services over whichever transport the channel has and gives callers one set of
// result codes. The four request functions ask TransportOf first, then either go through
// AdsSyncReqTcp or call the matching g_ads entry on the channel's dllPort; with neither available
// they return kAdsNoTransport. Those that read also record their duration through PhysReadTimer.
// GetAdsSymbolTableVersion and GetAdsDeviceInfo build on them and turn the result code into a
// version number or a bool.
enum class Transport { Tcp, Dll, None };

// The tcp flag alone picks the side; a TCP channel without a socket does not fall back to the
// library. The answer holds only for this moment: a socket lost before this check gives
// kAdsNoTransport, one lost just after it gives kAdsNoConnection from AdsSyncReqTcp.
Transport TransportOf(ADSCHANNEL* pChannel)
{
    if (pChannel->tcp)
        return pChannel->sdPLC.load() != plat::kNoSocket ? Transport::Tcp : Transport::None;
    return IsAdsLibraryLoaded() && pChannel->dllPort != 0 ? Transport::Dll : Transport::None;
}

AmsAddr UnitAddress(const ADSUNIT* pUnit)
{
    return AmsAddr{pUnit->targetNetId, pUnit->targetPort};
}

// The library hands back how much it read; anything but the asked length is a size error, so
// that stale bytes never pass for values.
uint32_t CheckReturnedLength(int32_t nResult, uint32_t dwReturned, uint32_t dwAsked)
{
    // An ADS error wins over the length check, so the caller sees the cause. With result 0, 8
    // bytes asked and 4 returned, the outcome is kAdsSizeError.
    if (nResult != 0)
        return uint32_t(nResult);
    return dwReturned == dwAsked ? kAdsOk : kAdsSizeError;
}

// Times a reading operation into "Phys read time (ms)", whatever its result.
class PhysReadTimer {
public:
    // The start time lives in the channel, not in this object, so two timers alive on one channel
    // would overwrite each other's start. Each operation makes it its first local, so the
    // destructor runs after the result is known, on whichever return is taken.
    explicit PhysReadTimer(ADSCHANNEL* pChannel) : m_pChannel(pChannel)
    {
        m_pChannel->dwOperationStartedAt = HostClock();
    }
    ~PhysReadTimer()
    {
        SetStatistic(m_pChannel, kStatPhysReadTime, int32_t(HostElapsed(m_pChannel->dwOperationStartedAt)));
    }
    // A copy would write the statistic a second time when it is destroyed.
    PhysReadTimer(const PhysReadTimer&) = delete;
    PhysReadTimer& operator=(const PhysReadTimer&) = delete;
private:
    ADSCHANNEL* m_pChannel;
};

} // namespace

// pszName16 needs room for 16 bytes, and the TCP path adds no terminator; GetAdsDeviceInfo does
// that for its own buffer.
uint32_t AdsReadDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit, char* pszName16, uint32_t* pdwVersion)
{
    PhysReadTimer timer(pChannel);
    switch (TransportOf(pChannel)) {
    case Transport::Tcp: {
        uint8_t abInfo[kDeviceInfoLength];
        uint32_t dwResult = AdsSyncReqTcp(pChannel, pUnit, kAdsCmdReadDeviceInfo, nullptr, 0, nullptr,
                                          0, abInfo, sizeof abInfo, nullptr);
        // The answer goes through a local buffer, so a failed TCP request leaves the caller's name
        // and version as they were. The version is the first 4 bytes, the name the next 16.
        if (dwResult == kAdsOk) {
            std::memcpy(pdwVersion, abInfo, 4);
            std::memcpy(pszName16, abInfo + 4, 16);
        }
        return dwResult;
    }
    case Transport::Dll: {
        AmsAddr addr = UnitAddress(pUnit);
        return uint32_t(g_ads.pfnSyncReadDeviceInfoReqEx(pChannel->dllPort, &addr, pszName16, pdwVersion));
    }
    case Transport::None:
        break;
    }
    return kAdsNoTransport;
}

uint32_t AdsRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                 uint32_t dwLength, void* pBuffer)
{
    PhysReadTimer timer(pChannel);
    switch (TransportOf(pChannel)) {
    case Transport::Tcp: {
        // The head is three 32-bit values without padding, 12 bytes in all. Reading the symbol
        // version, for example, sends {0xF008, 0, 1} and expects 1 byte back.
        uint32_t adwHead[3] = {dwGroup, dwOffset, dwLength};
        return AdsSyncReqTcp(pChannel, pUnit, kAdsCmdRead, adwHead, sizeof adwHead, nullptr, 0,
                             pBuffer, dwLength, nullptr);
    }
    case Transport::Dll: {
        AmsAddr addr = UnitAddress(pUnit);
        // Starts at 0, so a call that reports success without setting the length ends as a size
        // error, unless 0 bytes were asked for.
        uint32_t dwReturned = 0;
        int32_t nResult = g_ads.pfnSyncReadReqEx2(pChannel->dllPort, &addr, dwGroup, dwOffset,
                                                  dwLength, pBuffer, &dwReturned);
        return CheckReturnedLength(nResult, dwReturned, dwLength);
    }
    case Transport::None:
        break;
    }
    return kAdsNoTransport;
}

// No PhysReadTimer here: a write leaves the read time statistic, and the channel's start time,
// alone.
uint32_t AdsWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                  uint32_t dwLength, const void* pData)
{
    switch (TransportOf(pChannel)) {
    case Transport::Tcp: {
        uint32_t adwHead[3] = {dwGroup, dwOffset, dwLength};
        return AdsSyncReqTcp(pChannel, pUnit, kAdsCmdWrite, adwHead, sizeof adwHead, pData,
                             dwLength, nullptr, 0, nullptr);
    }
    case Transport::Dll: {
        AmsAddr addr = UnitAddress(pUnit);
        // The cast is needed because the library's signature takes a non-const pointer.
        return uint32_t(g_ads.pfnSyncWriteReqEx(pChannel->dllPort, &addr, dwGroup, dwOffset,
                                                dwLength, const_cast<void*>(pData)));
    }
    case Transport::None:
        break;
    }
    return kAdsNoTransport;
}

uint32_t AdsReadWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                      uint32_t dwReadLength, void* pReadBuffer, uint32_t dwWriteLength,
                      const void* pWriteData)
{
    PhysReadTimer timer(pChannel);
    switch (TransportOf(pChannel)) {
    case Transport::Tcp: {
        // Here the head has 16 bytes, with the read length before the write length; the data to
        // write is passed separately. The two lengths are independent, and only the read length is
        // checked against the answer.
        uint32_t adwHead[4] = {dwGroup, dwOffset, dwReadLength, dwWriteLength};
        return AdsSyncReqTcp(pChannel, pUnit, kAdsCmdReadWrite, adwHead, sizeof adwHead, pWriteData,
                             dwWriteLength, pReadBuffer, dwReadLength, nullptr);
    }
    case Transport::Dll: {
        AmsAddr addr = UnitAddress(pUnit);
        uint32_t dwReturned = 0;
        int32_t nResult = g_ads.pfnSyncReadWriteReqEx2(pChannel->dllPort, &addr, dwGroup, dwOffset,
                                                       dwReadLength, pReadBuffer, dwWriteLength,
                                                       const_cast<void*>(pWriteData), &dwReturned);
        return CheckReturnedLength(nResult, dwReturned, dwReadLength);
    }
    case Transport::None:
        break;
    }
    return kAdsNoTransport;
}

bool IsConnectionError(uint32_t dwResult)
{
    switch (dwResult) {
    case 0x6:   // target port not found: the runtime is not (yet) there
    case 0x7:   // target machine not found: no route
    case 0x745: // the library's time-out
    case 0x746: // the library's system error
    case 0x748: // the library's port is not open
    case 0x749: // no AMS address
    case kAdsNoConnection: case kAdsTimeout: case kAdsNoTransport:
        return true;
    default:
        return dwResult >= 0x500 && dwResult < 0x520; // the router's own errors
    }
}

bool IsServiceRefused(uint32_t dwResult)
{
    return dwResult == 0x701 || dwResult == 0x702; // service not supported, invalid index group
}

uint32_t AdsGetHandleByName(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const std::string& strName, uint32_t& dwHandle)
{
    uint32_t dwRead = 0;
    uint32_t dwResult = AdsReadWrite(pChannel, pUnit, kIgHandleByName, 0, sizeof dwRead, &dwRead,
                                     uint32_t(strName.size()), strName.data());
    if (dwResult == kAdsOk)
        dwHandle = dwRead;
    return dwResult;
}

uint32_t AdsReleaseHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwHandle)
{
    return AdsWrite(pChannel, pUnit, kIgReleaseHandle, 0, sizeof dwHandle, &dwHandle);
}

int GetAdsSymbolTableVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t* pdwResult)
{
    uint8_t bVersion = 0;
    uint32_t dwResult = AdsRead(pChannel, pUnit, kIgSymbolVersion, 0, 1, &bVersion);
    if (pdwResult)
        *pdwResult = dwResult;
    if (dwResult != kAdsOk) {
        Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
              "GetAdsSymbolTableVersion failed (is system in config mode/has no program/port bad)?");
        return -1;
    }
    Trace(pChannel, kTrcSymbols, nullptr, 0, "GetAdsSymbolTableVersion: %d", bVersion);
    return bVersion;
}

// The request runs without the lock; the unit's name and version, which the request timer reads
// for the special tags under the lock, are stored under it.
bool GetAdsDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit)
{
    // Leaves the unit's name and version untouched. A request that fails further down does store
    // its outcome, with version 0.
    if (!pChannel->tcp && !IsAdsLibraryLoaded())
        return false;
    // Zeroed and as long as the unit's field, so the copy below replaces the whole field and
    // nothing of an earlier, longer name remains.
    char szName[sizeof pUnit->szDeviceName] = {};
    uint32_t dwVersion = 0;
    uint32_t dwResult = AdsReadDeviceInfo(pChannel, pUnit, szName, &dwVersion);
    szName[16] = 0; // the name has 16 characters at most; the field is longer
    {
        std::lock_guard<std::recursive_mutex> guard(pChannel->lock);
        std::memcpy(pUnit->szDeviceName, szName, sizeof szName);
        pUnit->adsVersion = dwResult == kAdsOk ? dwVersion : 0;
    }
    if (dwResult == kAdsOk) {
        // Takes the version apart in memory order: the bytes 2, 11, 0xC3, 0x08 give version 2,
        // revision 11 and build 0x08C3, which is 2243.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&dwVersion);
        Trace(pChannel, kTrcSymbols, nullptr, 0,
              "GetAdsDeviceInfo: Result: Ok, adsVersion.version: %d, adsVersion.revision: %d, adsVersion.build: %d",
              b[0], b[1], b[2] | (b[3] << 8));
        return true;
    }
    Trace(pChannel, kTrcSymbols | kTrcError, nullptr, 0,
          "GetAdsDeviceInfo: Result: Failed, adsVersion.version: %d, adsVersion.revision: %d, adsVersion.build: %d",
          0, 0, 0);
    return false;
}

// InitUnit: binds a host I/O device to a unit record of its port's channel, shared by every
// device of the same AMS port, and links the record to the device's configured unit.
#include "driver/UnitInit.h"

#include "ads/Channel.h"
#include "driver/Driver.h"
#include "hostif/HostServices.h"
#include "project/ConfigModel.h"
#include "project/FieldText.h"
#include "requests/Requests.h"
#include "trace/Trace.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

// Binding checks every open channel's records for the configured unit; one InitUnit at a time.
std::mutex g_bindLock;

const char* TextOrEmpty(const char* psz)
{
    return psz ? psz : "";
}

bool IsScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The address text read as "%d" reads it: blanks, a sign, decimal digits up to the first other
// character. False when there are no digits; a value beyond 32 bits is held at the limit.
bool ReadAddress(const char* pszText, int32_t& nAddress)
{
    const char* p = pszText;
    while (IsScanSpace(*p))
        ++p;
    bool bNegative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    int64_t nValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (nValue <= INT64_C(0x80000000))
            nValue = nValue * 10 + (*p - '0');
    if (bNegative)
        nValue = -nValue;
    nAddress = nValue > INT32_MAX ? INT32_MAX : nValue < INT32_MIN ? INT32_MIN : int32_t(nValue);
    return true;
}

bool ServesServer(const CUnit* pUnit, const char* pszServer)
{
    return EqualNoCase(pUnit->m_strIOServer1, pszServer) ||
           (!pUnit->m_strIOServer2.empty() && EqualNoCase(pUnit->m_strIOServer2, pszServer));
}

// The port name of the open channel other than pSelf whose bound record already holds the
// configured unit; empty when there is none. The walk holds the channel table's lock, so no
// channel it reads can be closed under it, and the name is copied before the lock goes.
std::string PortHolding(const CUnit* pConfigured, const ADSCHANNEL* pSelf)
{
    std::lock_guard<std::mutex> table(g_channelTableLock);
    for (int nSlot = 0; nSlot < kMaxChannels; ++nSlot) {
        ADSCHANNEL* pChannel = FindChannel(nSlot);
        if (!pChannel || pChannel == pSelf)
            continue;
        for (int n = 0; n < pChannel->unitCount; ++n) {
            ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
            if (pUnit->inUse.load(std::memory_order_acquire) == 1 && pUnit->configuredUnit == pConfigured)
                return pChannel->portName;
        }
    }
    return std::string();
}

// The configured unit of the device: its AMS port, number and one of its two I/O servers match.
// One bound on another channel is not bound again, since one channel's lock guards its tags: it
// is traced with that port, and bHeldElsewhere set.
CUnit* FindConfiguredUnit(ADSCHANNEL* pChannel, uint16_t wPort, int16_t nNumber, const char* pszServer,
                          const char* pszName, bool& bHeldElsewhere)
{
    bHeldElsewhere = false;
    for (const auto& [wKey, pConfigured] : UnitsByNumber) {
        if (pConfigured->m_nAddress != int32_t(wPort) || pConfigured->m_wNumber != uint16_t(nNumber) ||
            !ServesServer(pConfigured, pszServer))
            continue;
        std::string strHolder = PortHolding(pConfigured, pChannel);
        if (!strHolder.empty()) {
            Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0,
                  "InitUnit -> I/O device '%s' (Number: %d) is already bound on port '%s'", pszName,
                  int(nNumber), strHolder.c_str());
            bHeldElsewhere = true;
            return nullptr;
        }
        return pConfigured;
    }
    return nullptr;
}

// A free record is cleared to zero around inUse, which stays 0 (other threads read it) until
// the record is complete.
void ClearRecord(ADSUNIT* pUnit)
{
    static_assert(std::is_standard_layout_v<ADSUNIT>);
    constexpr size_t nInUse = offsetof(ADSUNIT, inUse);
    constexpr size_t nAfter = nInUse + sizeof(pUnit->inUse);
    uint8_t* pBytes = reinterpret_cast<uint8_t*>(pUnit);
    std::memset(pBytes, 0, nInUse);
    std::memset(pBytes + nAfter, 0, sizeof(ADSUNIT) - nAfter);
}

void BindRecord(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const IoDeviceRecord& device, uint16_t wPort)
{
    const char* pszName = TextOrEmpty(device.pszName);
    const char* pszServer = TextOrEmpty(device.pszServer);
    ClearRecord(pUnit);
    std::strncpy(pUnit->szIoDeviceName, pszName, sizeof pUnit->szIoDeviceName - 1);
    pUnit->targetNetId = pChannel->targetNetId;
    pUnit->targetPort = wPort;
    bool bHeldElsewhere = false;
    pUnit->configuredUnit = FindConfiguredUnit(pChannel, wPort, device.nNumber, pszServer, pszName, bHeldElsewhere);
    if (!pUnit->configuredUnit && !bHeldElsewhere)
        Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0,
              "InitUnit -> Failed to find matching I/O device '%s' in DBF's, IOServer: '%s', AMSPort (Address): %d, Number: %d",
              pszName, pszServer, int(wPort), int(device.nNumber));
    pUnit->dwLastSymbolCheck = HostClock();
    pUnit->inUse.store(1, std::memory_order_release);
}

// The record index for the device: the record already bound to its AMS port, else a free one
// bound now; -1 when every record is bound to other ports.
int BindUnit(ADSCHANNEL* pChannel, const IoDeviceRecord& device, uint16_t wPort)
{
    std::lock_guard<std::mutex> guard(g_bindLock);
    int nFree = -1;
    for (int n = 0; n < pChannel->unitCount; ++n) {
        ADSUNIT* pUnit = FindUnitRecord(pChannel, n);
        if (pUnit->inUse.load(std::memory_order_acquire) == 0) {
            if (nFree < 0)
                nFree = n;
        } else if (pUnit->targetPort == wPort) {
            return n;
        }
    }
    if (nFree >= 0)
        BindRecord(pChannel, FindUnitRecord(pChannel, nFree), device, wPort);
    return nFree;
}

} // namespace

void InitUnit(DCB* pDcb)
{
    ADSCHANNEL* pChannel = FindChannel(pDcb->Channel);
    if (!pChannel) {
        DoReply(pDcb, kErrNoChannel);
        return;
    }
    const IoDeviceRecord* pDevice = reinterpret_cast<const IoDeviceRecord*>(pDcb->Data);
    int32_t nAddress = 0;
    int nUnit = -1;
    // The record is found and bound by the AMS port, the address's low 16 bits: two addresses
    // that name the same AMS port (851 and 66387) share one record.
    if (pDevice && ReadAddress(TextOrEmpty(pDevice->pszAddress), nAddress))
        nUnit = BindUnit(pChannel, *pDevice, uint16_t(nAddress));
    if (nUnit >= 0) {
        pDcb->Unit = int16_t(nUnit);
        AppendDCB(pDcb);
        return;
    }
    Trace(pChannel, kTrcGeneral | kTrcError, nullptr, 0,
          "InitUnit -> DoReply -> Failed to find matching I/O device '%s' in DBF's, IOServer: '%s', Number: %d",
          pDevice ? TextOrEmpty(pDevice->pszName) : "", pDevice ? TextOrEmpty(pDevice->pszServer) : "",
          pDevice ? int(pDevice->nNumber) : 0);
    DoReply(pDcb, kErrInitUnit);
}

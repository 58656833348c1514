/*
 * Finds open channels by slot or port name, and unit records by index. The lookups read the atomic
 * slots without the table lock, which only removal takes here.
 */
#include "ads/Channel.h"

#include <strings.h>

std::atomic<ADSCHANNEL*> g_apChannels[kMaxChannels];
std::mutex g_channelTableLock;

void RemoveFromChannelTable(ADSCHANNEL* pChannel)
{
    std::lock_guard<std::mutex> guard(g_channelTableLock);
    g_apChannels[pChannel->slot].store(nullptr);
}

ADSCHANNEL* FindChannel(int nChannel)
{
    if (nChannel < 0 || nChannel >= kMaxChannels)
        return nullptr;
    return g_apChannels[nChannel].load();
}

ADSCHANNEL* FindChannelByPortName(const char* pszPort)
{
    for (auto& entry : g_apChannels) {
        // Loaded once, so the null test and the name comparison see the same pointer even if the
        // slot is cleared meanwhile.
        ADSCHANNEL* pChannel = entry.load();
        if (pChannel && strcasecmp(pChannel->portName, pszPort) == 0)
            return pChannel;
    }
    return nullptr;
}

ADSUNIT* FindUnitRecord(ADSCHANNEL* pChannel, int nUnit)
{
    // Accepts a null channel, so FindChannel's result can be passed straight in.
    if (!pChannel || !pChannel->units || nUnit < 0 || nUnit >= pChannel->unitCount)
        return nullptr;
    // The host's array has the stride DriverInfo declares, which may exceed the record.
    return reinterpret_cast<ADSUNIT*>(reinterpret_cast<uint8_t*>(pChannel->units) +
                                      size_t(nUnit) * kUnitBlockSize);
}

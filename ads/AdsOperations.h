// The ADS services on a unit, over the channel's transport (TCP frames or the vendor library),
// with the same ADS result codes in both. They run on the channel's connection thread only.
#pragma once

#include "ads/Channel.h"

#include <cstdint>

// ADS result codes the driver produces itself.
enum : uint32_t {
    kAdsOk = 0,
    kAdsNoConnection = 0x700,  // no socket, send failed, or the channel shuts down while waiting
    kAdsSizeError = 0x705,     // frame too large, response too short, or unexpected length
    kAdsTimeout = 0x719,       // no accepted response within TimeOut
    kAdsNoTransport = 0x71F,   // the chosen transport is not available
};

// ADS index groups the driver reads itself.
enum : uint32_t {
    kIgSymbolVersion = 0xF008, kIgSymbolTable = 0xF00B, kIgDataTypeTable = 0xF00E,
    kIgUploadInfo = 0xF00F, kIgSumRead = 0xF080,
};

uint32_t AdsReadDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit, char* pszName16, uint32_t* pdwVersion);
uint32_t AdsRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                 uint32_t dwLength, void* pBuffer);
uint32_t AdsWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                  uint32_t dwLength, const void* pData);
uint32_t AdsReadWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                      uint32_t dwReadLength, void* pReadBuffer, uint32_t dwWriteLength,
                      const void* pWriteData);

// The symbol version 0-255, or -1 on failure.
int GetAdsSymbolTableVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit);
// Fills the unit's adsVersion and device name.
bool GetAdsDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

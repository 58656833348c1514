// The ADS services on a unit, over the channel's transport (TCP frames or the vendor library),
// with the same ADS result codes in both. They run on the channel's connection thread only.
#pragma once

#include "ads/Channel.h"

#include <cstdint>
#include <string>

// ADS result codes the driver produces itself.
enum : uint32_t {
    kAdsOk = 0,
    kAdsNoConnection = 0x700,  // no socket, send failed, or the channel shuts down while waiting
    kAdsSizeError = 0x705,     // frame too large, response too short, or unexpected length
    kAdsTimeout = 0x719,       // no accepted response within TimeOut
    kAdsNoTransport = 0x71F,   // the chosen transport is not available
};

// ADS index groups of the PLC runtime's own services.
enum : uint32_t {
    kIgHandleByName = 0xF003, kIgValueByHandle = 0xF005, kIgReleaseHandle = 0xF006,
    kIgSymbolVersion = 0xF008, kIgSymbolTable = 0xF00B, kIgDataTypeTable = 0xF00E,
    kIgUploadInfo = 0xF00F, kIgSumRead = 0xF080, kIgSumWrite = 0xF081, kIgSumReadWrite = 0xF082,
};

// A PLC takes at most this many sub-commands in one sum command.
constexpr uint32_t kMaxSumItems = 500;

// A failure that can mean the connection to the router or the PLC went, and may have come back
// with another program behind it: routing errors, time-outs, a port that is not open, and the
// driver's own connection results.
bool IsConnectionError(uint32_t dwResult);
// A PLC that does not offer an index group or service answers with one of these.
bool IsServiceRefused(uint32_t dwResult);

uint32_t AdsReadDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit, char* pszName16, uint32_t* pdwVersion);
uint32_t AdsRead(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                 uint32_t dwLength, void* pBuffer);
uint32_t AdsWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                  uint32_t dwLength, const void* pData);
uint32_t AdsReadWrite(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwGroup, uint32_t dwOffset,
                      uint32_t dwReadLength, void* pReadBuffer, uint32_t dwWriteLength,
                      const void* pWriteData);

// A variable handle (0xF003) by the variable's name in the PLC's syntax; the PLC ties it to the
// variable itself. Release (0xF006) takes it back.
uint32_t AdsGetHandleByName(ADSCHANNEL* pChannel, ADSUNIT* pUnit, const std::string& strName, uint32_t& dwHandle);
uint32_t AdsReleaseHandle(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t dwHandle);

// The symbol version 0-255, or -1 on failure (the ADS result in pdwResult when given).
int GetAdsSymbolTableVersion(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint32_t* pdwResult = nullptr);
// Fills the unit's adsVersion and device name.
bool GetAdsDeviceInfo(ADSCHANNEL* pChannel, ADSUNIT* pUnit);

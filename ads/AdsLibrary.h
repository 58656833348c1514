// The vendor's ADS client library (TcAdsDll.dll): loaded once, by the name "TCADSDLL", with nine
// entry points looked up by their decorated names. Without it only the TCP transport works.
#pragma once

#include "ads/Channel.h"

#include <cstdint>

#if defined(_WIN32)
#define ADS_STDCALL __stdcall
#else
#define ADS_STDCALL
#endif

struct AdsLibraryEntries {
    int32_t(ADS_STDCALL* pfnSyncReadReqEx2)(int32_t, AmsAddr*, uint32_t, uint32_t, uint32_t, void*, uint32_t*);
    int32_t(ADS_STDCALL* pfnSyncWriteReqEx)(int32_t, AmsAddr*, uint32_t, uint32_t, uint32_t, void*);
    int32_t(ADS_STDCALL* pfnSyncReadWriteReqEx2)(int32_t, AmsAddr*, uint32_t, uint32_t, uint32_t, void*,
                                                 uint32_t, void*, uint32_t*);
    int32_t(ADS_STDCALL* pfnSyncReadDeviceInfoReqEx)(int32_t, AmsAddr*, char*, void*);
    int32_t(ADS_STDCALL* pfnGetLocalAddressEx)(int32_t, AmsAddr*);
    int32_t(ADS_STDCALL* pfnPortOpenEx)();
    int32_t(ADS_STDCALL* pfnPortCloseEx)(int32_t);
    int32_t(ADS_STDCALL* pfnSyncGetTimeoutEx)(int32_t, int32_t*);
    int32_t(ADS_STDCALL* pfnSyncSetTimeoutEx)(int32_t, int32_t);
};

// The loaded library's entry points; all null while it is not loaded.
extern AdsLibraryEntries g_ads;

// 1 when the library is loaded with all nine entry points; only the first call tries to load.
int LoadAdsLibrary();
bool IsAdsLibraryLoaded();

// Unload, which on Windows runs under the loader lock, calls nothing of the library: the library
// may wait for its own threads in a port's close, and they need that lock to end. So the
// connection thread of a channel closes its port through CloseAdsPort, which, once shut-down has
// begun (PrepareAdsLibraryUnload), hands the port over instead; UnloadAdsLibrary then has each
// port closed where no loader lock is held (platform/Library.h), and keeps the library loaded
// while such a close is still to run. After it, the binding is as before the first load.
void CloseAdsPort(int32_t nPort);
// Closes the channel's library port once, whichever thread comes first. CloseChannel closes it
// before it waits for the connection thread: a library that ends a pending call when its port
// closes (the stand-in does) ends it now rather than at the call's time-out.
void CloseChannelAdsPort(ADSCHANNEL* pChannel);
void PrepareAdsLibraryUnload();
void UnloadAdsLibrary();

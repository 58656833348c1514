// The vendor's ADS client library, loaded once with its nine entry points.
#include "ads/AdsLibrary.h"

#include "hostif/Settings.h"
#include "platform/Library.h"
#include "trace/Trace.h"

#include <mutex>
#include <vector>

// Filled and cleared under s_loadLock together with s_hLibrary, so whoever sees a handle under
// that lock also sees a complete table.
AdsLibraryEntries g_ads{};

namespace {

// The decorated name of each entry point, in the order of AdsLibraryEntries, and the name its
// missing-entry message gives (the fifth message has always named it so).
struct EntryPointName {
    // In a decorated __stdcall name the number after @ is the size of the parameters in bytes: @28
    // is seven parameters of 4 bytes.
    const char* pszName;
    const char* pszReportedName;
};
// BindAll picks entries by position, so swapping two rows would compile and yet bind functions to
// the wrong signatures.
constexpr EntryPointName kEntryPoints[] = {
    {"_AdsSyncReadReqEx2@28", "_AdsSyncReadReqEx2@28"},
    {"_AdsSyncWriteReqEx@24", "_AdsSyncWriteReqEx@24"},
    {"_AdsSyncReadWriteReqEx2@36", "_AdsSyncReadWriteReqEx2@36"},
    {"_AdsSyncReadDeviceInfoReqEx@16", "_AdsSyncReadDeviceInfoReqEx@16"},
    {"_AdsGetLocalAddressEx@8", "_AdsGetLocalAddressExDll@8"},
    {"_AdsPortOpenEx@0", "_AdsPortOpenEx@0"},
    {"_AdsPortCloseEx@4", "_AdsPortCloseEx@4"},
    {"_AdsSyncGetTimeoutEx@8", "_AdsSyncGetTimeoutEx@8"},
    {"_AdsSyncSetTimeoutEx@8", "_AdsSyncSetTimeoutEx@8"},
};
constexpr int kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

// Fn is deduced from the table's field, so the cast takes the signature declared there; nothing
// checks it against the library.
template <typename Fn>
void Bind(Fn& pfn, void* pEntry)
{
    pfn = reinterpret_cast<Fn>(pEntry);
}

// Expects all entries to be non-null. A new row in kEntryPoints also needs a line here.
void BindAll(void* const (&apEntries)[kEntryPointCount])
{
    Bind(g_ads.pfnSyncReadReqEx2, apEntries[0]);
    Bind(g_ads.pfnSyncWriteReqEx, apEntries[1]);
    Bind(g_ads.pfnSyncReadWriteReqEx2, apEntries[2]);
    Bind(g_ads.pfnSyncReadDeviceInfoReqEx, apEntries[3]);
    Bind(g_ads.pfnGetLocalAddressEx, apEntries[4]);
    Bind(g_ads.pfnPortOpenEx, apEntries[5]);
    Bind(g_ads.pfnPortCloseEx, apEntries[6]);
    Bind(g_ads.pfnSyncGetTimeoutEx, apEntries[7]);
    Bind(g_ads.pfnSyncSetTimeoutEx, apEntries[8]);
}

std::mutex s_loadLock; // start-up and a channel open may both try
plat::LibraryHandle s_hLibrary = nullptr;
// A failed attempt counts too: later calls return 0 without showing the message again.
bool s_bTried = false;
bool s_bUnloading = false;           // from PrepareAdsLibraryUnload on
std::vector<int32_t> s_vPortsLeftOpen; // handed over by CloseAdsPort while unloading

void ReportMissingEntryPoint(const char* pszReportedName)
{
    ReportError("Unable to find '%s' entry point in 'TcAdsDll.dll'.\r\n\r\nTry to use [ADS]DriverType=TCP or "
                "ensure TwinCat services are available.\r\n\r\nDriver: %s",
                pszReportedName, kDriverName);
}

// The caller holds s_loadLock, which is not recursive, so this must not take it. With a null
// handle only the table is cleared.
void ForgetLibrary()
{
    if (s_hLibrary)
        plat::UnloadLibrary(s_hLibrary);
    s_hLibrary = nullptr;
    g_ads = AdsLibraryEntries{};
}

// Ends the trace sentence "ADS port ... left open by the host ...".
const char* OutsideCallText(plat::OutsideCall eCall)
{
    switch (eCall) {
    case plat::OutsideCall::Made: return "is closed";
    case plat::OutsideCall::Arranged: return "is closed once the unload is done";
    case plat::OutsideCall::NotMade: return "stays open";
    }
    return "";
}

} // namespace

int LoadAdsLibrary()
{
    std::lock_guard<std::mutex> guard(s_loadLock);
    if (s_bTried)
        return s_hLibrary ? 1 : 0;
    s_bTried = true;
    g_ads = AdsLibraryEntries{};
    s_hLibrary = plat::LoadLibraryByBaseName("TCADSDLL");
    if (!s_hLibrary) {
        ReportError("Failed to load 'TcAdsDll.dll'.\r\n\r\nTry to use DriverType=TCP or ensure TwinCat services "
                    "are installed.\r\n\r\nDriver: %s",
                    kDriverName);
        return 0;
    }
    // Collected locally first, so that g_ads stays all null if an entry is missing.
    void* apEntries[kEntryPointCount];
    bool bComplete = true;
    for (int i = 0; i < kEntryPointCount; ++i) {
        apEntries[i] = plat::LookupEntryPoint(s_hLibrary, kEntryPoints[i].pszName);
        if (!apEntries[i]) {
            // The loop goes on, so each missing entry gets its own message.
            ReportMissingEntryPoint(kEntryPoints[i].pszReportedName);
            bComplete = false;
        }
    }
    if (!bComplete) {
        ForgetLibrary();
        return 0;
    }
    BindAll(apEntries);
    return 1;
}

bool IsAdsLibraryLoaded()
{
    std::lock_guard<std::mutex> guard(s_loadLock);
    return s_hLibrary != nullptr;
}

void CloseAdsPort(int32_t nPort)
{
    // The pointer is copied under the lock but called after its release, so a slow close does not
    // block other users of s_loadLock.
    decltype(g_ads.pfnPortCloseEx) pfnClose = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_loadLock);
        // Port 0 stands for "no port", which CloseChannelAdsPort passes when the port was already
        // taken.
        if (!s_hLibrary || nPort == 0)
            return;
        if (s_bUnloading) {
            s_vPortsLeftOpen.push_back(nPort);
            return;
        }
        pfnClose = g_ads.pfnPortCloseEx;
    }
    pfnClose(nPort);
}

void CloseChannelAdsPort(ADSCHANNEL* pChannel)
{
    // The exchange gives the port number to one caller only; a second one gets 0 and closes
    // nothing.
    CloseAdsPort(pChannel->dllPort.exchange(0));
}

void PrepareAdsLibraryUnload()
{
    std::lock_guard<std::mutex> guard(s_loadLock);
    s_bUnloading = true;
}

void UnloadAdsLibrary()
{
    std::lock_guard<std::mutex> guard(s_loadLock);
    bool bCloseToRun = false;
    for (int32_t nPort : s_vPortsLeftOpen) {
        // Has to come before ForgetLibrary, which clears this pointer. Ports are listed only while
        // a library is loaded, so it is not null here.
        plat::OutsideCall eCall = plat::CallOutsideLoaderLock(g_ads.pfnPortCloseEx, nPort);
        Trace(nullptr, kTrcGeneral, nullptr, 0, "UnloadAdsLibrary: ADS port 0x%08x left open by the host %s",
              unsigned(nPort), OutsideCallText(eCall));
        // One arranged close is enough: Made, Arranged, Made still gives true.
        bCloseToRun = bCloseToRun || eCall == plat::OutsideCall::Arranged;
    }
    s_vPortsLeftOpen.clear();
    // The null handle makes ForgetLibrary skip the unload while it still clears the entry points.
    if (bCloseToRun)
        s_hLibrary = nullptr; // stays loaded: the closes run in it after this module has gone
    ForgetLibrary();
    // As before the first start: a new start in the same loaded image loads the library again.
    s_bTried = false;
    s_bUnloading = false;
}

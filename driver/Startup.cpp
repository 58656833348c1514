// Start-up and shut-down of the driver as a whole.
#include "driver/Startup.h"
#include "AdsVersion.h"

#include "ads/AdsLibrary.h"
#include "ads/AdsTransport.h"
#include "driver/ChannelOpen.h"
#include "hostif/Settings.h"
#include "hostif/VKRegion.h"
#include "platform/Socket.h"
#include "project/Project.h"
#include "requests/LayoutGuard.h"
#include "requests/Requests.h"
#include "trace/Trace.h"
#include "trace/TraceServerLink.h"


CADSApp theApp;

namespace {

bool IsTcpText(const char* pszText)
{
    static constexpr char kTcp[] = "TCP";
    for (int i = 0; i < 4; ++i) {
        char c = pszText[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != kTcp[i])
            return false;
    }
    return true;
}

} // namespace

bool CADSApp::InitInstance()
{
    InitTraceServerLink();
    ReadDriverSettings();
    ReadTraceSettings(nullptr);
    // The layers below reach the ones above only through what start-up hands them here.
    SetTraceChannelFinder([](const char* pszPort) -> ChannelTrace* { return FindChannelByPortName(pszPort); });
    SetConnectionWork({DoSomeWork, ForgetQueuedDcb, CollectAhead, GiveAnswerInHand});
    plat::StartSockets();
    Trace(nullptr, kTrcGeneral, nullptr, 0, "InitInstance (driver startup)");
    Trace(nullptr, kTrcGeneral, nullptr, 0, "InitInstance: driver version %s, built from commit %s", ADS_VERSION_TEXT,
          ADS_VERSION_COMMIT);
    BuildVariableMap();
    const char* pszDriverType = VkGetProfileString(kDriverName, "DriverType", "dll");
    if (pszDriverType && IsTcpText(pszDriverType)) {
        Trace(nullptr, kTrcGeneral, nullptr, 0, "ReadProfileSetting: Defaults to using direct TCP/IP");
    } else {
        LoadAdsLibrary();
        Trace(nullptr, kTrcGeneral, nullptr, 0, "ReadProfileSetting: Defaults to using DLL calls");
    }
    return true;
}

int CADSApp::ExitInstance()
{
    // Ports the host left open are closed first: their threads use the model freed next. Their
    // library ports are closed by UnloadAdsLibrary, outside the loader lock.
    PrepareAdsLibraryUnload();
    CloseChannelsLeftOpen();
    ReleaseConfiguration();
    UnloadAdsLibrary();
    // Traced before the link stops, which then sends it with the other lines still queued.
    Trace(nullptr, kTrcGeneral, nullptr, 0, "ExitInstance (driver was shutdown)");
    EndTraceServerLink();
    CloseTraceFile();
    plat::StopSockets();
    return 0;
}

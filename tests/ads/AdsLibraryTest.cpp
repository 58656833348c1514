// The vendor library's binding across a shut-down and a new start in the same loaded image, with
// the stand-in library beside the test.
#include "ads/AdsLibrary.h"

#include <gtest/gtest.h>

namespace {

TEST(AdsLibraryBinding, ANewStartAfterAnUnloadLoadsAgainAndClosesPortsAtOnce)
{
    ASSERT_EQ(LoadAdsLibrary(), 1);
    PrepareAdsLibraryUnload();
    UnloadAdsLibrary();
    EXPECT_FALSE(IsAdsLibraryLoaded());

    ASSERT_EQ(LoadAdsLibrary(), 1);
    int32_t nPort = g_ads.pfnPortOpenEx();
    ASSERT_NE(nPort, 0);
    CloseAdsPort(nPort); // closed now, not kept for an unload that is over
    int32_t nTimeOut = 0;
    EXPECT_NE(g_ads.pfnSyncGetTimeoutEx(nPort, &nTimeOut), 0);
    UnloadAdsLibrary();
}

} // namespace

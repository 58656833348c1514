/*
 * Loads a small test library by base name and by relative path, looks entry points up in it and
 * calls one. The lookups ask for stdcall-decorated names, and the last test pins the rule that
 * maps such a name to its plain one. The module built beside the tests must be there for the
 * loading tests to pass.
 */
#include "platform/Library.h"

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
// On 32-bit Windows a stdcall function removes its own arguments from the stack, so the pointer
// type must carry the same convention as the entry point.
#define TEST_STDCALL __stdcall
#else
#define TEST_STDCALL
#endif

namespace {

using AddFn = int(TEST_STDCALL*)(int, int);

TEST(LibraryTest, LoadsByBaseNameFromTheFolderOfTheCallingBinary)
{
    for (const char* pszName : {"AdsTestModule", "AdsTestModule.dll"}) {
        SCOPED_TRACE(pszName);
        plat::UniqueLibrary module(plat::LoadLibraryByBaseName(pszName));
        ASSERT_TRUE(module);
        // The 8 in the name is the size of the two int arguments in bytes.
        auto pfnAdd = reinterpret_cast<AddFn>(plat::LookupEntryPoint(module.Get(), "_TestAdd@8"));
        ASSERT_NE(pfnAdd, nullptr);
        EXPECT_EQ(pfnAdd(2, 3), 5);
    }
    EXPECT_FALSE(plat::UniqueLibrary(plat::LoadLibraryByBaseName("NoSuchAdsModule")));
}

TEST(LibraryTest, LoadsByARelativePathWithBackslashes)
{
    // The tests run in the folder the binaries are built into.
    std::string strPath = std::string(".\\") + ADS_TEST_MODULE_FILE;
    plat::UniqueLibrary module(plat::LoadLibraryByPath(strPath.c_str()));
    ASSERT_TRUE(module);
    EXPECT_NE(plat::LookupEntryPoint(module.Get(), "_TestAdd@8"), nullptr);
}

TEST(LibraryTest, AMissingEntryPointIsNull)
{
    plat::UniqueLibrary module(plat::LoadLibraryByBaseName("AdsTestModule"));
    ASSERT_TRUE(module);
    EXPECT_EQ(plat::LookupEntryPoint(module.Get(), "_AdsSyncSetTimeoutEx@8"), nullptr);
    EXPECT_EQ(plat::LookupEntryPoint(module.Get(), "Missing"), nullptr);
    // A null library handle is a valid question with a null answer, so a caller can look up after
    // a failed load.
    EXPECT_EQ(plat::LookupEntryPoint(nullptr, "_TestAdd@8"), nullptr);
}

TEST(LibraryTest, MapsStdcallDecoratedNamesToPlainNames)
{
    struct Case {
        const char* pszDecorated;
        const char* pszPlain; // nullptr: does not fit
        int nBuffer;
    };
    const Case aCases[] = {
        {"_AdsSyncReadReqEx2@28", "AdsSyncReadReqEx2", 64},
        {"_AdsPortOpenEx@0", "AdsPortOpenEx", 64},
        {"AdsPortOpenEx", "AdsPortOpenEx", 64},      // not decorated
        {"_AdsPortOpenEx", "_AdsPortOpenEx", 64},    // no argument size
        {"_AdsPortOpenEx@", "_AdsPortOpenEx@", 64},  // no digits
        {"_AdsPortOpenEx@1x", "_AdsPortOpenEx@1x", 64},
        {"_@8", "_@8", 64},                          // no name
        {"_Name@8", "Name", 5},                      // fits exactly
        {"_Name@8", nullptr, 4},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszDecorated);
        char szBuffer[64];
        // The function is told the case's size, not the array's: "Name" and its terminator take 5
        // bytes, so 5 is enough and 4 gives null.
        const char* pszResult = plat::UndecoratedName(c.pszDecorated, szBuffer, c.nBuffer);
        if (!c.pszPlain)
            EXPECT_EQ(pszResult, nullptr);
        else
            EXPECT_STREQ(pszResult, c.pszPlain);
    }
}

} // namespace

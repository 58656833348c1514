// The symbol fuzz target's corpus, run through the same entry as the fuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target, so the test has to link that object; C linkage matches libFuzzer's
// entry name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);

TEST(SymbolFuzzCorpus, ReplaysClean)
{
    namespace fs = std::filesystem;
    const fs::path corpus = "symbols_fuzz/corpus";
    // The path is relative, so starting in the wrong working directory fails here instead of
    // throwing from the iterator.
    ASSERT_TRUE(fs::is_directory(corpus));
    int nFiles = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
        ++nFiles;
    }
    // An emptied corpus would otherwise pass without running a single input.
    EXPECT_GE(nFiles, 5);
}

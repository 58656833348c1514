// A fuzz target's corpus (copied beside the test as ADS_FUZZ_CORPUS) through the target's entry,
// file by file, as libFuzzer feeds it; an input that breaks a promise aborts under its file's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);

TEST(FuzzCorpus, ReplaysClean)
{
    namespace fs = std::filesystem;
    const fs::path corpus = ADS_FUZZ_CORPUS;
    ASSERT_TRUE(fs::is_directory(corpus)) << fs::absolute(corpus);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    EXPECT_GE(files.size(), 3u) << "an empty corpus would pass by running nothing";
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
    }
}

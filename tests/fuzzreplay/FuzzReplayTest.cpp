// Every file of the fuzz targets' corpora through the target's entry function, as libFuzzer feeds
// it. An entry aborts when the code under test breaks a promise, so a failing input ends the run
// under its own test name (the file's); the asan build adds the memory checks.
#include "fuzz/dbf/DbfFuzz.h"
#if ADS_REPLAY_DECLARATIONS
#include "fuzz/declarations/DeclarationsFuzz.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The copies of fuzz/<target>/corpus beside the test (it runs in the binary folder).
fs::path CorpusFolder(const char* pszTarget) { return fs::path("fuzzreplay") / pszTarget; }

std::vector<fs::path> CorpusFiles(const char* pszTarget)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(CorpusFolder(pszTarget), error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The test's name: the file's, in the letters gtest takes.
std::string FileTestName(const testing::TestParamInfo<fs::path>& info)
{
    std::string strName = info.param.filename().string();
    for (char& c : strName)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return strName;
}

void Replay(int (*pfnEntry)(const uint8_t*, size_t), const fs::path& file)
{
    const std::vector<uint8_t> bytes = ReadBytes(file);
    ASSERT_EQ(bytes.size(), fs::file_size(file)) << file;
    EXPECT_EQ(pfnEntry(bytes.data(), bytes.size()), 0);
}

// An empty or missing copy would pass every replay by running none.
TEST(FuzzReplay, CorporaAreThere)
{
    EXPECT_GE(CorpusFiles("dbf").size(), 10u) << fs::absolute(CorpusFolder("dbf"));
#if ADS_REPLAY_DECLARATIONS
    EXPECT_GE(CorpusFiles("declarations").size(), 5u) << fs::absolute(CorpusFolder("declarations"));
#endif
}

class DbfReplay : public testing::TestWithParam<fs::path> {};
TEST_P(DbfReplay, PassesTheTarget) { Replay(FuzzDbfTable, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Corpus, DbfReplay, testing::ValuesIn(CorpusFiles("dbf")), FileTestName);

#if ADS_REPLAY_DECLARATIONS
class DeclarationsReplay : public testing::TestWithParam<fs::path> {};
TEST_P(DeclarationsReplay, PassesTheTarget) { Replay(FuzzDeclarations, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Corpus, DeclarationsReplay, testing::ValuesIn(CorpusFiles("declarations")), FileTestName);
#endif

} // namespace

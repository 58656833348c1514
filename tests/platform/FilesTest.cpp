/*
 * Runs the file calls that take the driver's backslash paths on real files in the temp folder.
 * SetUp builds a tree for each test and DriverPath names a file in it the driver's way. Most
 * results are then checked through std::filesystem or Contents, so the calls are not judged by
 * themselves alone.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// A fresh folder with Project/Data/ADS.log holding "12345"; the driver's paths use backslashes.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        // Named after the running test, so two tests never share a folder; what an aborted run
        // left there is removed next.
        m_root = fs::temp_directory_path() / (std::string("ads_files_") + pInfo->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "Project" / "Data");
        // The temporary stream closes at the end of the statement, so the five bytes are in the
        // file before the test body starts.
        std::ofstream(m_root / "Project" / "Data" / "ADS.log") << "12345";
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Only the joining separator and the given part use backslashes; the root keeps the system's
    // own form, so on Linux the path mixes both.
    std::string DriverPath(const std::string& strRelative) const { return m_root.string() + "\\" + strRelative; }
    static std::string Contents(const fs::path& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path m_root;
};

TEST_F(FilesTest, FindsAFileWhoseLetterCaseDiffers)
{
    EXPECT_EQ(plat::FileSize(DriverPath("Project\\Data\\ADS.log").c_str()), 5);
    EXPECT_EQ(plat::FileSize(DriverPath("PROJECT\\data\\ads.LOG").c_str()), 5);
    std::unique_ptr<FILE, plat::FileCloser> file(plat::OpenFile(DriverPath("project\\DATA\\Ads.Log").c_str(), "rb"));
    ASSERT_TRUE(file);
    // Eight zeroed bytes for a text of five: the rest stays zero and ends the string for the
    // comparison below.
    char szText[8] = {};
    EXPECT_EQ(fread(szText, 1, sizeof szText, file.get()), 5u);
    EXPECT_STREQ(szText, "12345");
}

TEST_F(FilesTest, CreatesANewFileInTheFolderThatIsThereInAnotherCase)
{
    std::unique_ptr<FILE, plat::FileCloser> file(plat::OpenFile(DriverPath("PROJECT\\data\\New.txt").c_str(), "w"));
    ASSERT_TRUE(file);
    file.reset();
    // Where letter case counts, a second folder PROJECT/data would leave this path missing, so
    // this shows that the existing folder was used.
    EXPECT_TRUE(fs::exists(m_root / "Project" / "Data" / "New.txt"));
}

#if !defined(_WIN32)
TEST_F(FilesTest, TurnsBackslashesIntoSlashes)
{
    EXPECT_EQ(plat::NativePath("no\\such\\folder\\file.txt"), "no/such/folder/file.txt");
    // Each part that exists takes its spelling from the disk: project becomes Project and ads.log
    // becomes ADS.log.
    EXPECT_EQ(plat::NativePath(DriverPath("project\\DATA\\ads.log").c_str()), (m_root / "Project/Data/ADS.log").string());
    EXPECT_EQ(plat::NativePath(DriverPath("project\\Missing\\ads.log").c_str()), (m_root / "Project/Missing/ads.log").string())
        << "the part that is not there stays as it was given";
}
#endif

TEST_F(FilesTest, ReportsSizesBeyondFourGigabytesAndMinusOneWhenMissing)
{
    fs::path big = m_root / "big.bin";
    std::ofstream(big).put('x');
    fs::resize_file(big, (int64_t{5} << 30) + 7); // sparse: takes no space
    // The size is 5368709127; cut to 32 bits it would come back as 1073741831.
    EXPECT_EQ(plat::FileSize(DriverPath("big.bin").c_str()), (int64_t{5} << 30) + 7);
    EXPECT_EQ(plat::FileSize(DriverPath("missing.bin").c_str()), -1);
}

TEST_F(FilesTest, MakesFoldersAndSaysWhenOneIsAlreadyThere)
{
    EXPECT_TRUE(plat::MakeFolder(DriverPath("Project\\ADS").c_str()));
    EXPECT_TRUE(fs::is_directory(m_root / "Project" / "ADS"));
    // A folder that is already there counts as success, unlike a file of that name.
    EXPECT_TRUE(plat::MakeFolder(DriverPath("Project\\ADS").c_str()));
    EXPECT_FALSE(plat::MakeFolder(DriverPath("Project\\Data\\ADS.log").c_str())) << "a file is in the way";
    // Only the last folder of a path is made, so a missing parent is a failure.
    EXPECT_FALSE(plat::MakeFolder(DriverPath("No\\Parent").c_str()));
}

TEST_F(FilesTest, RenameReplacesTheTargetAndRemoveDeletes)
{
    std::ofstream(m_root / "new.adr") << "new";
    std::ofstream(m_root / "old.adr") << "old";
    ASSERT_TRUE(plat::RenameFile(DriverPath("new.adr").c_str(), DriverPath("old.adr").c_str()));
    EXPECT_FALSE(fs::exists(m_root / "new.adr"));
    EXPECT_EQ(Contents(m_root / "old.adr"), "new");
    // The first rename took the source away, so this one fails; the target must survive it, as it
    // is removed below.
    EXPECT_FALSE(plat::RenameFile(DriverPath("new.adr").c_str(), DriverPath("old.adr").c_str()));

    EXPECT_TRUE(plat::RemoveFile(DriverPath("old.adr").c_str()));
    EXPECT_FALSE(fs::exists(m_root / "old.adr"));
    EXPECT_FALSE(plat::RemoveFile(DriverPath("old.adr").c_str()));
}

// Only a regular file opens: a folder or a FIFO is refused at once (a FIFO's open would wait for
// a writer), for reading and for writing, and a missing file is not called irregular.
TEST_F(FilesTest, OpenRegularFileRefusesFoldersAndFifosAtOnce)
{
    std::ofstream(m_root / "plain.adr") << "plain";
    fs::create_directories(m_root / "folder.adr");
    std::vector<std::string> irregular = {"folder.adr"};
#ifndef _WIN32
    ASSERT_EQ(mkfifo((m_root / "fifo.adr").c_str(), 0666), 0);
    irregular.push_back("fifo.adr");
#endif
    // Starts as the opposite of the expected answer, so the test also fails if the call leaves the
    // flag untouched.
    bool bNotRegular = true;
    std::unique_ptr<FILE, plat::FileCloser> pFile(plat::OpenRegularFile(DriverPath("plain.adr").c_str(), "rb", &bNotRegular));
    ASSERT_NE(pFile, nullptr);
    EXPECT_FALSE(bNotRegular);
    char ab[8] = {};
    EXPECT_EQ(std::fread(ab, 1, sizeof ab, pFile.get()), 5u);
    // The new file is opened before reset closes the old one, so for a moment plain.adr is open
    // for reading and writing at once.
    pFile.reset(plat::OpenRegularFile(DriverPath("plain.adr").c_str(), "wb", &bNotRegular));
    ASSERT_NE(pFile, nullptr);
    pFile.reset();
    EXPECT_EQ(fs::file_size(m_root / "plain.adr"), 0u) << "opened for writing, it is truncated";

    for (const std::string& strName : irregular)
        for (const char* pszMode : {"rb", "wb"}) {
            // Cleared for each try, so that a true left by the one before cannot pass for this
            // one's answer.
            bNotRegular = false;
            EXPECT_EQ(plat::OpenRegularFile(DriverPath(strName).c_str(), pszMode, &bNotRegular), nullptr) << strName;
            EXPECT_TRUE(bNotRegular) << strName << " " << pszMode;
        }
    // The flag is still true from the loop, so the call has to clear it for a file that is merely
    // missing.
    EXPECT_EQ(plat::OpenRegularFile(DriverPath("missing.adr").c_str(), "rb", &bNotRegular), nullptr);
    EXPECT_FALSE(bNotRegular);
}

} // namespace

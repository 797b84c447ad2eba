/*
 * Checks that writing a file replaces it as a whole or leaves the old one alone, and that reading
 * tells a missing file from an empty one. Each test works in its own directory, where counting the
 * entries also reveals leftover temporary files. File modes are compared before and after a
 * replacement.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/AtomicFile.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvel-atomic-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test may have taken away write permission on the directory, without which its entries
        // could not be removed.
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    static mode_t ModeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Masks off the file type bits, so a regular file compares as plain 0600 or 0640.
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

TEST_F(AtomicFileTest, NewFileIsOwnerOnlyAndExistingModeIsKept) {
    auto path = (dir_ / "secret.json").string();
    AtomicFile::Write(path, "one");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(AtomicFile::Read(path), "one");

    ::chmod(path.c_str(), 0640);
    AtomicFile::Write(path, "two");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(AtomicFile::Read(path), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1)
        << "no temporary file may be left behind";
}

TEST_F(AtomicFileTest, AFailedReplaceLeavesTheOldFileAndReachesTheCaller) {
    if (::geteuid() == 0) {
        // root ignores directory permissions; fail the write by replacing a directory instead
        auto target = dir_ / "occupied";
        fs::create_directories(target / "inner");
        // A file cannot take the place of a directory, whoever asks, so this fails for root too.
        // The count of one below is "occupied" itself.
        EXPECT_THROW(AtomicFile::Write(target.string(), "x"), std::system_error);
        EXPECT_TRUE(fs::is_directory(target / "inner"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
        return;
    }
    auto path = (dir_ / "keys.json").string();
    AtomicFile::Write(path, "old");
    // The directory can still be listed and searched but takes no new entries. The old file itself
    // stays writable, so a write in place would succeed; the exception shows that Write needs a
    // new entry.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(AtomicFile::Write(path, "new"), std::system_error);
    EXPECT_EQ(AtomicFile::Read(path), "old");
}

TEST_F(AtomicFileTest, ReadOfAMissingFileIsNoneAndOfADirectoryAnError) {
    EXPECT_FALSE(AtomicFile::Read((dir_ / "missing").string()).has_value());
    EXPECT_THROW(AtomicFile::Read(dir_.string()), std::system_error);
    std::ofstream((dir_ / "empty").string()).close();
    // An empty file yields an empty string, which is distinct from the empty optional of a missing
    // file.
    EXPECT_EQ(AtomicFile::Read((dir_ / "empty").string()), "");
}

}  // namespace
}  // namespace quorvel

/*
 * Checks on a real file system how a file is replaced: the mode it gets, what becomes of symbolic
 * links, and what is left after a failed write. Each test has a fresh directory, made by SetUp and
 * removed by TearDown, so counting entries shows whether a temporary file stayed behind. Failures
 * are expected as std::system_error, while reading a missing file gives an empty optional.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/AtomicFile.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side apart; an
        // earlier run with the same id may have left files, hence the removal below.
        dir_ = fs::temp_directory_path() / ("quorvel-atomic-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test may have taken away write permission on the directory, and without it the entries
        // inside cannot be removed.
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    static mode_t ModeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type and keeps the permission bits, so a regular file with 0100640 gives
        // 0640.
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
    // 0640 differs from the 0600 of a new file, so a replacement that did not take over the old
    // mode would show.
    AtomicFile::Write(path, "two");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(AtomicFile::Read(path), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1)
        << "no temporary file may be left behind";
}

// A data file kept on another volume through a link: the link stays, and
// its target, also one a relative or chained link names, gets the content.
TEST_F(AtomicFileTest, ALinkStaysALinkAndItsTargetIsReplaced) {
    fs::create_directories(dir_ / "volume");
    struct Case {
        const char* Name;
        fs::path Link;
        std::vector<std::pair<fs::path, fs::path>> Links;  // link, what it points to
        fs::path Target;
    };
    const std::vector<Case> cases{
        {"absolute", dir_ / "a.json", {{dir_ / "a.json", dir_ / "volume" / "a.json"}}, dir_ / "volume" / "a.json"},
        {"relative", dir_ / "b.json", {{dir_ / "b.json", "volume/b.json"}}, dir_ / "volume" / "b.json"},
        {"chained",
         dir_ / "c.json",
         {{dir_ / "c.json", dir_ / "hop.json"}, {dir_ / "hop.json", "volume/c.json"}},
         dir_ / "volume" / "c.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const auto& [link, to] : c.Links) fs::create_symlink(to, link);
        AtomicFile::Write(c.Link.string(), "first");  // the target does not exist yet
        AtomicFile::Write(c.Link.string(), "second");
        EXPECT_TRUE(fs::is_symlink(c.Link));
        EXPECT_EQ(AtomicFile::Read(c.Target.string()), "second");
        EXPECT_EQ(AtomicFile::Read(c.Link.string()), "second");
        // In the chained case c.json leads to hop.json, and that to volume/c.json, which counts
        // from the directory holding hop.json. The result must be the path at the end of the
        // chain.
        EXPECT_EQ(AtomicFile::ResolveLinks(c.Link.string()), c.Target.string());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "volume"), fs::directory_iterator{}), 3)
        << "no temporary file may be left behind";
    // A link to itself never reaches a file, so the write must end in an error instead of
    // following it for ever.
    fs::create_symlink(dir_ / "loop.json", dir_ / "loop.json");
    EXPECT_THROW(AtomicFile::Write((dir_ / "loop.json").string(), "x"), std::system_error);
}

TEST_F(AtomicFileTest, AFailedReplaceLeavesTheOldFileAndReachesTheCaller) {
    if (::geteuid() == 0) {
        // root ignores directory permissions; fail the write by replacing a directory instead
        auto target = dir_ / "occupied";
        fs::create_directories(target / "inner");
        // A file cannot take the place of a directory, so the write fails. The one entry counted
        // afterwards is the occupied directory itself.
        EXPECT_THROW(AtomicFile::Write(target.string(), "x"), std::system_error);
        EXPECT_TRUE(fs::is_directory(target / "inner"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
        return;
    }
    auto path = (dir_ / "keys.json").string();
    AtomicFile::Write(path, "old");
    // Without write permission nothing can be created or renamed in the directory. Execute
    // permission stays, so the old file can still be opened for the check below.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(AtomicFile::Write(path, "new"), std::system_error);
    EXPECT_EQ(AtomicFile::Read(path), "old");
}

TEST_F(AtomicFileTest, ReadOfAMissingFileIsNoneAndOfADirectoryAnError) {
    EXPECT_FALSE(AtomicFile::Read((dir_ / "missing").string()).has_value());
    EXPECT_THROW(AtomicFile::Read(dir_.string()), std::system_error);
    std::ofstream((dir_ / "empty").string()).close();
    // An empty file gives an empty string, which a caller can tell from the empty optional of a
    // missing one.
    EXPECT_EQ(AtomicFile::Read((dir_ / "empty").string()), "");
}

}  // namespace
}  // namespace quorvel

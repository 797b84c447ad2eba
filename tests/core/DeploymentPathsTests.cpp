/*
 * Resolves deployment settings to concrete paths against a temporary install tree and checks the
 * outcome. Resolve combines the settings with the binary's own path, the resulting object maps
 * data file names, and its two checks throw an error whose text is compared word for word.
 * Directories are made on disk because the checks look at the real file system, and the temporary
 * directories must stay alive until the last check of their test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/DeploymentPaths.h"
#include "support/TempDirectory.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Turns a check's outcome into text so that success and failure can both be compared as strings:
// "" when nothing was thrown. An exception of another type passes through and fails the test.
std::string RefusalOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const DeploymentPaths::Error& e) {
        return e.what();
    }
    return "";
}

// <prefix>/bin/quorvel-appliance beside <prefix>/share/quorvel-appliance.
struct InstalledPrefix {
    // Initialised before the constructor body runs, which builds its directories below this path.
    testing::TempDirectory prefix{"quorvel-prefix"};
    fs::path Binary() const { return prefix.Path() / "bin" / "quorvel-appliance"; }
    fs::path Share() const { return prefix.Path() / "share" / "quorvel-appliance"; }
    InstalledPrefix() {
        fs::create_directories(prefix.Path() / "bin");
        fs::create_directories(Share() / "Web" / "Pages");
    }
};

TEST(DeploymentPathsTest, ContentRootIsTheSettingElseBesideAnInstalledBinaryElseTheWorkingDirectory) {
    const InstalledPrefix installed;
    DeploymentSettings settings;
    EXPECT_EQ(DeploymentPaths::Resolve(settings, installed.Binary()).ContentRoot(), installed.Share());
    // A binary in a build tree has no share directory beside it.
    EXPECT_EQ(DeploymentPaths::Resolve(settings, "/nonexistent/build/quorvel-appliance").ContentRoot(),
              fs::current_path());
    // With an empty binary path there is nothing to look beside, so the working directory is used.
    EXPECT_EQ(DeploymentPaths::Resolve(settings, {}).ContentRoot(), fs::current_path());
    settings.ContentRoot = "relative/content";
    // The setting wins although an installed share directory exists, and a relative value is made
    // absolute from the working directory.
    EXPECT_EQ(DeploymentPaths::Resolve(settings, installed.Binary()).ContentRoot(),
              fs::current_path() / "relative" / "content");
}

TEST(DeploymentPathsTest, DataFilesLieInTheDataDirectoryUnlessAbsolute) {
    DeploymentSettings settings;
    const DeploymentPaths here = DeploymentPaths::Resolve(settings, {});
    EXPECT_EQ(here.DataFile("auth.db"), "auth.db") << "the working directory keeps names as given";
    // Blanks are part of a file name and are not trimmed.
    EXPECT_EQ(here.DataFile(" k.json "), " k.json ");
    settings.DataDirectory = "/var/lib/quorvel-appliance";
    const DeploymentPaths service = DeploymentPaths::Resolve(settings, {});
    EXPECT_EQ(service.DataFile("auth.db"), "/var/lib/quorvel-appliance/auth.db");
    // An absolute name ignores the data directory.
    EXPECT_EQ(service.DataFile("/srv/keys.json"), "/srv/keys.json");
}

TEST(DeploymentPathsTest, ChecksNameWhatIsMissingAndTheSettingToChange) {
    const testing::TempDirectory empty;
    DeploymentSettings settings;
    settings.ContentRoot = empty.Path().string();
    settings.DataDirectory = (empty.Path() / "not-there").string();
    const DeploymentPaths paths = DeploymentPaths::Resolve(settings, {});
    // The temporary directory exists but is empty, so the missing Web/Pages below it is what gets
    // named.
    EXPECT_EQ(RefusalOf([&] { paths.CheckContent(); }),
              "Could not find a part of the path '" + (empty.Path() / "Web" / "Pages").string() +
                  "'. The content root " + empty.Path().string() +
                  " must hold Web/ and Features/ (QUORVEL_CONTENT_ROOT).");
    EXPECT_EQ(RefusalOf([&] { paths.CheckDataDirectory(); }),
              "The data directory " + (empty.Path() / "not-there").string() +
                  " is not an existing directory (QUORVEL_DATA_DIRECTORY).");

    const InstalledPrefix installed;
    settings.ContentRoot = installed.Share().string();
    settings.DataDirectory = empty.Path().string();
    const DeploymentPaths good = DeploymentPaths::Resolve(settings, {});
    EXPECT_EQ(RefusalOf([&] { good.CheckContent(); }), "");
    EXPECT_EQ(RefusalOf([&] { good.CheckDataDirectory(); }), "");
}

}  // namespace
}  // namespace quorvel

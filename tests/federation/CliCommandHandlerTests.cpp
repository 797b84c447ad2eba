#include "support/TempDirectory.h"
#include "federation/CliCommandHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/AtomicFile.h"
#include "core/Console.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> HelpLines = {
    "Available CLI Commands:",
    "  --add-shard <ShardId> \"<ShardName>\"",
    "  --revoke-shard <ShardId>",
    "  --list-shards",
    "  --allow-legacy-frames <ShardId>",
};
const std::string Rule(49, '=');

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.FederationKeysFile = (dir_ / "keys.json").string();
        keys_ = std::make_unique<FileKeyStore>(config_.FederationKeysFile);
    }

    std::vector<std::string> Run(const std::vector<std::string>& arguments) {
        Console::Capture capture;
        HandleCliCommand(arguments, config_, *keys_);
        return capture.Lines();
    }
    FederationKeyManager Manager() { return FederationKeyManager(*keys_); }
    const std::string& Path() const { return config_.FederationKeysFile; }
    bool StoreExists() const { return fs::exists(Path()); }

    testing::TempDirectory temp_{"quorvel-cli"};
    fs::path dir_ = temp_.Path();
    ProxyConfig config_;
    std::unique_ptr<FileKeyStore> keys_;
};

TEST_F(CliTest, UnknownSwitchesPrintTheHelpText) {
    const std::vector<std::vector<std::string>> cases = {
        {"-add-shard", "a", "A"}, {"add-shard", "a", "A"}, {"--help"}, {""}, {"--list-shards-now"}, {"--add_shard"},
        {" --list-shards"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0]);
        EXPECT_EQ(Run(arguments), HelpLines);
    }
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, SwitchesIgnoreLetterCase) {
    auto added = Run({"--ADD-SHARD", "a", "Alpha"});
    ASSERT_EQ(added.size(), 5u);
    EXPECT_EQ(added[1], "  Shard Authorized: Alpha (a)");
    EXPECT_EQ(Run({"--List-Shards"}),
              (std::vector<std::string>{"Authorized Federation Shards (1):", "  - [ACTIVE] a -> \"Alpha\" [NEVER SEEN]"}));
    EXPECT_EQ(Run({"--REVOKE-shard", "a"}),
              (std::vector<std::string>{"[Expulsion] Removed 'a' from " + Path() + ". Access revoked immediately."}));
}

TEST_F(CliTest, MissingArgumentsPrintUsageAndWriteNothing) {
    const std::string addUsage = "Usage: --add-shard <ShardId> \"<ShardName>\"";
    const std::string revokeUsage = "Usage: --revoke-shard <ShardId>";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--add-shard"}, addUsage},
        {{"--add-shard", "alpha"}, addUsage},
        {{"--revoke-shard"}, revokeUsage},
    };
    for (const auto& [arguments, usage] : cases) {
        SCOPED_TRACE(arguments.size());
        EXPECT_EQ(Run(arguments), std::vector<std::string>{usage});
    }
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, AddShardPrintsTheSecretTrimmedAndStoresIt) {
    auto lines = Run({"--add-shard", "  alpha\t", " Alpha Shard  ", "ignored", "extra"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], Rule);
    EXPECT_EQ(lines[1], "  Shard Authorized: Alpha Shard (alpha)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[2], match, std::regex("  Unique Secret Key: ([0-9A-F]{64})"))) << lines[2];
    const std::string secret = match[1];
    EXPECT_EQ(lines[3], "  Saved to: " + Path());
    EXPECT_EQ(lines[4], Rule);

    auto shard = Manager().GetShard("alpha");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->ShardName, "Alpha Shard");
    EXPECT_EQ(shard->SecretKey, secret);
    EXPECT_TRUE(shard->Enabled);

    // Again after a revocation: same secret, new name, enabled.
    Run({"--revoke-shard", "alpha"});
    auto again = Run({"--add-shard", "alpha", "Renamed"});
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[1], "  Shard Authorized: Renamed (alpha)");
    EXPECT_EQ(again[2], "  Unique Secret Key: " + secret);
    EXPECT_EQ(Run({"--list-shards"}), (std::vector<std::string>{"Authorized Federation Shards (1):",
                                                                 "  - [ACTIVE] alpha -> \"Renamed\" [NEVER SEEN]"}));

    // An empty name is not refused here.
    auto unnamed = Run({"--add-shard", "blank", "   "});
    ASSERT_EQ(unnamed.size(), 5u);
    EXPECT_EQ(unnamed[1], "  Shard Authorized:  (blank)");
}

TEST_F(CliTest, AnIdDifferingOnlyInLetterCaseIsRefusedWithANonZeroStatus) {
    Run({"--add-shard", "alpha", "Alpha Realm"});
    Run({"--add-shard", "shard", "Plain Realm"});
    const std::string before = AtomicFile::Read(Path()).value();
    struct Case {
        std::string id;
        std::string existing;
    } cases[] = {{"ALPHA", "alpha"}, {"Alpha", "alpha"}, {"\xC5\xBFhard", "shard"} /* U+017F folds onto s */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Console::Capture capture;
        EXPECT_EQ(HandleCliCommand({"--add-shard", c.id, "Other Realm"}, config_, *keys_), 1);
        EXPECT_TRUE(capture.Lines().empty()) << "no secret is shown";
        EXPECT_EQ(capture.ErrorLines(),
                  std::vector<std::string>{"[Registry] Cannot add shard '" + c.id +
                                           "': it differs only in letter case from the existing shard '" +
                                           c.existing + "', and the registry would treat both as one shard. Use '" +
                                           c.existing + "' to rename or re-enable it, or choose another id."});
        EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";
    }
    // The exact id still rotates; unrelated ids are added.
    Console::Capture capture;
    EXPECT_EQ(HandleCliCommand({"--add-shard", "alpha", "Alpha Renamed"}, config_, *keys_), 0);
    EXPECT_EQ(HandleCliCommand({"--add-shard", "alphas", "Alphas"}, config_, *keys_), 0);
    EXPECT_EQ(keys_->Read()->Document().Shards.size(), 3u);
    EXPECT_EQ(Manager().GetShard("alpha")->ShardName, "Alpha Renamed");
}

TEST_F(CliTest, ProtectedNamesAreRefusedWithTheFirstMatchInListOrder) {
    struct Case {
        std::string name;
        std::string printedName;
        std::string reserved;
    };
    const std::vector<Case> cases = {
        {"The Origin Project", "The Origin Project", "Origin"},
        {"  atlantic  ", "atlantic", "Atlantic"},
        {"Origin of Europa", "Origin of Europa", "Europa"},  // Europa comes first in the list
        {"GREATLAKES-no but great lakes yes", "GREATLAKES-no but great lakes yes", "Great Lakes"},
        {"xLake Austinx", "xLake Austinx", "Lake Austin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run({"--add-shard", "id", c.name}),
                  std::vector<std::string>{"[Charter Violation] Cannot add '" + c.printedName +
                                           "': matches protected official name '" + c.reserved + "'."});
    }
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, RevokeReportsFoundAndNotFound) {
    Run({"--add-shard", "alpha", "Alpha"});
    const std::string removed = "[Expulsion] Removed 'alpha' from " + Path() + ". Access revoked immediately.";
    EXPECT_EQ(Run({"--revoke-shard", " alpha "}), std::vector<std::string>{removed});
    EXPECT_EQ(Run({"--list-shards"}), (std::vector<std::string>{"Authorized Federation Shards (1):",
                                                                 "  - [DISABLED] alpha -> \"Alpha\" [NEVER SEEN]"}));
    EXPECT_EQ(Run({"--revoke-shard", "alpha"}), std::vector<std::string>{removed});

    const std::string before = *AtomicFile::Read(Path());
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    const ino_t inode = st.st_ino;
    EXPECT_EQ(Run({"--revoke-shard", "Alpha"}),
              std::vector<std::string>{"[Registry] ShardId 'Alpha' was not found in " + Path() + "."});
    EXPECT_EQ(*AtomicFile::Read(Path()), before);
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);

    fs::remove(Path());
    EXPECT_EQ(Run({"--revoke-shard", "alpha"}),
              std::vector<std::string>{"[Registry] ShardId 'alpha' was not found in " + Path() + "."});
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, ListShowsStatusAndAgeTruncated) {
    const UtcTime now = MakeUtcTime(2025, 3, 14, 12, 0, 0);
    struct Case {
        std::string id;
        double ageSeconds;
        uint8_t load;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"fresh", 0, 0, "[ONLINE - 0s ago | Load: 0%]"},
        {"almost-minute", 59.9, 12, "[ONLINE - 59s ago | Load: 12%]"},
        {"at-timeout", 150, 255, "[ONLINE - 150s ago | Load: 255%]"},
        {"just-past", 150.5, 40, "[OFFLINE - last seen 2m ago]"},
        {"tick-past", 150.0000001, 40, "[OFFLINE - last seen 2m ago]"},
        {"ten-fifty", 650, 1, "[OFFLINE - last seen 10m ago]"},
        {"future", -5.5, 3, "[ONLINE - -5s ago | Load: 3%]"},
    };
    for (const auto& c : cases) Run({"--add-shard", c.id, "Name " + c.id});
    Run({"--add-shard", "never", "Never"});
    for (const auto& c : cases) {
        const UtcTime heard{now.Ticks - std::llround(c.ageSeconds * UtcTime::TicksPerSecond)};
        Manager().RecordHeartbeats({{c.id, heard, c.load, 9}});
    }
    Run({"--revoke-shard", "ten-fifty"});

    ManualClock clock(now);
    UtcClock::Override override([&] { return clock.Now(); });
    std::vector<std::string> expected = {"Authorized Federation Shards (8):"};
    for (const auto& c : cases) {
        expected.push_back(std::string("  - [") + (c.id == "ten-fifty" ? "DISABLED" : "ACTIVE") + "] " + c.id +
                           " -> \"Name " + c.id + "\" " + c.seen);
    }
    expected.push_back("  - [ACTIVE] never -> \"Never\" [NEVER SEEN]");
    EXPECT_EQ(Run({"--list-shards"}), expected);

    // The timeout comes from the configuration.
    config_.HeartbeatTimeoutSeconds = 30;
    auto lines = Run({"--list-shards"});
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[2], "  - [ACTIVE] almost-minute -> \"Name almost-minute\" [OFFLINE - last seen 0m ago]");
}

TEST_F(CliTest, ListWithoutAStoreCreatesNone) {
    EXPECT_EQ(Run({"--list-shards"}), std::vector<std::string>{"Authorized Federation Shards (0):"});
    EXPECT_FALSE(StoreExists());
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CliTest, KeyStoreErrorsReachTheCaller) {
    {
        std::ofstream(Path()) << "{\"Shards\": {\"a\": {\"LastLoadPercent\": 256}}}";
    }
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--list-shards"}, {"--add-shard", "b", "B"}, {"--revoke-shard", "a"}}) {
        SCOPED_TRACE(arguments[0]);
        Console::Capture capture;
        EXPECT_THROW(HandleCliCommand(arguments, config_, *keys_), KeyStoreFormatError);
        EXPECT_TRUE(capture.Lines().empty());
    }
    // A protected name is refused before the store is read.
    EXPECT_EQ(Run({"--add-shard", "b", "Sakura"}).size(), 1u);
}

}  // namespace
}  // namespace quorvel

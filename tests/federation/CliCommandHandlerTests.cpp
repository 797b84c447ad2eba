/*
 * Runs command lines through the CLI handler and the check made before start, and compares exit
 * status, standard output, standard error and the key file on disk. Each fixture test gets its own
 * temporary directory, a configuration that points at a key file in it, and a store on that file.
 * A command goes in as an argument vector while a console capture is alive, and its effects are
 * then read back through a key manager or as raw bytes. Refusals are checked for leaving the file
 * unchanged or absent, and accepted commands for changing only the fields they name.
 */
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
#include "core/DeploymentSettings.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The first four are the original commands' lines, in their original order.
const std::vector<std::string> CommandLines = {
    "Available CLI Commands:",
    "  --add-shard <ShardId> \"<ShardName>\"",
    "  --revoke-shard <ShardId>",
    "  --list-shards",
    "  --allow-legacy-frames <ShardId>",
    "  --set-shard-emulator <ShardId> <RunUO|ModernUO|SharedDotNet>",
    "  --set-shard-address <ShardId> <PublicIp> <LoginPort> <GamePort>",
    "  --set-shard-login-budget <ShardId> <LoginsPerMinute|default>",
    "  --set-heartbeat-address <ShardId> <Address|\"\">",
    "  --set-public-host <Host>",
    "  --reset-password <UserName>",
    "  --add-superadmin <UserName>",
    "  --copy-into-etcd",
    "  --copy-out-of-etcd",
    "  --version",
    "  --help",
};
// The line of 49 equals signs that opens and closes the output of a successful add.
const std::string Rule(49, '=');

// Holds the configuration and the store that the commands work on. No key file exists after
// set-up, so a test can tell whether a command created one.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.FederationKeysFile = (dir_ / "keys.json").string();
        keys_ = std::make_unique<FileKeyStore>(config_.FederationKeysFile);
    }

    // Returns standard output only and drops the status. Tests that care about failure call the
    // handler themselves with their own capture.
    std::vector<std::string> Run(const std::vector<std::string>& arguments) {
        Console::Capture capture;
        HandleCliCommand(arguments, config_, *keys_);
        return capture.Lines();
    }
    // Builds a new manager on the shared store for each call, so a check does not lean on a
    // manager kept from before the command.
    FederationKeyManager Manager() { return FederationKeyManager(*keys_); }
    const std::string& Path() const { return config_.FederationKeysFile; }
    bool StoreExists() const { return fs::exists(Path()); }

    // Must stay declared before dir_, whose initializer asks it for the path. Members are
    // destroyed in reverse order, so the store goes before the directory object.
    testing::TempDirectory temp_{"quorvel-cli"};
    fs::path dir_ = temp_.Path();
    ProxyConfig config_;
    std::unique_ptr<FileKeyStore> keys_;
};

TEST_F(CliTest, UnknownSwitchesPrintTheHelpTextOnStandardErrorAndFail) {
    // Near misses are not guessed at: one dash instead of two, no dashes, an underscore, a leading
    // blank, a longer word and a misspelling all count as unknown.
    const std::vector<std::vector<std::string>> cases = {
        {"-add-shard", "a", "A"}, {"add-shard", "a", "A"}, {""}, {"--list-shards-now"}, {"--add_shard"},
        {" --list-shards"}, {"--revoke-shrad", "evil"}, {"-H"}, {"-version"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0]);
        Console::Capture capture;
        EXPECT_EQ(HandleCliCommand(arguments, config_, *keys_), UsageErrorStatus);
        const auto errors = capture.ErrorLines();
        // Guards the next line, which takes an iterator CommandLines.size() places into the errors
        // and would run past the end of a shorter list.
        ASSERT_GE(errors.size(), CommandLines.size());
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.begin() + CommandLines.size()), CommandLines);
        EXPECT_EQ(errors, CliHelpLines());
        EXPECT_TRUE(capture.Lines().empty());
    }
    Console::Capture capture;
    // Help that was asked for goes to standard output with status 0. The same text after an
    // unknown switch goes to standard error.
    EXPECT_EQ(HandleCliCommand({"--Help"}, config_, *keys_), 0);
    EXPECT_EQ(capture.Lines(), CliHelpLines());
    EXPECT_TRUE(capture.ErrorLines().empty());
    // AnswerBeforeStart deals with the version switch, since it is the one given the version text,
    // and lets an empty command line go on to the start. Either one reaching this handler is a
    // caller's mistake, hence an exception and not a status.
    EXPECT_THROW(HandleCliCommand({"--version"}, config_, *keys_), std::logic_error);
    EXPECT_THROW(HandleCliCommand({}, config_, *keys_), std::logic_error);
    EXPECT_FALSE(StoreExists());
}

// The help text must follow the settings table row by row, so a setting added to the table without
// a help line, or listed in another order, fails here.
TEST_F(CliTest, HelpListsEverySettingInOrderWithItsDefault) {
    const auto lines = CliHelpLines();
    const auto heading = std::find(lines.begin(), lines.end(), "Settings (environment variables, read at start):");
    ASSERT_NE(heading, lines.end());
    // The part before the heading has to be the command list plus exactly one blank line. The
    // lambda is called on the spot to build that list without changing the shared one.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), heading), [] {
        auto expected = CommandLines;
        expected.emplace_back("");
        return expected;
    }());
    const std::vector<std::string> settingLines(heading + 1, lines.end());
    const auto variables = DeploymentSettings::Variables();
    // Stops on a size mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(settingLines.size(), variables.size());
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const auto& variable = variables[i];
        const std::string& line = settingLines[i];
        SCOPED_TRACE(line);
        // The two blanks after the name are part of the match, so a name that merely begins with
        // this one does not pass.
        ASSERT_TRUE(line.starts_with("  " + std::string(variable.Name) + "  ")) << variable.Name;
        EXPECT_NE(line.find(std::string(variable.Meaning)), std::string::npos);
        EXPECT_FALSE(variable.Meaning.empty());
        // Either the table's default, or the meaning says what happens without a value.
        if (!variable.Default.empty()) {
            EXPECT_TRUE(line.ends_with(" (default: " + std::string(variable.Default) + ")"));
        } else {
            EXPECT_NE(variable.Meaning.find("default: "), std::string::npos);
        }
    }
}

TEST(CliStartTest, HelpVersionUnknownSwitchesAndMissingArgumentsAreAnsweredBeforeTheDataFiles) {
    const std::vector<std::string> help = CliHelpLines();
    const std::vector<std::string> version{"quorvel-appliance 9.8.7"};
    struct Case {
        std::vector<std::string> arguments;
        // No value means that the start goes on: the arguments are empty, or the switch is known
        // and has what it needs. A value is the status to exit with at once. Errors caught here
        // cost no access to the data files.
        std::optional<int> status;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    } cases[] = {
        {{}, std::nullopt, {}, {}},
        {{"--list-shards"}, std::nullopt, {}, {}},
        {{"--Reset-Password", "root"}, std::nullopt, {}, {}},
        {{"--add-superadmin", "root"}, std::nullopt, {}, {}},
        {{"--copy-into-etcd"}, std::nullopt, {}, {}},
        {{"--help"}, 0, help, {}},
        {{"--HELP", "extra"}, 0, help, {}},
        {{"-h"}, 0, help, {}},
        {{"--version"}, 0, version, {}},
        {{"--Version", "extra"}, 0, version, {}},
        {{"--bogus"}, UsageErrorStatus, {}, help},
        {{"--revoke-shrad", "evil"}, UsageErrorStatus, {}, help},
        {{"list-shards"}, UsageErrorStatus, {}, help},
        {{"--reset-password"}, UsageErrorStatus, {}, {"Usage: --reset-password <UserName>"}},
        {{"--add-superadmin"}, UsageErrorStatus, {}, {"Usage: --add-superadmin <UserName>"}},
        {{"--add-shard", "alpha"}, UsageErrorStatus, {}, {"Usage: --add-shard <ShardId> \"<ShardName>\""}},
    };
    for (const auto& c : cases) {
        // The first case has no arguments at all, so its first element must not be read.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        Console::Capture capture;
        // Nothing from a fixture is passed in, neither configuration nor store, so the answer can
        // rest only on the arguments and the version text.
        EXPECT_EQ(AnswerBeforeStart(c.arguments, "9.8.7"), c.status);
        EXPECT_EQ(capture.Lines(), c.lines);
        EXPECT_EQ(capture.ErrorLines(), c.errors);
    }
}

// Starts each test with one stored shard, "alpha", whose description, emulator and address are
// already filled in. A setter that rebuilt the record instead of changing one field would lose
// them, and the tests look for that.
class ShardSetupCliTest : public CliTest {
protected:
    void SetUp() override {
        // Has to run first, because adding the shard goes through the store that the base set-up
        // creates.
        CliTest::SetUp();
        ShardMetadata metadata;
        metadata.Description = "kept";
        metadata.EmulatorType = "SharedDotNet";
        metadata.PublicIp = "198.51.100.1";
        Manager().AddOrRotateShard({.ShardId = "alpha", .ShardName = "Alpha Realm", .Metadata = metadata});
    }

    // Keeps the two streams apart, since a refusal's text may go to either one and the tests fix
    // which.
    struct Outcome {
        int Status;
        std::vector<std::string> Lines;
        std::vector<std::string> Errors;
    };
    Outcome RunWithStatus(const std::vector<std::string>& arguments) {
        Console::Capture capture;
        // The command runs in a statement of its own, so that the captured lines are read after it
        // has finished.
        const int status = HandleCliCommand(arguments, config_, *keys_);
        return {status, capture.Lines(), capture.ErrorLines()};
    }
};

TEST_F(ShardSetupCliTest, SetsTheEmulatorByItsFamilyNameInAnyLetterCase) {
    const std::string before = AtomicFile::Read(Path()).value();
    const std::string usage = "Usage: --set-shard-emulator <ShardId> <RunUO|ModernUO|SharedDotNet>";
    const std::string refused = "[Registry] EmulatorType must be RunUO, ModernUO or SharedDotNet.";
    auto NotFound = [this](const std::string& id) {
        return "[Registry] ShardId '" + id + "' was not found in " + Path() + ".";
    };
    // Three kinds of failure are told apart. Missing arguments give the usage status and a bad
    // value gives 1, both with text on standard error. An unknown shard gives 1 with its text on
    // standard output. "ALPHA" counts as unknown: ids are matched by exact letter case, emulator
    // names are not.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    } refusals[] = {
        {{"--set-shard-emulator"}, UsageErrorStatus, {}, {usage}},
        {{"--set-shard-emulator", "alpha"}, UsageErrorStatus, {}, {usage}},
        {{"--set-shard-emulator", "alpha", "Sphere"}, 1, {}, {refused}},
        {{"--set-shard-emulator", "alpha", "RunUO2"}, 1, {}, {refused}},
        {{"--set-shard-emulator", "alpha", ""}, 1, {}, {refused}},
        {{"--set-shard-emulator", "ghost", "RunUO"}, 1, {NotFound("ghost")}, {}},
        {{"--set-shard-emulator", "ALPHA", "RunUO"}, 1, {NotFound("ALPHA")}, {}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments.back());
        const Outcome outcome = RunWithStatus(c.arguments);
        EXPECT_EQ(outcome.Status, c.status);
        EXPECT_EQ(outcome.Lines, c.lines);
        EXPECT_EQ(outcome.Errors, c.errors);
        // Compares the whole file with the bytes read before the first refusal, so a stray write
        // by an earlier case would show up as well.
        EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";
    }

    const std::pair<std::string, std::string> accepted[] = {
        {" runuo ", "RunUO"}, {"MODERNUO", "ModernUO"}, {"SharedDotNet", "SharedDotNet"}};
    // Blanks around both the id and the value are dropped, and what gets stored is the family's
    // own spelling: " runuo " becomes "RunUO" in the file and in the message.
    for (const auto& [given, stored] : accepted) {
        const Outcome outcome = RunWithStatus({"--set-shard-emulator", " alpha ", given});
        EXPECT_EQ(outcome.Status, 0) << given;
        EXPECT_EQ(outcome.Lines, std::vector<std::string>{"[Registry] 'alpha' runs " + stored +
                                                          ": its package holds the " + stored + " bridge."});
        EXPECT_EQ(Manager().GetShard("alpha")->EmulatorType, stored);
    }
    // Three changes in a row have gone through the same record by now, and the fields seeded in
    // the set-up must still be there.
    const auto shard = Manager().GetShard("alpha");
    EXPECT_EQ(shard->Description, "kept");
    EXPECT_EQ(shard->PublicIp, "198.51.100.1");
}

TEST_F(ShardSetupCliTest, SetsALoginBudgetOrTheDefaultAndChangesNothingElse) {
    const std::string before = AtomicFile::Read(Path()).value();
    const std::string refused =
        "[Registry] LoginsPerMinute must be a whole number from 0 (no limit) to 100000, or default.";
    // 100001 is one above the limit. 4294967296 is 2 to the power of 32 and would become 0,
    // meaning no limit, if it were cut to 32 bits. A plus sign is refused here, although the port
    // arguments accept one, and an empty value does not stand for the default.
    for (const char* value : {"-1", "100001", "4294967296", "3.5", "+3", "x", ""}) {
        SCOPED_TRACE(value);
        const Outcome outcome = RunWithStatus({"--set-shard-login-budget", "alpha", value});
        EXPECT_EQ(outcome.Status, 1);
        EXPECT_EQ(outcome.Errors, std::vector<std::string>{refused});
        EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";
    }
    EXPECT_EQ(RunWithStatus({"--set-shard-login-budget", "ghost", "3"}).Status, 1);

    // Zero and the default are different states: "0" is stored as the number 0, while "Default"
    // leaves the field without a value.
    const struct {
        const char* Given;
        std::optional<uint32_t> Stored;
    } accepted[] = {{" 3 ", 3u}, {"0", 0u}, {"100000", 100000u}, {"Default", std::nullopt}};
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.Given);
        const Outcome outcome = RunWithStatus({"--set-shard-login-budget", " alpha ", c.Given});
        EXPECT_EQ(outcome.Status, 0);
        ASSERT_EQ(outcome.Lines.size(), 1u);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The rest of the wording is left open.
        EXPECT_EQ(outcome.Lines[0].rfind("[Registry] 'alpha' login budget: ", 0), 0u) << outcome.Lines[0];
        EXPECT_EQ(Manager().GetShard("alpha")->LoginsPerMinute, c.Stored);
    }
    // Relies on "Default" being the last accepted case. Going back to the default must remove the
    // name from the file altogether, not leave it there with an empty value.
    EXPECT_EQ(AtomicFile::Read(Path()).value().find("LoginsPerMinute"), std::string::npos);
    const auto shard = Manager().GetShard("alpha");
    EXPECT_EQ(shard->Description, "kept");
    EXPECT_EQ(shard->PublicIp, "198.51.100.1");
}

TEST_F(ShardSetupCliTest, SetsTheAddressAndPortsUnderTheSitesRules) {
    const std::string before = AtomicFile::Read(Path()).value();
    const std::string usage = "Usage: --set-shard-address <ShardId> <PublicIp> <LoginPort> <GamePort>";
    const std::string loginRefused = "[Registry] LoginPort must be a whole number from 1 to 65535.";
    const std::string gameRefused = "[Registry] GamePort must be a whole number from 1 to 65535.";
    // Each port refusal spoils a single port and keeps the other one good, so the message shows
    // which was at fault. 0 and 65536 lie just outside the range, and a decimal point or a
    // hexadecimal prefix is not taken as a whole number.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    } refusals[] = {
        {{"--set-shard-address", "alpha", "203.0.113.7", "2593"}, UsageErrorStatus, {}, {usage}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "0", "2594"}, 1, {}, {loginRefused}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "65536", "2594"}, 1, {}, {loginRefused}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "2593.0", "2594"}, 1, {}, {loginRefused}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "0x10", "2594"}, 1, {}, {loginRefused}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "2593", "-1"}, 1, {}, {gameRefused}},
        {{"--set-shard-address", "alpha", "203.0.113.7", "2593", ""}, 1, {}, {gameRefused}},
        {{"--set-shard-address", "ghost", "203.0.113.7", "2593", "2594"}, 1,
         {"[Registry] ShardId 'ghost' was not found in " + Path() + "."}, {}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments.size() > 3 ? c.arguments[3] + "/" + c.arguments.back() : "usage");
        const Outcome outcome = RunWithStatus(c.arguments);
        EXPECT_EQ(outcome.Status, c.status);
        EXPECT_EQ(outcome.Lines, c.lines);
        EXPECT_EQ(outcome.Errors, c.errors);
        EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";
    }

    // The address is cleaned up as the site does; blanks around a port are taken, as in a frame.
    Outcome outcome = RunWithStatus({"--set-shard-address", "alpha", " HTTPS://Play.Example.org/ ", " 2600 ", "+2601"});
    EXPECT_EQ(outcome.Status, 0);
    // The scheme is recognised in any letter case and removed together with the closing slash, but
    // the host keeps its own capitals. "+2601" is read as 2601.
    EXPECT_EQ(outcome.Lines,
              std::vector<std::string>{"[Registry] 'alpha' is at Play.Example.org, login port 2600, game port 2601."});
    auto shard = Manager().GetShard("alpha");
    EXPECT_EQ(shard->PublicIp, "Play.Example.org");
    EXPECT_EQ(shard->LoginPort, 2600);
    EXPECT_EQ(shard->GamePort, 2601);
    // The command names the address and the two ports, so the emulator, the description and the
    // name must come through untouched.
    EXPECT_EQ(shard->EmulatorType, "SharedDotNet");
    EXPECT_EQ(shard->Description, "kept");
    EXPECT_EQ(shard->ShardName, "Alpha Realm");

    // An empty address, as the site allows: the bridge then sends the one it connects from.
    outcome = RunWithStatus({"--set-shard-address", "alpha", "", "1", "65535"});
    // The ports used here, 1 and 65535, are the two ends of the accepted range.
    EXPECT_EQ(outcome.Lines, std::vector<std::string>{"[Registry] 'alpha' is at the address its bridge connects "
                                                      "from, login port 1, game port 65535."});
    EXPECT_EQ(Manager().GetShard("alpha")->PublicIp, "");
}

TEST_F(ShardSetupCliTest, PinsTheHeartbeatAddressAndTakesThePinAway) {
    const std::string before = AtomicFile::Read(Path()).value();
    const std::string refused = "[Registry] HeartbeatAddress must be an IPv4 or IPv6 address, or empty to take any.";
    const std::string usage = "Usage: --set-heartbeat-address <ShardId> <Address|\"\">";
    // The value has to be a bare address. A host name is refused, and so is an address with a port
    // behind it.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    } refusals[] = {
        {{"--set-heartbeat-address", "alpha"}, UsageErrorStatus, {}, {usage}},
        {{"--set-heartbeat-address", "alpha", "play.example.org"}, 1, {}, {refused}},
        {{"--set-heartbeat-address", "alpha", "203.0.113.7:2593"}, 1, {}, {refused}},
        {{"--set-heartbeat-address", "ghost", "203.0.113.7"}, 1,
         {"[Registry] ShardId 'ghost' was not found in " + Path() + "."}, {}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.arguments.back());
        const Outcome outcome = RunWithStatus(c.arguments);
        EXPECT_EQ(outcome.Status, c.status);
        EXPECT_EQ(outcome.Lines, c.lines);
        EXPECT_EQ(outcome.Errors, c.errors);
        EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";
    }

    Outcome outcome = RunWithStatus({"--set-heartbeat-address", "alpha", " ::ffff:10.8.0.2 "});
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_EQ(outcome.Lines,
              std::vector<std::string>{"[Registry] 'alpha' heartbeats only with the address 10.8.0.2."});
    auto shard = Manager().GetShard("alpha");
    EXPECT_EQ(shard->HeartbeatAddress, "10.8.0.2");
    EXPECT_EQ(shard->PublicIp, "198.51.100.1") << "the players' address is another field";

    // An empty argument is a value here and lifts the pin. Leaving the argument out is the usage
    // error checked above.
    outcome = RunWithStatus({"--set-heartbeat-address", "alpha", ""});
    EXPECT_EQ(outcome.Lines, std::vector<std::string>{"[Registry] 'alpha' heartbeats from any address."});
    EXPECT_EQ(Manager().GetShard("alpha")->HeartbeatAddress, "");
}

TEST_F(ShardSetupCliTest, SetsThePublicHostThatPackagesSendTheirHeartbeatsTo) {
    // Set so that the port in the expected message can be traced to the configuration: the host is
    // stored alone and the port is added when the message is printed.
    config_.RegistrationPort = 2611;
    const std::string before = AtomicFile::Read(Path()).value();
    // An argument made of blanks is present but empty once trimmed, so it gives status 1. Without
    // the argument the usage status is returned.
    Outcome outcome = RunWithStatus({"--set-public-host", "  "});
    EXPECT_EQ(outcome.Status, 1);
    EXPECT_EQ(outcome.Errors, std::vector<std::string>{"[Registry] The public host must not be empty."});
    outcome = RunWithStatus({"--set-public-host"});
    EXPECT_EQ(outcome.Status, UsageErrorStatus);
    EXPECT_EQ(outcome.Errors, std::vector<std::string>{"Usage: --set-public-host <Host>"});
    EXPECT_EQ(AtomicFile::Read(Path()).value(), before) << "nothing written";

    // Copied before the change, to show later that a new host does not give the appliance a new
    // identity.
    const auto applianceId = keys_->Read()->Document().Appliance.ApplianceId;
    const UtcTime when = MakeUtcTime(2030, 1, 2, 3, 4, 5, 0);
    ManualClock clock(when);
    // With the clock standing still, the time of the update can be compared tick for tick.
    UtcClock::Override override([&clock] { return clock.Now(); });
    // Both closing slashes are removed along with the scheme, not just one.
    outcome = RunWithStatus({"--set-public-host", "http://Login.Example.net//"});
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_EQ(outcome.Lines, std::vector<std::string>{"[Registry] Public host set to Login.Example.net: packages "
                                                      "send heartbeats to Login.Example.net:2611."});
    const auto appliance = keys_->Read()->Document().Appliance;
    EXPECT_EQ(appliance.PublicHost, "Login.Example.net");
    EXPECT_EQ(appliance.ApplianceId, applianceId);
    EXPECT_EQ(appliance.LastUpdatedUtc.Ticks, when.Ticks);
}

TEST_F(CliTest, SwitchesIgnoreLetterCase) {
    auto added = Run({"--ADD-SHARD", "a", "Alpha"});
    // A successful add prints five lines: rule, name and id, secret, file path, rule. The check
    // comes before the index below it, which would otherwise read past a shorter output.
    ASSERT_EQ(added.size(), 5u);
    EXPECT_EQ(added[1], "  Shard Authorized: Alpha (a)");
    EXPECT_EQ(Run({"--List-Shards"}),
              (std::vector<std::string>{"Authorized Federation Shards (1):", "  - [ACTIVE] a -> \"Alpha\" [NEVER SEEN]"}));
    EXPECT_EQ(Run({"--REVOKE-shard", "a"}),
              (std::vector<std::string>{"[Expulsion] Removed 'a' from " + Path() + ". Access revoked immediately."}));
}

// "--add-shard alpha" has one of its two arguments and is treated like none at all. The file must
// not even be created by a command that fails this early.
TEST_F(CliTest, MissingArgumentsPrintUsageOnStandardErrorFailAndWriteNothing) {
    const std::string addUsage = "Usage: --add-shard <ShardId> \"<ShardName>\"";
    const std::string revokeUsage = "Usage: --revoke-shard <ShardId>";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--add-shard"}, addUsage},
        {{"--add-shard", "alpha"}, addUsage},
        {{"--revoke-shard"}, revokeUsage},
    };
    for (const auto& [arguments, usage] : cases) {
        SCOPED_TRACE(arguments.size());
        Console::Capture capture;
        EXPECT_EQ(HandleCliCommand(arguments, config_, *keys_), UsageErrorStatus);
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(capture.ErrorLines(), std::vector<std::string>{usage});
    }
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, MovingIntoOrOutOfEtcdWithoutAClusterIsRefusedAndWritesNothing) {
    // The fixture sets no etcd endpoints. The second spelling shows that the message gives the
    // switch in lower case however it was typed.
    for (const std::string command : {"--copy-into-etcd", "--Copy-Out-Of-Etcd"}) {
        SCOPED_TRACE(command);
        Console::Capture capture;
        EXPECT_EQ(HandleCliCommand({command}, config_, *keys_), 1);
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(capture.ErrorLines(),
                  std::vector<std::string>{"[Cluster] " + Text::ToLowerInvariant(command) +
                                           " needs QUORVEL_ETCD_ENDPOINTS (and QUORVEL_ETCD_PREFIX)."});
    }
    EXPECT_FALSE(StoreExists());
}

TEST_F(CliTest, AddShardPrintsTheSecretTrimmedAndStoresIt) {
    // Tabs and blanks around the id and the name are dropped, and arguments after the second one
    // are ignored.
    auto lines = Run({"--add-shard", "  alpha\t", " Alpha Shard  ", "ignored", "extra"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], Rule);
    EXPECT_EQ(lines[1], "  Shard Authorized: Alpha Shard (alpha)");
    std::smatch match;
    // The match refers into lines[2], so that string must stay alive and unchanged until the
    // secret has been copied out. 64 hexadecimal digits stand for 32 bytes.
    ASSERT_TRUE(std::regex_match(lines[2], match, std::regex("  Unique Secret Key: ([0-9A-F]{64})"))) << lines[2];
    const std::string secret = match[1];
    EXPECT_EQ(lines[3], "  Saved to: " + Path());
    EXPECT_EQ(lines[4], Rule);

    auto shard = Manager().GetShard("alpha");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->ShardName, "Alpha Shard");
    // The secret is printed for the operator to pass on, so it has to be the very one that was
    // stored.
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
    // The two blanks before the bracket are the ones on either side of the empty name.
    EXPECT_EQ(unnamed[1], "  Shard Authorized:  (blank)");
}

TEST_F(CliTest, AnIdDifferingOnlyInLetterCaseIsRefusedWithANonZeroStatus) {
    Run({"--add-shard", "alpha", "Alpha Realm"});
    Run({"--add-shard", "shard", "Plain Realm"});
    const std::string before = AtomicFile::Read(Path()).value();
    // The last id begins with the two UTF-8 bytes of U+017F. The letter h after them is not a
    // hexadecimal digit, so the escape ends where it should. The case shows that the comparison
    // folds letters beyond ASCII.
    struct Case {
        std::string id;
        std::string existing;
    } cases[] = {{"ALPHA", "alpha"}, {"Alpha", "alpha"}, {"\xC5\xBFhard", "shard"} /* U+017F folds onto s */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Console::Capture capture;
        EXPECT_EQ(HandleCliCommand({"--add-shard", c.id, "Other Realm"}, config_, *keys_), 1);
        EXPECT_TRUE(capture.Lines().empty()) << "no secret is shown";
        // The message names the id as typed and the existing one as stored, so that the operator
        // can repeat the command with the right spelling.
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
    // Three shards are left: "alpha" renamed in place, "shard", and the new "alphas". None of the
    // refused ids was added, and a longer id sharing a beginning with another is no conflict.
    EXPECT_EQ(keys_->Read()->Document().Shards.size(), 3u);
    EXPECT_EQ(Manager().GetShard("alpha")->ShardName, "Alpha Renamed");
}

TEST_F(CliTest, ProtectedNamesAreRefusedWithTheFirstMatchInListOrder) {
    struct Case {
        std::string name;
        std::string printedName;
        std::string reserved;
    };
    // Letter case does not matter, and a match may lie inside a longer word, as in "xLake
    // Austinx". When two protected names occur, list order decides and not the position in the
    // text: "Origin of Europa" is reported for Europa although Origin stands first.
    const std::vector<Case> cases = {
        {"The Origin Project", "The Origin Project", "Origin"},
        {"  atlantic  ", "atlantic", "Atlantic"},
        {"Origin of Europa", "Origin of Europa", "Europa"},  // Europa comes first in the list
        {"GREATLAKES-no but great lakes yes", "GREATLAKES-no but great lakes yes", "Great Lakes"},
        {"xLake Austinx", "xLake Austinx", "Lake Austin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is printed trimmed but with the letter case it was typed in, while the
        // protected name appears as it stands in the list.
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
    // Revoking keeps the record and switches it off. That is why the shard is still listed, why a
    // second revocation reports success again, and why adding the id again can bring back the same
    // secret.
    EXPECT_EQ(Run({"--list-shards"}), (std::vector<std::string>{"Authorized Federation Shards (1):",
                                                                 "  - [DISABLED] alpha -> \"Alpha\" [NEVER SEEN]"}));
    EXPECT_EQ(Run({"--revoke-shard", "alpha"}), std::vector<std::string>{removed});

    const std::string before = *AtomicFile::Read(Path());
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    // Equal bytes alone would not reveal a rewrite with the same content. An unchanged inode also
    // shows that no new file was put in place of the old one.
    const ino_t inode = st.st_ino;
    EXPECT_EQ(Run({"--revoke-shard", "Alpha"}),
              std::vector<std::string>{"[Registry] ShardId 'Alpha' was not found in " + Path() + "."});
    EXPECT_EQ(*AtomicFile::Read(Path()), before);
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);

    // Without a file the answer is the same as for an unknown id, and asking must not create one.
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
    // The timeout counts as still online: exactly 150 seconds is ONLINE, one tick more is OFFLINE.
    // Ages are cut, not rounded: 59.9 gives 59s, and 650 seconds, or 10.83 minutes, gives 10m. The
    // cut goes towards zero, so -5.5 gives -5s. A load of 255 is shown as it is, without a cap at
    // 100.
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
        // Rounds to the nearest tick, since the product may fall slightly below a whole number.
        // 150.0000001 seconds has to become 1500000001 ticks, and cutting could lose the one tick
        // this case depends on.
        const UtcTime heard{now.Ticks - std::llround(c.ageSeconds * UtcTime::TicksPerSecond)};
        Manager().RecordHeartbeats({{c.id, heard, c.load, 9}});
    }
    // Comes after the heartbeats, so the entry shows that a disabled shard keeps the time it was
    // last heard from.
    Run({"--revoke-shard", "ten-fifty"});

    ManualClock clock(now);
    // Fixes the present for the listing alone. The heartbeats above carry their own times and do
    // not need the clock.
    UtcClock::Override override([&] { return clock.Now(); });
    std::vector<std::string> expected = {"Authorized Federation Shards (8):"};
    // The list keeps the order in which the shards were added: "fresh" stays ahead of
    // "almost-minute", which sorting by id would reverse. The count of eight is the seven cases
    // plus "never".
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
    // Index 2 is the second shard, after the heading. Its age of 59.9 seconds is now beyond the 30
    // allowed, and less than a full minute is shown as 0m.
    EXPECT_EQ(lines[2], "  - [ACTIVE] almost-minute -> \"Name almost-minute\" [OFFLINE - last seen 0m ago]");
}

TEST_F(CliTest, ListWithoutAStoreCreatesNone) {
    EXPECT_EQ(Run({"--list-shards"}), std::vector<std::string>{"Authorized Federation Shards (0):"});
    EXPECT_FALSE(StoreExists());
    // Also rules out other leftovers of a mere listing, such as a temporary or lock file beside
    // the missing store.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CliTest, KeyStoreErrorsReachTheCaller) {
    {
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // file is complete before a command reads it. A load of 256 is one more than eight bits
        // can hold, which makes the whole store unreadable.
        std::ofstream(Path()) << "{\"Shards\": {\"a\": {\"LastLoadPercent\": 256}}}";
    }
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--list-shards"}, {"--add-shard", "b", "B"}, {"--revoke-shard", "a"}}) {
        SCOPED_TRACE(arguments[0]);
        Console::Capture capture;
        // A broken store is not turned into a status or an empty list. The exception passes
        // through the handler, and nothing has been printed by then.
        EXPECT_THROW(HandleCliCommand(arguments, config_, *keys_), KeyStoreFormatError);
        EXPECT_TRUE(capture.Lines().empty());
    }
    // A protected name is refused before the store is read.
    EXPECT_EQ(Run({"--add-shard", "b", "Sakura"}).size(), 1u);
}

}  // namespace
}  // namespace quorvel

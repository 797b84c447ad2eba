/*
 * Renders the installation steps and the owner's page for three template groups and holds them to
 * expected wording, CR LF line ends and the bridge templates on disk. The tests share one fixed
 * shard, id, host and port, so the expected strings can spell out the substituted values. Two
 * tests also read a group's real template, so rewording a template can fail them although the page
 * code is unchanged.
 */
#include "packages/PackageReadme.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/AtomicFile.h"

namespace quorvel {
namespace {

// Each name is also a directory below Templates/, where JoinedTemplate finds the group's file; a
// name without one makes the last test throw.
const char* const ReadmeGroups[] = {"RunUO", "ModernUO", "SharedDotNet"};

// The id and host here, and ReadmeShard's name, are spelled out again in the expected strings and
// in the last test's `variable` pattern, so they have to change together.
std::string PageFor(std::string_view group, const ShardCredential& shard) {
    static const std::string id = "shard-id-x";
    return PackageReadme::OwnersPage({.ShardId = id,
                                      .Shard = shard,
                                      .TemplateGroup = group,
                                      .PublicHost = "login.example.net",
                                      .RegistrationPort = 2611,
                                      .Generated = MakeUtcTime(2025, 3, 7, 18, 4, 9, 0)});
}

// The two ports differ, so a page that swapped the login and the game port would not match.
ShardCredential ReadmeShard() {
    ShardCredential shard;
    shard.ShardName = "Named Realm";
    shard.LoginPort = 2700;
    shard.GamePort = 2701;
    return shard;
}

// The real template, with adjacent C# string literals joined ("a" + "b" reads "ab").
std::string JoinedTemplate(std::string_view group) {
    const std::string path = std::string(QUORVEL_TESTS_DIR) + "/../Features/PackageGeneration/Templates/" +
                             std::string(group) + "/FederationBridge.cs.template";
    const std::optional<std::string> text = AtomicFile::Read(path);
    if (!text) throw std::runtime_error("missing " + path);
    // `\s*` also matches line breaks, so literals split over several lines join too: `"Heart" +`,
    // a line break and `"beat"` become `"Heartbeat"`.
    return std::regex_replace(*text, std::regex("\"\\s*\\+\\s*\""), "");
}

std::vector<std::string> BridgeLinesOf(const std::string& page) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < page.size()) {
        const std::size_t end = page.find("\r\n", start);
        // With no CR LF left, `end` is npos and `end - start` exceeds what remains, so substr
        // takes the rest of the page.
        const std::string line = page.substr(start, end - start);
        if (line.starts_with("    [Federation] ")) lines.push_back(line.substr(4));
        // Without this break npos + 2 would wrap round to 1 and the scan would start over, without
        // end.
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return lines;
}

// The stand-alone bridge goes into no emulator's scripts: its own steps come
// first, and nothing tells its owner to recompile the shard.
TEST(PackageReadmeTest, TheInstallationStepsAreThoseOfTheBridgeThePackageHolds) {
    struct Case {
        const char* Group;
        std::vector<std::string> Steps;  // in this order
        bool IntoTheScripts;
    } cases[] = {
        {"RunUO", {"1. Copy FederationBridge.cs into your emulator's script directory.", "2. Recompile the shard."}, true},
        {"ModernUO", {"1. Copy FederationBridge.cs into your emulator's script directory."}, true},
        {"SharedDotNet",
         {"1. Compile FederationBridge.cs on the shard's machine:", "    mcs -out:FederationBridge.exe FederationBridge.cs",
          "2. Run it beside the shard, and keep it running:", "    mono FederationBridge.exe",
          "3. Verify that federation heartbeats begin appearing in the Login Appliance dashboard."},
         false},
    };
    const ShardCredential shard = ReadmeShard();
    const std::string id = "shard-id-x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Group);
        const std::string text = PackageReadme::Installation({.ShardId = id,
                                                              .Shard = shard,
                                                              .TemplateGroup = c.Group,
                                                              .PublicHost = "login.example.net",
                                                              .RegistrationPort = 2611,
                                                              .Generated = MakeUtcTime(2025, 3, 7, 18, 4, 9, 0)});
        // Steps are looked for from the heading on, so the same words earlier in the text cannot
        // satisfy the test.
        std::size_t after = text.find("\r\n\r\nInstallation\r\n\r\n");
        ASSERT_NE(after, std::string::npos);
        for (const std::string& step : c.Steps) {
            // Each search starts at the step found before it, so a step that comes too early
            // counts as missing. After a miss `after` stays put, and the remaining steps are still
            // checked.
            const std::size_t at = text.find(step, after);
            EXPECT_NE(at, std::string::npos) << step << "\n" << text;
            after = at == std::string::npos ? after : at;
        }
        // Comparing with the flag tests both directions: the phrase must be there for the emulator
        // scripts and absent for SharedDotNet. ModernUO's steps list no recompile line, so only
        // the next check asks for one.
        EXPECT_EQ(text.find("script directory") != std::string::npos, c.IntoTheScripts) << text;
        EXPECT_EQ(text.find("Recompile") != std::string::npos, c.IntoTheScripts) << text;
    }
}

TEST(PackageReadmeTest, TheOwnersPageNamesWhatToOpenAndKeepsTheSecretPrivate) {
    for (const char* group : ReadmeGroups) {
        SCOPED_TRACE(group);
        const std::string page = PageFor(group, ReadmeShard());
        // The fragments include the CR LF and indent where the page wraps a sentence, so wrapping
        // it elsewhere fails like a change of words.
        for (const std::string& expected : {
                 std::string("## For the shard's owner\r\n\r\nThis package holds the ") + group +
                     " bridge for Named Realm (shard-id-x).",
                 std::string("- Outbound TCP from the shard's machine to login.example.net:2611, the appliance's\r\n"
                             "  registration port"),
                 std::string("- Inbound TCP to the shard's login port, 2700, from the appliance"),
                 std::string("- Inbound TCP to the shard's game port, 2701, from the players"),
                 std::string("FederationBridge.cs holds this shard's secret (FederationSecret)"),
                 std::string("Do not publish it"),
                 std::string("    [Registry] Heartbeat OK: Named Realm (<address>:2701) [Load: <load>%] [Players: "
                             "<players>]\r\n"),
                 std::string("    [Federation] Heartbeat to login.example.net:2611 failed: <reason>\r\n"),
                 std::string("ERR|Unauthorized: Invalid HMAC signature for 'shard-id-x'.\r\n"),
             }) {
            EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
        }
        // CR LF throughout, like the text before it.
        for (std::size_t at = page.find('\n'); at != std::string::npos; at = page.find('\n', at + 1))
            ASSERT_EQ(page.at(at - 1), '\r') << at;
    }
}

// Page and template word the same fact differently, as in "anywhere below Scripts/" and "Scripts/
// (any folder below it)", so each case keeps a list for either side. Moving a bridge or renaming
// an emulator setting means updating both lists.
TEST(PackageReadmeTest, EachBridgeGoesWhereItsTemplateSaysAndItsEmulatorsLimitsAreNamed) {
    struct Case {
        const char* group;
        std::vector<std::string> page;      // in the owner's page
        std::vector<std::string> template_; // in the template's own comments and code
    } cases[] = {
        {"RunUO",
         {"anywhere below Scripts/", "IPLimiter", "AccountAttackLimiter.cs: Enabled = false",
          "AutoAccountCreation = false"},
         {"Scripts/ (any folder below it)", "IPLimiter.Exemptions"}},
        {"ModernUO",
         {"anywhere below Projects/UOContent/", "IPRateLimiter", "\"serverListing.address\"",
          "\"accountHandler.enableAutoAccountCreation\": false"},
         {"Projects/UOContent/ (any folder below it)", "IPRateLimiter"}},
        {"SharedDotNet",
         {"mcs -out:FederationBridge.exe FederationBridge.cs", "mono FederationBridge.exe", "MaxPings=100000",
          "QuorvelFederationBridge.Start()", "delete\r\nQuorvelFederationBridgeProgram", "login port is 2700."},
         {"mcs -out:FederationBridge.exe FederationBridge.cs", "QuorvelFederationBridgeProgram",
          "public static void Start()", "public static void Report(int playersOnline, int loadInPercent)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        const std::string page = PageFor(c.group, ReadmeShard());
        for (const auto& text : c.page) EXPECT_NE(page.find(text), std::string::npos) << text;
        const std::string bridge = JoinedTemplate(c.group);
        for (const auto& text : c.template_) EXPECT_NE(bridge.find(text), std::string::npos) << text;
    }
}

// The console lines the page shows are the bridge's own: every fixed piece
// of each, between placeholders, numbers and this package's values, is text
// of the bridge's template (the appliance's replies after "ERR|" are its own).
TEST(PackageReadmeTest, EveryBridgeLineOnThePageIsOneTheBridgePrints) {
    // Matches what varies in a line. "Heartbeat to login.example.net:2611 failed: <reason>" leaves
    // the pieces "Heartbeat to ", ":" and " failed: " to be found in the template.
    const std::regex variable("<[^<>]+>|[0-9]+|login\\.example\\.net|Named Realm|shard-id-x");
    for (const char* group : ReadmeGroups) {
        SCOPED_TRACE(group);
        const std::string bridge = JoinedTemplate(group);
        const std::vector<std::string> lines = BridgeLinesOf(PageFor(group, ReadmeShard()));
        // Without a minimum, a page whose bridge lines were not recognised would pass with an
        // empty loop.
        EXPECT_GE(lines.size(), 10u);
        for (std::string line : lines) {
            SCOPED_TRACE(line);
            if (auto reply = line.find("ERR|"); reply != std::string::npos) line.erase(reply);
            line.erase(0, std::string_view("[Federation] ").size());
            // The -1 selects the text between matches instead of the matches. The iterator points
            // into `line`, so all erasing has to be done before it is made.
            std::sregex_token_iterator piece(line.begin(), line.end(), variable, -1), end;
            for (; piece != end; ++piece) {
                const std::string text = *piece;
                // Two matches that touch give an empty piece, and a search for that succeeds in
                // any text.
                if (text.empty()) continue;
                EXPECT_NE(bridge.find(text), std::string::npos) << "'" << text << "'";
            }
        }
    }
}

}  // namespace
}  // namespace quorvel

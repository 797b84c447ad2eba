#include "packages/PackageGenerationService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <tuple>

#include "core/AtomicFile.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "packages/PackageTestSupport.h"
#include "packages/TemplateRenderer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::ReadZipWithPython;
using testing::WriteFile;

// The bars keep the rendered values apart, so a swapped pair or an empty value shows up in the
// comparison.
const char* const Placeholders =
    "{{ProxyHost}}|{{ProxyPort}}|{{ShardId}}|{{ShardName}}|{{ShardIp}}|{{LoginPort}}|{{GamePort}}|"
    "{{FederationSecret}}";

// Sets TZ for one test, so that "local time" is provably not UTC.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // The old value is copied before setenv, since the pointer from getenv may no longer be
        // valid once the variable changes. The tzset call makes the C library take up the new zone
        // at once.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again instead of being left as an empty
    // string, and tzset is repeated so that later tests see the former zone.
    ~TimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

class PackageTest : public ::testing::Test {
protected:
    // This body runs after service_ has been built from config_, so the service has to see a port
    // set after the hand-over. The archive test expects 2611 in the ProxyPort position.
    PackageTest() { config_.RegistrationPort = 2611; }

    std::string AddShard(const std::string& id, const std::string& name, const NullableText& emulator,
                         const NullableText& publicIp = std::string("198.51.100.4")) {
        ShardMetadata metadata{.Description = std::string("d"),
                               .Website = std::string("w"),
                               .Discord = std::string("c"),
                               .Era = std::string("e"),
                               .Ruleset = std::string("r"),
                               .PublishDirectory = true,
                               .EmulatorType = emulator,
                               .PublicIp = publicIp,
                               .LoginPort = 2600,
                               .GamePort = 2601,
                               .LoginsPerMinute = std::nullopt};
        return FederationKeyManager(keys_).AddOrRotateShard({id, name, metadata}).Secret;
    }
    void SetPublicHost(const NullableText& host) {
        keys_.Modify([&](KeyStoreEdit& edit) {
            edit.Appliance().PublicHost = host;
            return true;
        });
    }
    fs::path TemplateFile(const std::string& group) const {
        return dir_.Path() / "Features" / "PackageGeneration" / "Templates" / group / "FederationBridge.cs.template";
    }
    void WriteTemplate(const std::string& group, const std::string& text) { WriteFile(TemplateFile(group), text); }
    std::string Generate(const std::string& id) const { return service_.GeneratePackage(id); }
    std::string FailureOf(const std::string& id) const {
        try {
            service_.GeneratePackage(id);
        } catch (const PackageGenerationError& e) {
            return e.what();
        }
        return "<no failure>";
    }
    std::string ScriptOf(const std::string& id) const {
        auto entries = ReadZipWithPython(Generate(id));
        return entries.at(0).Data;
    }

    // The order of these members matters. The directory must exist before cwd_ enters it, and the
    // configuration, renderer, pool and store must be there before service_ receives them.
    // Destruction runs backwards, so the process leaves the directory before dir_ goes away.
    testing::TempDirectory dir_{"quorvel-packages"};
    testing::WorkingDirectory cwd_{dir_.Path()};
    ProxyConfig config_;
    TemplateRenderer renderer_;
    BlockingPool pool_{2};
    FileKeyStore keys_{config_.FederationKeysFile};
    PackageGenerationService service_{config_, keys_, renderer_, pool_};
};

TEST(TemplateGroupTest, OnlyTheExactFamilyNamesSelectTheirGroup) {
    // Other letter case, a leading blank, a trailing digit, an unknown name and an empty one all
    // land in SharedDotNet, so the match neither trims, folds case nor accepts a prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"RunUO", "RunUO"},           {"ModernUO", "ModernUO"},         {"SharedDotNet", "SharedDotNet"},
        {"runuo", "SharedDotNet"},    {"MODERNUO", "SharedDotNet"},     {"", "SharedDotNet"},
        {" RunUO", "SharedDotNet"},   {"Sphere", "SharedDotNet"},       {"RunUO2", "SharedDotNet"},
    };
    for (const auto& [type, group] : cases)
        EXPECT_EQ(PackageGenerationService::ResolveTemplateGroup(type), group) << "'" << type << "'";
}

TEST_F(PackageTest, TemplatePathIsUnderTheCurrentWorkingDirectory) {
    EXPECT_EQ(PackageGenerationService::TemplatePath("RunUO"),
              (fs::current_path() / "Features/PackageGeneration/Templates/RunUO/FederationBridge.cs.template").string());
}

TEST_F(PackageTest, ArchiveHoldsTheScriptThenTheReadmeAsDeflatedRegularFilesWithLocalTime) {
    TimeZone zone("XST-05:30");  // five and a half hours east of UTC
    const UtcTime when = MakeUtcTime(2025, 3, 7, 18, 4, 9, 5000000);
    ManualClock clock(when);
    UtcClock::Override override([&] { return clock.Now(); });

    const std::string name = "Sh\xC3\xA4rd \"Nine\" \\ Realm";
    const std::string secret = AddShard("alpha", name, std::string("ModernUO"));
    SetPublicHost(std::string("login.example.net"));
    WriteTemplate("ModernUO", std::string("\xEF\xBB\xBF") + "// {{Colour}}\n" + Placeholders + "\n");

    auto entries = ReadZipWithPython(Generate("alpha"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "FederationBridge.cs");
    EXPECT_EQ(entries[1].Name, "README.md");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.CompressType, 8) << entry.Name;  // deflate
        EXPECT_EQ(entry.CreateSystem, 3) << entry.Name;  // Unix
        EXPECT_EQ(entry.Mode, static_cast<unsigned>(S_IFREG | 0644)) << entry.Name;
        EXPECT_EQ(entry.DateTime, (std::vector<int>{2025, 3, 7, 23, 34, 8})) << entry.Name;  // DOS time: even seconds
    }
    // Values in the script are escaped for a C# literal; the byte-order mark is gone.
    EXPECT_EQ(entries[0].Data, "// {{Colour}}\nlogin.example.net|2611|alpha|Sh\\u00E4rd \\\"Nine\\\" \\\\ Realm|"
                               "198.51.100.4|2600|2601|" + secret + "\n");
    // The installation text first, exactly, then the owner's page, and the stamp last.
    const std::string installation = "# Quorvel Federation Package\r\n\r\nShard Name:\r\n" + name +
                                     "\r\n\r\nShard Id:\r\nalpha\r\n\r\nEmulator:\r\nModernUO\r\n\r\nInstallation\r\n\r\n"
                                     "1. Copy FederationBridge.cs into your emulator's script directory.\r\n\r\n"
                                     "2. Recompile the shard.\r\n\r\n3. Start the shard.\r\n\r\n"
                                     "4. Verify that federation heartbeats begin appearing in the Login Appliance "
                                     "dashboard.";
    const std::string& readme = entries[1].Data;
    EXPECT_EQ(readme.substr(0, installation.size()), installation);
    EXPECT_EQ(readme.substr(installation.size(), 32), "\r\n\r\n## For the shard's owner\r\n\r\n");
    EXPECT_TRUE(readme.ends_with(".\r\n\r\nGenerated:\r\n2025-03-07 18:04:09Z")) << readme.substr(readme.size() - 80);
    EXPECT_EQ(readme.find("Generated:"), readme.rfind("Generated:"));
    // Every line ends in CR LF.
    for (size_t at = readme.find('\n'); at != std::string::npos; at = readme.find('\n', at + 1))
        EXPECT_EQ(readme[at - 1], '\r') << at;
}

TEST_F(PackageTest, EmulatorTypeSelectsTheTemplateAndTheReadmeShowsItAsStored) {
    WriteTemplate("RunUO", "runuo {{ShardId}}");
    WriteTemplate("ModernUO", "modernuo {{ShardId}}");
    WriteTemplate("SharedDotNet", "shared {{ShardId}}");
    SetPublicHost(std::string("h"));
    // The README's notes follow the resolved group, not the stored type.
    const std::tuple<NullableText, const char*, const char*> cases[] = {
        {std::string("RunUO"), "runuo", "Put FederationBridge.cs anywhere below Scripts/"},
        {std::string("ModernUO"), "modernuo", "Put FederationBridge.cs anywhere below Projects/UOContent/"},
        {std::string("runuo"), "shared", "Stand-alone, beside any emulator"},
        {std::nullopt, "shared", "Stand-alone, beside any emulator"},
        {std::string("Sphere"), "shared", "Stand-alone, beside any emulator"},
    };
    // Each case gets its own shard id, s0 to s4, as all of them are registered in the same store.
    int n = 0;
    for (const auto& [type, group, notes] : cases) {
        const std::string id = "s" + std::to_string(n++);
        AddShard(id, "Name", type);
        if (!type) {  // metadata without a type stores "SharedDotNet"; write an empty type by hand
            keys_.Modify([&](KeyStoreEdit& edit) {
                edit.FindShard(id)->EmulatorType = std::nullopt;
                return true;
            });
        }
        auto entries = ReadZipWithPython(Generate(id));
        EXPECT_EQ(entries.at(0).Data, std::string(group) + " " + id);
        // For the shard without a type, value_or gives an empty string, so an empty line is
        // expected below "Emulator:" even though the shared template was used.
        EXPECT_NE(entries.at(1).Data.find("\r\n\r\nEmulator:\r\n" + type.value_or("") + "\r\n\r\nInstallation"),
                  std::string::npos)
            << entries.at(1).Data;
        EXPECT_NE(entries.at(1).Data.find("### Where the script goes\r\n\r\n" + std::string(notes)), std::string::npos)
            << entries.at(1).Data;
    }
}

TEST_F(PackageTest, MissingTextsRenderAsNothingAndWhiteSpaceTemplateGivesAnEmptyEntry) {
    AddShard("alpha", "Alpha", std::string("SharedDotNet"), std::nullopt);
    // The nulls are written straight into the store, so the test does not depend on what
    // registration makes of missing values.
    keys_.Modify([](KeyStoreEdit& edit) {
        edit.FindShard("alpha")->PublicIp = std::nullopt;
        edit.FindShard("alpha")->ShardName = std::nullopt;
        return true;
    });
    SetPublicHost(std::string("h"));

    WriteTemplate("SharedDotNet", "[{{ShardIp}}][{{ShardName}}]");
    EXPECT_EQ(ScriptOf("alpha"), "[][]");
    // An absent name still takes up its line: the heading's line end, nothing, then the usual two
    // line ends before "Shard Id:".
    EXPECT_NE(ReadZipWithPython(Generate("alpha")).at(1).Data.find("Shard Name:\r\n\r\n\r\nShard Id:"),
              std::string::npos);

    WriteTemplate("SharedDotNet", " \r\n\t\n ");
    auto entries = ReadZipWithPython(Generate("alpha"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "FederationBridge.cs");
    EXPECT_EQ(entries[0].Data, "");
    EXPECT_EQ(entries[0].CompressType, 8);
}

TEST_F(PackageTest, SamePackageTwiceGivesTheSameScriptAndARevokedShardGetsNoneUntilRestored) {
    AddShard("alpha", "Alpha", std::string("SharedDotNet"));
    SetPublicHost(std::string("h"));
    WriteTemplate("SharedDotNet", Placeholders);
    const std::string first = ScriptOf("alpha");
    EXPECT_EQ(ScriptOf("alpha"), first);
    ASSERT_TRUE(FederationKeyManager(keys_).RevokeShard("alpha"));
    EXPECT_THROW(service_.GeneratePackage("alpha"), ShardRevokedError);
    EXPECT_EQ(FailureOf("alpha"),
              "Shard 'alpha' is revoked: restore it before downloading its package, which holds its secret.");
    ASSERT_TRUE(FederationKeyManager(keys_).RestoreShard("alpha"));
    EXPECT_EQ(ScriptOf("alpha"), first);
}

TEST_F(PackageTest, FailuresComeInOrderShardThenTemplateThenPublicHostAndWriteNothing) {
    const std::string templatePath = TemplateFile("SharedDotNet").string();
    AddShard("alpha", "Alpha", std::string("SharedDotNet"));
    const std::string storeBefore = AtomicFile::Read(config_.FederationKeysFile).value();
    // Collects paths only, so a file rewritten in place would go unnoticed; that is why the key
    // store's content is compared separately.
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) names.insert(entry.path().string());
        return names;
    };
    const auto filesBefore = listing();

    // Public host unset and no template: the template's failure wins.
    EXPECT_EQ(FailureOf("nosuch"), "Shard 'nosuch' was not found.");
    // Shard ids are matched with their letter case.
    EXPECT_EQ(FailureOf("ALPHA"), "Shard 'ALPHA' was not found.");
    EXPECT_EQ(FailureOf("alpha"), "Bridge template not found: " + templatePath);
    EXPECT_EQ(listing(), filesBefore);
    EXPECT_EQ(AtomicFile::Read(config_.FederationKeysFile).value(), storeBefore);

    // A path that merely exists is not enough; a directory there must give the same message as a
    // missing file.
    fs::create_directories(TemplateFile("SharedDotNet"));  // a directory where the file should be
    EXPECT_EQ(FailureOf("alpha"), "Bridge template not found: " + templatePath);
    // The empty directory has to go, or the template could not be written as a file at the same
    // path.
    fs::remove(TemplateFile("SharedDotNet"));

    WriteTemplate("SharedDotNet", "x");
    EXPECT_EQ(FailureOf("alpha"), "Configure Appliance PublicHost before generating federation packages.");
    // A host of nothing but white space counts as not configured.
    SetPublicHost(std::string(" \t "));
    EXPECT_EQ(FailureOf("alpha"), "Configure Appliance PublicHost before generating federation packages.");
    SetPublicHost(std::nullopt);
    EXPECT_EQ(FailureOf("alpha"), "Configure Appliance PublicHost before generating federation packages.");
}

TEST_F(PackageTest, UnreadableKeyStoreFailsWithItsOwnError) {
    // The file is overwritten after keys_ was built, so the error has to come out of generating
    // the package, not out of opening the store.
    WriteFile(config_.FederationKeysFile, "{ not json");
    EXPECT_THROW(Generate("alpha"), KeyStoreFormatError);
}

TEST_F(PackageTest, AsyncGenerationDeliversBytesAndFailures) {
    AddShard("alpha", "Alpha", std::string("SharedDotNet"));
    SetPublicHost(std::string("h"));
    WriteTemplate("SharedDotNet", "{{ShardId}}");
    boost::asio::io_context io;
    // Both coroutines are only queued here; they run inside io.run(), which returns when both have
    // finished. With use_future an exception is kept in the future and thrown again by get(), so
    // the failing package does not disturb the good one.
    auto ok = boost::asio::co_spawn(io, service_.GeneratePackageAsync("alpha"), boost::asio::use_future);
    auto missing = boost::asio::co_spawn(io, service_.GeneratePackageAsync("nosuch"), boost::asio::use_future);
    io.run();
    EXPECT_EQ(ReadZipWithPython(ok.get()).at(0).Data, "alpha");
    try {
        missing.get();
        ADD_FAILURE() << "no failure";
    } catch (const PackageGenerationError& e) {
        EXPECT_STREQ(e.what(), "Shard 'nosuch' was not found.");
    }
}

}  // namespace
}  // namespace quorvel

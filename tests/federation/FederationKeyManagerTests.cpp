/*
 * Exercises the JSON key store that holds an appliance record and its shards, in three ways: the
 * text format, the manager's operations, and the file's fate when writers race, fail or are
 * killed. The KeyStoreTest fixture gives each test its own file, reached through the manager,
 * through the store beneath it, or as raw bytes that bypass both. Tests make a change by one of
 * these routes and judge it by another, often by loading the document afresh or comparing bytes.
 * The KeyStoreFormat tests use the codec alone and touch no file.
 */
#include "federation/FederationTestSupport.h"
#include "support/TempDirectory.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "federation/KeyStoreLock.h"
#include "federation/ShardIdRule.h"
#include "support/KeyStoreTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "core/AtomicFile.h"

namespace quorvel {
namespace {

using testing::SaveDocument;

namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
protected:
    // Returns the document by value, so a test may alter the result freely; nothing reaches the
    // file until Save is called.
    FederationKeysDocument Load() { return store_.Read()->Document(); }
    // A whole document, as an older version or a hand edit may have left it.
    void Save(FederationKeysDocument& document) { SaveDocument(store_, document); }
    // Drops the outcome and the error: a refused add shows up here as an empty secret. Tests that
    // care about refusal use TryAdd.
    std::string Add(const std::string& id, const std::string& name) { return TryAdd(id, name).Secret; }
    AddShardResult TryAdd(const std::string& id, const std::string& name) {
        return keys_.AddOrRotateShard({id, name, std::nullopt});
    }
    // Sends a batch of one. An id that is not stored is ignored without an error, so a test has to
    // check the shard itself to know that the heartbeat arrived.
    void Heartbeat(const std::string& id, UtcTime time, uint8_t load, uint16_t players) {
        keys_.RecordHeartbeats({{id, time, load, players}});
    }

    // Truncates and rewrites the file in place, without the store or its lock. This is how tests
    // plant texts the codec would never write, and how they imitate an edit by hand.
    void WriteRaw(const std::string& text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The marker keeps an absent file apart from an empty one, which matters because a zero-length
    // file is one of the bad texts compared byte for byte below.
    std::string ReadRaw() const { return AtomicFile::Read(path_).value_or("<missing>"); }
    // Without the lock file, which stays once a change has made it.
    std::set<std::string> DirectoryEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        // Erasing a name that is not in the set does nothing, so this also works before the first
        // change has created the lock file.
        names.erase(fs::path(KeyStoreLock::LockFileFor(path_)).filename().string());
        return names;
    }

    // The order of these members matters: each is initialised from the one before it, and they are
    // destroyed in reverse. The manager therefore goes before the store it refers to, and the
    // directory goes last.
    testing::TempDirectory temp_{"quorvel-keys"};
    fs::path dir_ = temp_.Path();
    std::string path_ = (dir_ / "federation_keys.json").string();
    FileKeyStore store_{path_};
    FederationKeyManager keys_{store_};
};

using testing::T0;

// With no file, each read makes up a new default document with a random appliance id, so two loads
// disagree. The first save is what fixes the id.
TEST_F(KeyStoreTest, MissingFileLoadsFreshDefaultsAndWritesNothing) {
    FederationKeysDocument a = Load();
    FederationKeysDocument b = Load();
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(a.Appliance.ApplianceId && b.Appliance.ApplianceId);
    EXPECT_NE(*a.Appliance.ApplianceId, *b.Appliance.ApplianceId);
    // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b, all in lower case.
    EXPECT_TRUE(std::regex_match(*a.Appliance.ApplianceId,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(a.Appliance.ApplianceName, "Quorvel Login Appliance");
    EXPECT_FALSE(a.Appliance.PublishDirectory);
    EXPECT_TRUE(a.Shards.empty());

    // From here on both loads must return the saved id; a fresh one would mean that the defaults
    // were still being generated.
    Save(a);
    EXPECT_EQ(Load().Appliance.ApplianceId, a.Appliance.ApplianceId);
    EXPECT_EQ(Load().Appliance.ApplianceId, a.Appliance.ApplianceId);
}

// Adding an id that is already stored keeps its secret, despite the word rotate: it renames the
// shard, enables it again and leaves the rest alone when no metadata is given.
TEST_F(KeyStoreTest, AddOrRotateKeepsSecretRenamesAndReenables) {
    std::string first = Add("alpha", "Alpha Shard");
    // 64 upper-case hex digits, which is 32 bytes of key.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{64}")));
    ShardMetadata metadata{"desc", "web", "chat", "era", "rules", true, "RunUO", "203.0.113.5", 2600, 2601, std::nullopt};
    // The same id again, now with metadata. It counts as added although the shard existed, and its
    // values must outlive the plain add further down.
    ASSERT_TRUE(keys_.AddOrRotateShard({"alpha", "Alpha Shard", metadata}).Added);
    ASSERT_TRUE(keys_.RevokeShard("alpha"));
    EXPECT_FALSE(keys_.GetShard("alpha")->Enabled);

    // Passes no metadata at all. That differs from metadata with absent fields, which would reset
    // those fields to their defaults.
    std::string second = Add("alpha", "Renamed");
    EXPECT_EQ(first, second);
    auto shard = keys_.GetShard("alpha");
    ASSERT_TRUE(shard);
    EXPECT_TRUE(shard->Enabled);
    EXPECT_EQ(shard->ShardName, "Renamed");
    EXPECT_EQ(shard->SecretKey, first);
    EXPECT_EQ(shard->Description, "desc");
    EXPECT_EQ(shard->EmulatorType, "RunUO");
    EXPECT_EQ(shard->LoginPort, 2600);
    EXPECT_EQ(Load().Shards.size(), 1u);

    // A second shard gets a secret of its own.
    EXPECT_NE(Add("beta", "Beta"), first);
}

TEST_F(KeyStoreTest, TryAddRefusesANewIdThatCollidesIgnoringCaseAndRotatesTheExactOne) {
    const std::string secret = Add("alpha", "Alpha");
    // The stored id is "alpha", so "ALPHA" is neither an exact match to update nor free to add.
    // The refusal carries an empty secret and a message naming both spellings, the new one first.
    AddShardResult refused = TryAdd("ALPHA", "Upper");
    EXPECT_FALSE(refused.Added);
    EXPECT_EQ(refused.Secret, "");
    EXPECT_EQ(refused.Error, FederationKeyManager::CaseCollisionMessage("ALPHA", "alpha"));
    EXPECT_FALSE(keys_.GetShard("ALPHA"));

    // The exact spelling is an update of the stored shard, so the collision check does not stand
    // in its way.
    AddShardResult rotated = TryAdd("alpha", "Renamed");
    EXPECT_TRUE(rotated.Added);
    EXPECT_EQ(rotated.Secret, secret);
    EXPECT_EQ(rotated.Error, "");
    AddShardResult added = TryAdd("beta", "Beta");
    EXPECT_TRUE(added.Added);
    EXPECT_NE(added.Secret, secret);

    auto document = Load();
    // Returns the stored spelling that gets in the way, not the one asked for: "Beta" yields
    // "beta".
    EXPECT_EQ(FederationKeyManager::FindCaseCollision(document, "Beta"), "beta");
    EXPECT_EQ(FederationKeyManager::FindCaseCollision(document, "beta"), std::nullopt) << "itself is no collision";
    EXPECT_EQ(FederationKeyManager::FindCaseCollision(document, "gamma"), std::nullopt);
    // The first two bytes are U+017F, the long s, whose upper case is S. Ids are thus compared by
    // Unicode case rules and not by ASCII letters alone.
    EXPECT_TRUE(FederationKeyManager::ShardIdsCollide("\xC5\xBFhard", "SHARD"));
    EXPECT_FALSE(FederationKeyManager::ShardIdsCollide("shard", "shard2"));
}

TEST_F(KeyStoreTest, ANewIdWithPathOrControlCharactersIsRefusedWhileAStoredOneKeepsWorking) {
    Add("keep", "Keep");
    const std::string before = ReadRaw();
    // A slash, a hash sign and a leading space: one id for each kind of refusal tried here. The
    // error must be the rule's own text, so callers see the same reason wherever the id was
    // checked.
    for (const std::string id : {"a/b", "a#b", " padded"}) {
        AddShardResult refused = TryAdd(id, "Name");
        EXPECT_FALSE(refused.Added) << id;
        EXPECT_EQ(refused.Error, CheckNewShardId(id).value_or("")) << id;
    }
    EXPECT_EQ(ReadRaw(), before) << "a refused id writes nothing";

    // An id stored before the rule, by hand or by an older version.
    FederationKeysDocument document = Load();
    // Goes in through a whole-document save, which does not apply the rule for new ids. Its slash
    // and question mark would be a poor fit for a new shard.
    ShardCredential old;
    old.SecretKey = std::string(64, 'A');
    document.Shards.emplace_back("old/one?", old);
    Save(document);
    // The id is already stored, so this is an update and the rule for new ids is not applied.
    // Without that exception, shards from older files could no longer be renamed or re-enabled.
    AddShardResult rotated = TryAdd("old/one?", "Renamed");
    EXPECT_TRUE(rotated.Added);
    EXPECT_EQ(rotated.Secret, std::string(64, 'A'));
    EXPECT_TRUE(keys_.RevokeShard("old/one?"));
    EXPECT_TRUE(keys_.DeleteShard("old/one?"));
}

TEST_F(KeyStoreTest, IdsAreCaseSensitiveAndKeepFirstAddedOrder) {
    // New ids that differ only in letter case are refused now; older stores may hold them.
    FederationKeysDocument old;
    ShardCredential upperShard, lowerShard;
    upperShard.ShardName = "Upper";
    upperShard.SecretKey = "UPPER";
    lowerShard.ShardName = "Lower";
    lowerShard.SecretKey = "LOWER";
    // Puts both spellings straight into the document, since adding the second through the manager
    // would be refused as a collision.
    old.Shards = {{"Alpha", upperShard}, {"alpha", lowerShard}};
    Save(old);
    std::string upper = keys_.GetShard("Alpha")->SecretKey.value();
    std::string lower = keys_.GetShard("alpha")->SecretKey.value();
    Add("zeta", "Zeta");
    EXPECT_NE(upper, lower);
    // "alpha" is stored as well, yet this is not refused: an exact match is looked for before
    // collisions count. The entry is changed where it stands, so the order stays Alpha, alpha,
    // zeta.
    Add("Alpha", "Upper again");  // keeps its place

    auto document = Load();
    ASSERT_EQ(document.Shards.size(), 3u);
    EXPECT_EQ(document.Shards[0].first, "Alpha");
    EXPECT_EQ(document.Shards[0].second.ShardName, "Upper again");
    EXPECT_EQ(document.Shards[1].first, "alpha");
    EXPECT_EQ(document.Shards[1].second.ShardName, "Lower");
    EXPECT_EQ(document.Shards[2].first, "zeta");
    // Two stored ids match this one when case is ignored, but a lookup wants the exact spelling
    // and finds neither.
    EXPECT_FALSE(keys_.GetShard("ALPHA"));

    // Revoking one spelling must not touch its twin, which a lookup that ignored case could easily
    // do.
    ASSERT_TRUE(keys_.RevokeShard("alpha"));
    EXPECT_TRUE(keys_.GetShard("Alpha")->Enabled);
    EXPECT_FALSE(keys_.GetShard("alpha")->Enabled);
}


// A document with every field away from its default, and the exact text it
// must serialise to.
FederationKeysDocument FullDocument() {
    FederationKeysDocument document;
    document.Appliance.ApplianceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    document.Appliance.ApplianceName = "Quorvel Login Appliance";
    // Null here and an empty string for Discord below: the format has to keep the two apart, in
    // both directions.
    document.Appliance.Description = std::nullopt;
    document.Appliance.Website = "https://example.org/a/b";
    document.Appliance.Discord = "";
    document.Appliance.PublishDirectory = true;
    document.Appliance.LastUpdatedUtc = T0;
    document.Appliance.PublicHost = "login.example.org";

    ShardCredential alpha;
    alpha.ShardName = "Caf\xC3\xA9 Alpha";
    alpha.Description = "a \"quoted\"\nline";
    alpha.Website = std::nullopt;
    alpha.Discord = "d";
    alpha.Era = "T2A";
    alpha.Ruleset = "PvP";
    alpha.PublishDirectory = false;
    alpha.SecretKey = std::string(64, 'A');
    alpha.EmulatorType = "RunUO";
    alpha.PublicIp = "203.0.113.7";
    // The ports are signed 32-bit numbers with no narrower range check: -1 is kept, and 2147483647
    // is the largest value that fits. One more is rejected by the parser, as the table of bad
    // texts shows.
    alpha.LoginPort = -1;
    alpha.GamePort = 2147483647;
    alpha.Enabled = false;
    alpha.LastHeartbeatUtc = MakeUtcTime(2025, 1, 2, 3, 4, 5);
    // The largest values of an 8-bit and a 16-bit field; 256 and 65536 are among the bad texts.
    alpha.LastLoadPercent = 255;
    alpha.CurrentPlayers = 65535;
    document.Shards.emplace_back("Alpha", alpha);
    // An entry left wholly at its defaults, so the expected text also pins down every default of a
    // shard. Its id differs from the first only in case, which the format must allow.
    document.Shards.emplace_back("alpha", ShardCredential{});
    return document;
}

constexpr const char* FullDocumentText = R"({
  "Appliance": {
    "ApplianceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": null,
    "Website": "https://example.org/a/b",
    "Discord": "",
    "PublishDirectory": true,
    "LastUpdatedUtc": "2025-03-14T09:26:53.5897932Z",
    "PublicHost": "login.example.org"
  },
  "Shards": {
    "Alpha": {
      "ShardName": "Caf\u00e9 Alpha",
      "Description": "a \"quoted\"\nline",
      "Website": null,
      "Discord": "d",
      "Era": "T2A",
      "Ruleset": "PvP",
      "PublishDirectory": false,
      "SecretKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "EmulatorType": "RunUO",
      "PublicIp": "203.0.113.7",
      "LoginPort": -1,
      "GamePort": 2147483647,
      "Enabled": false,
      "LastHeartbeatUtc": "2025-01-02T03:04:05Z",
      "LastLoadPercent": 255,
      "CurrentPlayers": 65535
    },
    "alpha": {
      "ShardName": "",
      "Description": "",
      "Website": "",
      "Discord": "",
      "Era": "",
      "Ruleset": "",
      "PublishDirectory": true,
      "SecretKey": "",
      "EmulatorType": "SharedDotNet",
      "PublicIp": "",
      "LoginPort": 2593,
      "GamePort": 2593,
      "Enabled": true,
      "LastHeartbeatUtc": null,
      "LastLoadPercent": 0,
      "CurrentPlayers": 0
    }
  }
})";

TEST(KeyStoreFormat, SerialisesEveryFieldInFileOrderAndReadsItBackUnchanged) {
    EXPECT_EQ(KeyStoreCodec::Serialize(FullDocument()), FullDocumentText);

    // Parsing and writing again must give the same text, so a load followed by a save without
    // changes alters nothing in a file of this layout.
    auto parsed = KeyStoreCodec::Parse(FullDocumentText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(KeyStoreCodec::Serialize(*parsed), FullDocumentText);
    // A null text stays null; it does not turn into the empty string that a missing property would
    // get.
    EXPECT_FALSE(parsed->Appliance.Description.has_value());
    EXPECT_EQ(parsed->Shards[0].second.ShardName, "Caf\xC3\xA9 Alpha");
    EXPECT_EQ(parsed->Shards[0].second.LastHeartbeatUtc, MakeUtcTime(2025, 1, 2, 3, 4, 5));
}

// Saves reuse each unchanged entry's text: the file must still read exactly
// as a whole serialisation of its document.
TEST_F(KeyStoreTest, SavesThatReuseEntryTextsWriteTheSameLayout) {
    // Compares the file with a fresh serialisation of what it parses to, so an entry text that was
    // reused but stale, wrongly indented or badly joined shows up. A failed ASSERT in here leaves
    // the lambda only; the test goes on to its next step.
    auto expectWholeLayout = [&](const char* step) {
        SCOPED_TRACE(step);
        const std::string raw = ReadRaw();
        auto parsed = KeyStoreCodec::Parse(raw);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(KeyStoreCodec::Serialize(*parsed), raw);
    };
    FederationKeysDocument full = FullDocument();
    Save(full);
    expectWholeLayout("save");
    // The id itself holds an accented letter and quotes, so the property name needs escaping as
    // well as the values.
    Add("b\xC3\xA9ta \"quoted\"", "B\xE2\x82\xAC");
    expectWholeLayout("add");
    // One batch changes two of the three entries, leaving "alpha" between them as the one whose
    // text can be reused.
    keys_.RecordHeartbeats({{"Alpha", T0, 7, 8}, {"b\xC3\xA9ta \"quoted\"", T0, 9, 10}});
    expectWholeLayout("heartbeats");
    // Changes a single entry straight after the batch, so texts made by the previous save are now
    // the ones to reuse.
    Heartbeat("Alpha", T0.AddSeconds(1), 1, 2);
    expectWholeLayout("heartbeat after heartbeats");
    ASSERT_TRUE(keys_.RevokeShard("Alpha"));
    expectWholeLayout("revoke");
    // Takes away the first entry and then the last. The middle one, "alpha", stays, and the
    // separators around it have to be right again.
    ASSERT_TRUE(keys_.DeleteShard("Alpha"));
    ASSERT_TRUE(keys_.DeleteShard("b\xC3\xA9ta \"quoted\""));
    expectWholeLayout("empty again");
    EXPECT_EQ(keys_.GetShard("Alpha"), std::nullopt);
}

// Large objects find repeated names through an index; the outcome must be the
// library's: the first place, the last value.
TEST(KeyStoreFormat, RepeatedNamesKeepTheirFirstPlaceAndTakeTheLastValueInSmallAndLargeObjects) {
    // Sizes from very small to large, with 15, 16 and 17 as neighbours, so that both ways of
    // finding a repeated name are put to the same test.
    for (int count : {3, 15, 16, 17, 40, 300}) {
        SCOPED_TRACE(count);
        std::string text = R"({"Shards": {)";
        // Each entry ends with a comma because the repeats always follow. For a count of 3 the
        // object lists id0, id1, id2, id0, id2: five members that must parse to three shards.
        for (int i = 0; i < count; ++i) text += "\"id" + std::to_string(i) + "\": {\"ShardName\": \"first " + std::to_string(i) + "\"},";
        // Repeats the first id and the last one. The last one's object also repeats ShardName
        // inside itself, so the rule is tested at two levels of nesting.
        text += R"("id0": {"ShardName": "again 0"}, "id)" + std::to_string(count - 1) +
                R"(": {"ShardName": "again last", "ShardName": "really last"}}})";
        auto parsed = KeyStoreCodec::Parse(text);
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->Shards.size(), static_cast<size_t>(count));
        EXPECT_EQ(parsed->Shards[0].first, "id0");
        EXPECT_EQ(parsed->Shards[0].second.ShardName, "again 0");
        EXPECT_EQ(parsed->Shards[count - 1].second.ShardName, "really last");
        // With only two ids, id1 would itself be the repeated last one and no longer hold its
        // first value.
        if (count > 2) {
            EXPECT_EQ(parsed->Shards[1].second.ShardName, "first 1");
        }
    }
}

TEST(KeyStoreFormat, NewDocumentHasEmptyShardsObject) {
    FederationKeysDocument document;
    document.Appliance.ApplianceId = "id";
    // The last argument counts units of 100 nanoseconds: 1000000 of them are a tenth of a second.
    // The text shows .1 because trailing zeros are cut off.
    document.Appliance.LastUpdatedUtc = MakeUtcTime(2025, 6, 1, 0, 0, 0, 1000000);
    // An object without members is written as {} on one line and not opened over two.
    EXPECT_EQ(KeyStoreCodec::Serialize(document), R"({
  "Appliance": {
    "ApplianceId": "id",
    "ApplianceName": "Quorvel Login Appliance",
    "Description": "",
    "Website": "",
    "Discord": "",
    "PublishDirectory": false,
    "LastUpdatedUtc": "2025-06-01T00:00:00.1Z",
    "PublicHost": ""
  },
  "Shards": {}
})");
}

TEST(KeyStoreFormat, ARepeatedIdIsWrittenOnceAtItsFirstPlace) {
    FederationKeysDocument document;
    ShardCredential first, second, other;
    first.ShardName = "First";
    second.ShardName = "Second";
    other.ShardName = "Other";
    // The list of shards is a vector, so nothing in the type stops an id from appearing twice.
    // JSON readers differ on repeated names, so the writer merges them itself: "a" keeps place 0
    // but takes the value "Second", and "b" stays after it.
    document.Shards = {{"a", first}, {"b", other}, {"a", second}};
    auto parsed = KeyStoreCodec::Parse(KeyStoreCodec::Serialize(document));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->Shards.size(), 2u);
    EXPECT_EQ(parsed->Shards[0].first, "a");
    EXPECT_EQ(parsed->Shards[0].second.ShardName, "Second");
    EXPECT_EQ(parsed->Shards[1].first, "b");
}

TEST(KeyStoreFormat, NonAsciiNamesFoldLikeTheRestOfTheAppliance) {
    // U+0131 (dotless i) upper-cases to I, so it matches; U+212A (Kelvin sign)
    // stays itself, so it does not match k.
    auto parsed = KeyStoreCodec::Parse(
        "{\"Shards\": {\"a\": {\"ShardNam\u0065\": \"A\", \"D\u0131scord\": \"chat\", "
        "\"\u212Aey\": 1}}, \"Appliance\": {\"\u212Aey\": 2}}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Shards[0].second.ShardName, "A");
    // "chat" and not the empty default shows that the name spelt with a dotless i was taken for
    // Discord.
    EXPECT_EQ(parsed->Shards[0].second.Discord, "chat");
}

// Reads a text with a byte-order mark, names in mixed case and properties nobody knows, including
// a nested one. A file edited by hand should load as long as its values have the right types.
TEST(KeyStoreFormat, NamesIgnoreCaseUnknownPropertiesAreDroppedMissingOnesTakeDefaults) {
    auto parsed = KeyStoreCodec::Parse(
        "\xEF\xBB\xBF{\"appliance\": {\"APPLIANCEID\": \"kept-id\", \"publishdirectory\": true, "
        "\"lastupdatedutc\": \"2025-03-14T09:26:53Z\", \"Extra\": [1, {\"x\": null}]},"
        " \"SHARDS\": {\"s1\": {\"shardname\": \"One\", \"SECRETKEY\": \"K\", \"Unknown\": 5},"
        " \"s2\": {\"ShardName\": null, \"Enabled\": false, \"publicIP\": \"x\"}}, \"Version\": 3}");
    ASSERT_TRUE(parsed);
    const auto& appliance = parsed->Appliance;
    EXPECT_EQ(appliance.ApplianceId, "kept-id");
    EXPECT_EQ(appliance.ApplianceName, "Quorvel Login Appliance");
    EXPECT_TRUE(appliance.PublishDirectory);
    EXPECT_EQ(appliance.LastUpdatedUtc, MakeUtcTime(2025, 3, 14, 9, 26, 53));
    EXPECT_EQ(appliance.PublicHost, "");

    ASSERT_EQ(parsed->Shards.size(), 2u);
    const ShardCredential& s1 = parsed->Shards[0].second;
    EXPECT_EQ(parsed->Shards[0].first, "s1");
    EXPECT_EQ(s1.ShardName, "One");
    EXPECT_EQ(s1.SecretKey, "K");
    // The text says nothing about this property or the ones checked after it, so these are the
    // defaults of a shard.
    EXPECT_EQ(s1.EmulatorType, "SharedDotNet");
    EXPECT_EQ(s1.LoginPort, 2593);
    EXPECT_EQ(s1.GamePort, 2593);
    EXPECT_TRUE(s1.Enabled);
    EXPECT_TRUE(s1.PublishDirectory);
    EXPECT_FALSE(s1.LastHeartbeatUtc);
    EXPECT_EQ(s1.Description, "");
    const ShardCredential& s2 = parsed->Shards[1].second;
    // Null was given explicitly and is kept as null; Description of s1, which is absent, became an
    // empty string.
    EXPECT_FALSE(s2.ShardName.has_value());
    EXPECT_FALSE(s2.Enabled);
    EXPECT_EQ(s2.PublicIp, "x");

    // Unknown properties are not carried along, so the first save after loading such a file loses
    // them. The explicit null, in contrast, is written back.
    std::string written = KeyStoreCodec::Serialize(*parsed);
    EXPECT_EQ(written.find("Extra"), std::string::npos);
    EXPECT_EQ(written.find("Unknown"), std::string::npos);
    EXPECT_EQ(written.find("Version"), std::string::npos);
    EXPECT_NE(written.find("\"ShardName\": null"), std::string::npos);
}

// The live entry only spares a restarted appliance the wait for the next
// heartbeat: one that does not fit is dropped, and the rest of the entry,
// and every other entry, read as they are.
TEST(KeyStoreFormat, ALoginBudgetIsWrittenOnlyOnceSetAndReadStrictly) {
    // A shard without a login budget must serialise as it did before the property existed, so the
    // property is left out and not written as null.
    ShardCredential shard;
    const std::string without = KeyStoreCodec::ShardText(shard);
    EXPECT_EQ(without.find("LoginsPerMinute"), std::string::npos) << "an entry without one keeps its old layout";
    // Zero is a budget that was set and so is written; only an absent value is left out.
    shard.LoginsPerMinute = 0;
    shard.LiveEntry = LiveShardEntry{};
    const std::string with = KeyStoreCodec::ShardText(shard);
    const auto budget = with.find("\"LoginsPerMinute\": 0");
    ASSERT_NE(budget, std::string::npos) << with;
    EXPECT_LT(with.find("\"CurrentPlayers\""), budget);
    EXPECT_LT(budget, with.find("\"LiveEntry\"")) << "the live entry stays last";

    // The property text brings its own leading comma, so an empty string still makes valid JSON.
    // The lambda lets a parse error through, which the misfit cases rely on.
    const auto budgetOf = [](const std::string& property) {
        const auto parsed = KeyStoreCodec::Parse(R"({"Shards": {"a": {"ShardName": "A")" + property + "}}}");
        return parsed->Shards.at(0).second.LoginsPerMinute;
    };
    EXPECT_EQ(budgetOf(""), std::nullopt);
    EXPECT_EQ(budgetOf(R"(, "LoginsPerMinute": null)"), std::nullopt);
    EXPECT_EQ(budgetOf(R"(, "loginsperminute": 3)"), 3u);
    // The largest unsigned 32-bit value; the misfits below include the next one up.
    EXPECT_EQ(budgetOf(R"(, "LoginsPerMinute": 4294967295)"), 4294967295u);
    // Unlike a live entry that does not fit, a bad budget fails the whole parse. It is not quietly
    // replaced by "no budget".
    for (const char* misfit : {R"(, "LoginsPerMinute": -1)", R"(, "LoginsPerMinute": "3")",
                               R"(, "LoginsPerMinute": 4294967296)", R"(, "LoginsPerMinute": 1.5)"}) {
        SCOPED_TRACE(misfit);
        EXPECT_THROW(budgetOf(misfit), KeyStoreFormatError);
    }
}

TEST(KeyStoreFormat, ALiveEntryIsReadIgnoringCaseAndOneThatDoesNotFitIsDropped) {
    // Places the live entry in an otherwise good shard and checks the neighbours of that property
    // on every call, so a dropped live entry cannot take the rest of the shard with it.
    const auto liveOf = [](const std::string& live) {
        auto parsed = KeyStoreCodec::Parse(R"({"Shards": {"a": {"ShardName": "A", "CurrentPlayers": 3, )" + live +
                                           "}}}");
        EXPECT_TRUE(parsed);
        EXPECT_EQ(parsed->Shards.at(0).second.ShardName, "A");
        EXPECT_EQ(parsed->Shards.at(0).second.CurrentPlayers, 3);
        return parsed->Shards.at(0).second.LiveEntry;
    };
    // The names vary in case, and "Later" is unknown: it is skipped without making the entry a
    // misfit.
    const std::optional<LiveShardEntry> read = liveOf(
        R"("liveentry": {"shardname": "A", "PUBLICIP": "192.0.2.1", "LoginPort": 7, "GamePort": 8,)"
        R"( "CurrentPlayers": 9, "TimeZone": 10, "IsFederated": true, "Later": [1]})");
    EXPECT_EQ(read, (LiveShardEntry{.ShardName = "A", .PublicIp = "192.0.2.1", .LoginPort = 7, .GamePort = 8,
                                    .CurrentPlayers = 9, .TimeZone = 10, .IsFederated = true}));
    EXPECT_EQ(liveOf(R"("LiveEntry": {})"), LiveShardEntry{}) << "missing fields take their defaults";

    // One bad field, such as TimeZone 256, discards the live entry as a whole; its good fields are
    // not kept. The same kind of mistake in the shard's own fields would make the entire text
    // unreadable.
    for (const char* misfit : {R"("LiveEntry": null)", R"("LiveEntry": [])", R"("LiveEntry": "x")",
                               R"("LiveEntry": {"TimeZone": 256})", R"("LiveEntry": {"LoginPort": "2593"})",
                               R"("LiveEntry": {"PublicIp": 5})", R"("LiveEntry": {"IsFederated": 1})"}) {
        SCOPED_TRACE(misfit);
        EXPECT_EQ(liveOf(misfit), std::nullopt);
    }
}

// Tells apart two texts that look equally empty: {} is a document made of defaults, while null is
// no document at all. Neither counts as an error.
TEST(KeyStoreFormat, MissingRecordsTakeDefaultsAndNullDocumentIsNone) {
    auto empty = KeyStoreCodec::Parse("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Shards.empty());
    EXPECT_EQ(empty->Appliance.ApplianceName, "Quorvel Login Appliance");
    // The length of a UUID in text form, 32 digits and 4 hyphens: a missing id is generated.
    EXPECT_EQ(empty->Appliance.ApplianceId.value_or("").size(), 36u);

    EXPECT_FALSE(KeyStoreCodec::Parse("null"));
    EXPECT_FALSE(KeyStoreCodec::Parse("\xEF\xBB\xBF null \n"));
}

// Texts that must not read as a key store; each with a word its error names.
struct BadStore {
    const char* name;
    std::string text;
};

// Numbers sit just past their limits, such as 256, 65536, 2147483648 and -2147483649, and 5.0 is
// refused although its value is whole. Null is bad for a number, a flag, a shard entry or
// LastUpdatedUtc, while text properties and LastHeartbeatUtc accept it. The table serves twice:
// once for the codec alone and once for every operation on a stored file.
const std::vector<BadStore> BadStores = {
    {"zero-length", ""},
    {"only a byte-order mark", "\xEF\xBB\xBF"},
    {"white space only", "  \n"},
    {"not JSON", "federation"},
    {"truncated", "{\"Appliance\": {\"ApplianceId\": \"x\""},
    {"trailing comma in object", "{\"Shards\": {},}"},
    {"trailing comma in shard", "{\"Shards\": {\"a\": {\"ShardName\": \"A\",}}}"},
    {"line comment", "// keys\n{}"},
    {"block comment", "{/* keys */}"},
    {"trailing text", "{} {}"},
    {"root is an array", "[]"},
    {"root is a number", "5"},
    {"root is a string", "\"keys\""},
    {"Appliance is text", "{\"Appliance\": \"x\"}"},
    {"Shards is an array", "{\"Shards\": []}"},
    {"shard entry is a number", "{\"Shards\": {\"a\": 1}}"},
    {"shard entry is null", "{\"Shards\": {\"a\": null}}"},
    {"LastLoadPercent 256", "{\"Shards\": {\"a\": {\"LastLoadPercent\": 256}}}"},
    {"LastLoadPercent negative", "{\"Shards\": {\"a\": {\"LastLoadPercent\": -1}}}"},
    {"LastLoadPercent fraction", "{\"Shards\": {\"a\": {\"LastLoadPercent\": 5.0}}}"},
    {"LastLoadPercent null", "{\"Shards\": {\"a\": {\"LastLoadPercent\": null}}}"},
    {"CurrentPlayers 65536", "{\"Shards\": {\"a\": {\"CurrentPlayers\": 65536}}}"},
    {"LoginPort above 32 bits", "{\"Shards\": {\"a\": {\"LoginPort\": 2147483648}}}"},
    {"GamePort below 32 bits", "{\"Shards\": {\"a\": {\"GamePort\": -2147483649}}}"},
    {"LoginPort as a string", "{\"Shards\": {\"a\": {\"LoginPort\": \"2593\"}}}"},
    {"huge number", "{\"Shards\": {\"a\": {\"GamePort\": 1e400}}}"},
    {"Enabled as a string", "{\"Shards\": {\"a\": {\"Enabled\": \"true\"}}}"},
    {"Enabled null", "{\"Shards\": {\"a\": {\"Enabled\": null}}}"},
    {"PublishDirectory as a number", "{\"Appliance\": {\"PublishDirectory\": 1}}"},
    {"ShardName as a number", "{\"Shards\": {\"a\": {\"ShardName\": 5}}}"},
    {"ApplianceName as an object", "{\"Appliance\": {\"ApplianceName\": {}}}"},
    {"heartbeat not a date", "{\"Shards\": {\"a\": {\"LastHeartbeatUtc\": \"yesterday\"}}}"},
    {"heartbeat as a number", "{\"Shards\": {\"a\": {\"LastHeartbeatUtc\": 1700000000}}}"},
    {"LastUpdatedUtc null", "{\"Appliance\": {\"LastUpdatedUtc\": null}}"},
    {"invalid UTF-8 in a string", "{\"Appliance\": {\"Description\": \"\xC3\x28\"}}"},
};

TEST(KeyStoreFormat, ParseRejectsEveryBadText) {
    for (const auto& bad : BadStores) {
        SCOPED_TRACE(bad.name);
        EXPECT_THROW(KeyStoreCodec::Parse(bad.text), KeyStoreFormatError);
    }
}

TEST_F(KeyStoreTest, EveryOperationFailsOnABadFileAndWritesNothing) {
    using Op = std::function<void()>;
    // Calls that read, change or would create a shard, and a bare Modify whose callback agrees to
    // a commit. A bad file must stop each of them before anything is written, since a save would
    // replace keys that someone might still recover by hand.
    const std::vector<std::pair<const char*, Op>> operations = {
        {"Load", [&] { Load(); }},
        {"GetShard", [&] { keys_.GetShard("a"); }},
        {"AddOrRotateShard", [&] { Add("a", "A"); }},
        {"AddOrRotateShard new", [&] { Add("n", "N"); }},
        {"RevokeShard", [&] { keys_.RevokeShard("a"); }},
        {"RestoreShard", [&] { keys_.RestoreShard("a"); }},
        {"DeleteShard", [&] { keys_.DeleteShard("a"); }},
        {"RecordHeartbeat", [&] { Heartbeat("a", T0, 1, 2); }},
        {"AddOrRotateShard with metadata", [&] { keys_.AddOrRotateShard({"a", "A", ShardMetadata{}}); }},
        {"Modify", [&] { store_.Modify([](KeyStoreEdit&) { return true; }); }},
    };
    for (const auto& bad : BadStores) {
        // Planted once for all the operations. That is enough because each of them is checked to
        // leave the text as it was, so the next one meets the same file.
        WriteRaw(bad.text);
        const auto before = DirectoryEntries();
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(std::string(bad.name) + " / " + name);
            try {
                operation();
                ADD_FAILURE() << "no error";
            } catch (const KeyStoreFormatError& e) {
                // The message must name the file, so that whoever runs the appliance knows which
                // one to repair.
                EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
            }
            EXPECT_EQ(ReadRaw(), bad.text);
            // No temporary file may remain either; the lock file is already left out of the
            // comparison.
            EXPECT_EQ(DirectoryEntries(), before);
        }
    }
}

// A file holding just null counts as a store with nothing in it yet, not as damage. Reading it or
// failing to find a shard leaves it as it is, and the first real change replaces it with a full
// document.
TEST_F(KeyStoreTest, NullFileReadsAsDefaultDocumentWithoutWriting) {
    WriteRaw("null");
    auto document = Load();
    EXPECT_TRUE(document.Shards.empty());
    EXPECT_EQ(document.Appliance.ApplianceName, "Quorvel Login Appliance");
    EXPECT_FALSE(keys_.RevokeShard("a"));
    EXPECT_EQ(ReadRaw(), "null");
    Add("a", "A");
    EXPECT_EQ(Load().Shards.size(), 1u);
}

TEST_F(KeyStoreTest, FileWithByteOrderMarkIsReadAndRewrittenWithoutIt) {
    WriteRaw("\xEF\xBB\xBF{\"Shards\": {\"a\": {\"ShardName\": \"A\", \"SecretKey\": \"S\"}}}");
    EXPECT_EQ(Add("a", "A2"), "S");
    std::string text = ReadRaw();
    // Searching backwards from position 0 can match at the very start only, so this is a "starts
    // with" test: no byte-order mark may come before the brace.
    EXPECT_EQ(text.rfind("{\n  \"Appliance\": {\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
}

TEST_F(KeyStoreTest, NotFoundChangesReturnFalseAndLeaveTheFileAlone) {
    {
        // The clock stands at T0 for this one add. The calls that follow run after the override
        // has ended, so a stamp written by any of them would no longer equal T0.
        ManualClock clock(T0);
        UtcClock::Override override([&] { return clock.Now(); });
        Add("Alpha", "Alpha");
    }
    const std::string before = ReadRaw();
    // Equal bytes do not prove that the file was left alone, because a save puts a new file in its
    // place. A changed inode number gives such a rewrite away.
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    const ino_t inode = st.st_ino;

    // Each id misses "Alpha" by case or by a trailing space. Ids are compared exactly, with no
    // trimming, so none of these calls finds the shard.
    EXPECT_FALSE(keys_.RevokeShard("alpha"));
    EXPECT_FALSE(keys_.RestoreShard("ALPHA"));
    EXPECT_FALSE(keys_.DeleteShard("Alpha "));
    EXPECT_TRUE(TryAdd("ALPHA", "Upper").Error.size() > 0);
    Heartbeat("beta", T0.AddSeconds(5), 1, 2);
    EXPECT_FALSE(keys_.GetShard("alpha"));

    EXPECT_EQ(ReadRaw(), before);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "the file was replaced";
    EXPECT_EQ(Load().Appliance.LastUpdatedUtc, T0);

    // Without a file, a change that finds nothing must not create one just to store the defaults.
    fs::remove(path_);
    EXPECT_FALSE(keys_.RevokeShard("Alpha"));
    Heartbeat("Alpha", T0, 1, 2);
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(KeyStoreTest, EveryChangeStampsLastUpdatedAndHeartbeatsAreRecorded) {
    // Declared before the override, whose callback refers to it, so that it is destroyed after the
    // override.
    ManualClock clock(T0);
    UtcClock::Override override([&] { return clock.Now(); });
    auto stamp = [&] { return Load().Appliance.LastUpdatedUtc; };

    Add("a", "A");
    EXPECT_EQ(stamp(), T0);
    // The order counts, as each step works on the shard the one before left behind. Revoking a
    // shard twice still succeeds and is stamped as a change, and the delete has to come last.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"RecordHeartbeat", [&] { Heartbeat("a", T0.AddSeconds(-3), 42, 1234); }},
        {"AddOrRotateShard", [&] { Add("a", "A"); }},
        {"RevokeShard", [&] { EXPECT_TRUE(keys_.RevokeShard("a")); }},
        {"RevokeShard again", [&] { EXPECT_TRUE(keys_.RevokeShard("a")); }},
        {"RestoreShard", [&] { EXPECT_TRUE(keys_.RestoreShard("a")); }},
        {"AddOrRotateShard with metadata",
         [&] { EXPECT_TRUE(keys_.AddOrRotateShard({"a", "A", ShardMetadata{}}).Added); }},
        {"DeleteShard", [&] { EXPECT_TRUE(keys_.DeleteShard("a")); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Moves the time on before each change, so a stamp left over from the previous step cannot
        // pass for a new one.
        clock.Advance(1.5);
        change();
        EXPECT_EQ(stamp(), clock.Now());
        if (std::string(name) == "RecordHeartbeat") {
            auto shard = keys_.GetShard("a");
            ASSERT_TRUE(shard);
            // The heartbeat keeps the time its sender gave, three seconds before T0, while
            // LastUpdatedUtc takes the appliance's own clock.
            EXPECT_EQ(shard->LastHeartbeatUtc, T0.AddSeconds(-3));
            EXPECT_EQ(shard->LastLoadPercent, 42);
            EXPECT_EQ(shard->CurrentPlayers, 1234);
        }
    }
    EXPECT_TRUE(Load().Shards.empty());
    EXPECT_FALSE(keys_.DeleteShard("a"));
}

TEST_F(KeyStoreTest, MetadataUsesDefaultsForAbsentTextsAndKeepsTheRest) {
    std::string secret = Add("a", "A");
    // Recorded before any metadata is set: these three values must still be there at the end.
    Heartbeat("a", T0, 7, 8);
    ASSERT_TRUE(keys_.RevokeShard("a"));
    // Gives every field something other than its default, so the second call shows which of them
    // are reset.
    ASSERT_TRUE(keys_.AddOrRotateShard({"a", "A", ShardMetadata{"D", "W", "C", "E", "R", false, "ModernUO", "1.2.3.4",
                                                                100, 200, std::nullopt}})
                    .Added);
    EXPECT_FALSE(keys_.GetShard("a")->PublishDirectory) << "the metadata's flag is stored";
    // Given metadata replaces the old set as a whole. An absent text falls back to its default and
    // does not keep the earlier value: "W" becomes empty and "ModernUO" becomes "SharedDotNet".
    // The ports are stored as given, even -5 and 70000.
    ASSERT_TRUE(keys_.AddOrRotateShard({"a", "A", ShardMetadata{"D2", std::nullopt, std::nullopt, "E2", std::nullopt,
                                                                true, std::nullopt, std::nullopt, -5, 70000, std::nullopt}})
                    .Added);
    auto shard = keys_.GetShard("a");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->Description, "D2");
    EXPECT_EQ(shard->Website, "");
    EXPECT_EQ(shard->Discord, "");
    EXPECT_EQ(shard->Era, "E2");
    EXPECT_EQ(shard->Ruleset, "");
    EXPECT_EQ(shard->EmulatorType, "SharedDotNet");
    EXPECT_EQ(shard->PublicIp, "");
    EXPECT_EQ(shard->LoginPort, -5);
    EXPECT_EQ(shard->GamePort, 70000);
    EXPECT_EQ(shard->ShardName, "A");
    EXPECT_EQ(shard->SecretKey, secret);
    EXPECT_TRUE(shard->Enabled) << "adding an existing id re-enables it";
    EXPECT_TRUE(shard->PublishDirectory);
    EXPECT_EQ(shard->LastHeartbeatUtc, T0);
    EXPECT_EQ(shard->LastLoadPercent, 7);
    EXPECT_EQ(shard->CurrentPlayers, 8);
}

// A create over the API is one transaction: a revoke racing it finds either
// no shard or the whole one, and a reader never sees a shard without its
// metadata.
TEST_F(KeyStoreTest, ARevokeRacingACreateNeverSeesAHalfMadeShard) {
    const ShardMetadata metadata{"D", "W", "C", "E", "R", false, "RunUO", "203.0.113.7", 2600, 2601, std::nullopt};
    // Looks at fields whose values here differ from a new shard's defaults, so a shard stored
    // ahead of its metadata would fail. Enabled is left out on purpose, since the revoke may
    // already have cleared it.
    auto whole = [](const ShardCredential& shard) {
        return shard.Description == "D" && shard.Ruleset == "R" && !shard.PublishDirectory &&
               shard.EmulatorType == "RunUO" && shard.PublicIp == "203.0.113.7" && shard.GamePort == 2601;
    };
    constexpr int Rounds = 40;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        // A new id each round, so that every race starts without the shard.
        const std::string id = "s" + std::to_string(round);
        // "go" lets both threads start at the same moment as the create, and "created" tells them
        // when to stop.
        std::atomic<bool> go{false}, created{false};
        std::atomic<int> halfMade{0};
        std::thread reader([&] {
            while (!go) std::this_thread::yield();
            while (!created) {
                // The snapshot is held in a variable because the shard pointer leads into it and
                // is used after the lookup.
                KeyStoreSnapshotPtr snapshot = store_.Read();
                if (const ShardCredential* shard = snapshot->FindShard(id); shard && !whole(*shard)) ++halfMade;
            }
        });
        std::thread revoker([&] {
            while (!go) std::this_thread::yield();
            // A revoke returns false until the shard exists, so this keeps trying. Once "created"
            // is set, one more attempt must succeed; the loop gives up if it does not, so a broken
            // store ends in a failed check and not in a hang. If that inner attempt succeeds, the
            // outer one revokes again, which is harmless, and the loop ends.
            while (!keys_.RevokeShard(id)) {
                if (created && !keys_.RevokeShard(id)) break;
            }
        });
        go = true;
        const AddShardResult added = keys_.AddOrRotateShard({id, "Name", metadata});
        created = true;
        // Both threads are joined before the first ASSERT: returning early with a running
        // std::thread would end the whole program.
        revoker.join();
        reader.join();
        ASSERT_TRUE(added.Added);
        EXPECT_EQ(halfMade.load(), 0);
        const auto shard = keys_.GetShard(id);
        ASSERT_TRUE(shard);
        EXPECT_TRUE(whole(*shard));
        // Whichever way the race went, the revoke that counted came after the shard was stored, so
        // the create cannot have undone it.
        EXPECT_FALSE(shard->Enabled) << "the revoke came after the create";
    }
}

TEST_F(KeyStoreTest, LoadedDocumentIsAPrivateCopy) {
    Add("a", "A");
    const std::string before = ReadRaw();
    auto document = Load();
    // Changes both an existing shard and the list itself, to show that neither is shared with what
    // the store keeps.
    document.Shards[0].second.Enabled = false;
    document.Shards.emplace_back("b", ShardCredential{});
    auto shard = keys_.GetShard("a");
    shard->ShardName = "changed";
    EXPECT_EQ(ReadRaw(), before);
    EXPECT_EQ(keys_.GetShard("a")->ShardName, "A");
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // An ASSERT needs a function that returns void, so this is an EXPECT; if stat fails, the
    // zeroed struct makes the mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission bits along with set-user-id, set-group-id and sticky, and drops the
    // bits for the file type.
    return st.st_mode & 07777;
}

TEST_F(KeyStoreTest, NewFileIsOwnerOnlyAndAnExistingModeIsKept) {
    // With an empty umask nothing is masked off, so the 0600 below must come from the store itself
    // and not from the environment.
    mode_t old = ::umask(0);
    Add("a", "A");
    ::umask(old);
    EXPECT_EQ(ModeOf(path_), 0600u);

    // A save replaces the file, so the new one has to be given the mode of the old one; otherwise
    // a group granted access by the administrator would lose it at the next change.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    Add("b", "B");
    EXPECT_EQ(ModeOf(path_), 0640u);
    EXPECT_EQ(Load().Shards.size(), 2u);
}

TEST_F(KeyStoreTest, FailedWriteReachesTheCallerAndKeepsTheOldFile) {
    // Three shards with 64-digit secrets make the file far longer than the 100 bytes allowed
    // below.
    for (int i = 0; i < 3; ++i) Add("s" + std::to_string(i), "S");
    const std::string before = ReadRaw();
    const auto entries = DirectoryEntries();

    // Files may grow to a few bytes only: the temporary file's write fails
    // part way, as on a full disk.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with EFBIG instead, and that error can be checked.
    auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit is copied unchanged, so the old value can be
    // set again without privileges.
    struct rlimit tiny = saved;
    tiny.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The outcome is noted here and checked after the limit is back: the limit applies to the
    // whole process, including anything the test framework writes.
    bool threw = false;
    try {
        Add("new", "New");
    } catch (const KeyStoreIoError& e) {
        threw = true;
        EXPECT_EQ(e.code().value(), EFBIG) << e.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(ReadRaw(), before);
    EXPECT_EQ(DirectoryEntries(), entries) << "the temporary file was left behind";

    // The parent directory does not exist and is not created: the change fails with the same kind
    // of error as a failed write.
    const std::string nowhere = (dir_ / "missing" / "keys.json").string();
    FileKeyStore missing(nowhere);
    EXPECT_THROW(FederationKeyManager(missing).AddOrRotateShard({"a", "A", std::nullopt}), KeyStoreIoError);
}

TEST_F(KeyStoreTest, KilledWriterNeverLeavesAPartialFile) {
    // Enough shards to make a save take a while, so that many of the kills land inside one.
    constexpr int ShardCount = 300;
    FederationKeysDocument document = Load();
    for (int i = 0; i < ShardCount; ++i) {
        ShardCredential shard;
        shard.ShardName = "Shard " + std::to_string(i);
        shard.SecretKey = "SECRET" + std::to_string(i);
        document.Shards.emplace_back("id" + std::to_string(i), std::move(shard));
    }
    // Kill times are spread over the first few saves of the child, whatever
    // this build's speed.
    const auto saveStart = std::chrono::steady_clock::now();
    Save(document);
    const auto saveTime = std::chrono::steady_clock::now() - saveStart;

    int killedMidWrite = 0;
    constexpr int Rounds = 150;
    for (int round = 0; round < Rounds; ++round) {
        // The child starts with a copy of the document and store as they are now; nothing it
        // changes in memory comes back to the parent.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop by itself, so it cannot run on into the rest of the
        // test. The kill below ends it.
        if (child == 0) {
            // Alternate between heartbeats, which load and save, and plain saves,
            // which spend most of their time writing.
            for (uint16_t n = 0;; ++n) {
                // Every fourth turn is a heartbeat and the other three are whole saves. Both alter
                // just live figures, so ids and secrets must be the same whenever the kill comes.
                if (n % 4 == 3) {
                    Heartbeat("id" + std::to_string(n % ShardCount), T0, 1, n);
                } else {
                    document.Shards[n % ShardCount].second.CurrentPlayers = n;
                    Save(document);
                }
            }
        }
        // Sleeps for 0.3 to 4.3 times the length of one save. 7919 shares no factor with 1000, so
        // the remainders jump about and do not repeat within 150 rounds: round 0 gives 0.3 and
        // round 1 gives 0.3 + 4.0 * 0.919 = 3.976.
        std::this_thread::sleep_for(saveTime * (0.3 + 4.0 * ((round * 7919) % 1000) / 1000.0));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waits until the child is really gone before looking at the directory, so no write of its
        // own can still be under way.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died from the signal; an exit of its own would mean that a save had
        // failed.
        ASSERT_TRUE(WIFSIGNALED(status));

        size_t leftovers = 0;
        for (const auto& name : DirectoryEntries()) {
            if (name == "federation_keys.json") continue;
            // A killed writer may leave temporary files behind, but nothing whose name the
            // clean-up would not recognise.
            EXPECT_TRUE(AtomicFile::IsTemporaryNameFor(path_, name)) << name;
            ++leftovers;
        }
        killedMidWrite += static_cast<int>(leftovers);
        // Clears the directory for the next round, so a temporary file is counted in the round
        // that made it.
        ASSERT_EQ(store_.RemoveLeftovers(), leftovers);
        FederationKeysDocument after = Load();
        ASSERT_EQ(after.Shards.size(), static_cast<size_t>(ShardCount)) << "round " << round;
        // Checks every seventh shard as a sample; the total above already shows that none is
        // missing.
        for (int i = 0; i < ShardCount; i += 7) {
            ASSERT_EQ(after.Shards[i].first, "id" + std::to_string(i));
            ASSERT_EQ(after.Shards[i].second.SecretKey, "SECRET" + std::to_string(i));
        }
    }
    // The kills must have landed inside saves, or this test shows nothing.
    EXPECT_GT(killedMidWrite, 0);
    // Puts the count into the framework's report, so a run that hardly ever hit a save can be
    // spotted.
    RecordProperty("KilledMidWrite", killedMidWrite);
}

// A settings change in the server process racing shard adds of a command
// line beside it: neither overwrites the other.
TEST_F(KeyStoreTest, AnInProcessChangeRacingAnotherProcessLosesNothing) {
    Add("base", "Base");
    constexpr int Adds = 150;
    // The child goes on with its own copy of the fixture, so the two processes share the file and
    // its lock but no memory.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < Adds; ++i) {
            Add("cli" + std::to_string(i), "Cli " + std::to_string(i));
        }
        ::_exit(0);
    }
    int changes = 0;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the parent goes on making
    // changes for as long as the adds last.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        ++changes;
        // The callback edits the state read under the lock, and returning true commits it. Had the
        // parent used an older document, its save would wipe out shards the child added in
        // between.
        ASSERT_TRUE(store_.Modify([&](KeyStoreEdit& edit) {
            edit.Appliance().PublicHost = "host-" + std::to_string(changes);
            return true;
        }));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(changes, 1) << "the changes must really have raced";
    auto document = Load();
    EXPECT_EQ(document.Appliance.PublicHost, "host-" + std::to_string(changes));
    // The 150 added shards and "base".
    ASSERT_EQ(document.Shards.size(), static_cast<size_t>(Adds + 1));
    for (int i = 0; i < Adds; ++i) EXPECT_TRUE(document.FindShard("cli" + std::to_string(i))) << i;
}

TEST_F(KeyStoreTest, TheParsedDocumentIsReusedOnlyWhileTheFileIsUnchanged) {
    Add("a", "A");
    KeyStoreSnapshotPtr first = store_.Read();
    // Compares the pointers and not the contents: the same snapshot object must be handed out
    // again.
    EXPECT_EQ(store_.Read(), first) << "unchanged file: no new parse";

    // Edits by hand, in place and by rename, are seen at the next operation.
    std::string text = ReadRaw();
    // Three characters are replaced, the A and both quotes. With the quotes the search hits the
    // shard's name and not some other capital A in the file.
    text.replace(text.find("\"A\""), 3, "\"Edited in place\"");
    WriteRaw(text);
    EXPECT_EQ(keys_.GetShard("a")->ShardName, "Edited in place");
    // 17 is the length of "Edited in place" with its two quotes.
    text.replace(text.find("\"Edited in place\""), 17, "\"Renamed over\"");
    const std::string edit = path_ + ".edit";
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // on disk before the rename.
    std::ofstream(edit, std::ios::binary | std::ios::trunc) << text;
    fs::rename(edit, path_);
    EXPECT_EQ(store_.Read()->FindShard("a")->ShardName, "Renamed over");

    // Our own save is the new version at once, index and all.
    ASSERT_TRUE(keys_.RevokeShard("a"));
    KeyStoreSnapshotPtr saved = store_.Read();
    EXPECT_FALSE(saved->FindShard("a")->Enabled);
    // Reading after our own save must not parse the file again: the save itself supplied the
    // snapshot.
    EXPECT_EQ(store_.Read(), saved);
    Add("b", "B");
    // Positions start at 0, so the second shard is at 1. The lookup is exact, and "B" finds
    // nothing.
    EXPECT_EQ(store_.Read()->PositionOf("b"), 1u);
    EXPECT_EQ(store_.Read()->PositionOf("B"), std::nullopt);

    // Loads are private copies even when the parse is shared.
    FederationKeysDocument copy = Load();
    copy.Shards[0].second.ShardName = "changed in memory only";
    EXPECT_EQ(Load().Shards[0].second.ShardName, "Renamed over");
}

TEST_F(KeyStoreTest, OnlyOurOwnLeftoverTemporariesAreRemoved) {
    Add("a", "A");
    // A leftover has the store's file name, a dot, twelve lower-case hex digits and .tmp. Each
    // name in the next list breaks this in one place and has to survive, as it may belong to
    // someone else.
    const std::vector<std::string> ours = {"federation_keys.json.0123456789ab.tmp",
                                           "federation_keys.json.ffffffffffff.tmp"};
    const std::vector<std::string> others = {
        "federation_keys.json.0123456789AB.tmp",  // not our digits
        "federation_keys.json.0123456789a.tmp",   // one digit short
        "federation_keys.json.tmp",
        "other.json.0123456789ab.tmp",
        "xfederation_keys.json.0123456789ab.tmp",
        "federation_keys.json.0123456789ab.tmp.bak",
    };
    for (const auto& name : ours) std::ofstream(dir_ / name) << "secret";
    for (const auto& name : others) std::ofstream(dir_ / name) << "keep";
    EXPECT_EQ(store_.RemoveLeftovers(), ours.size());
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(Load().Shards.size(), 1u);
}

TEST_F(KeyStoreTest, ConcurrentChangesInOneProcessAreNeverLost) {
    constexpr int Threads = 8;
    constexpr int PerThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, because the loop variable moves on while the
        // threads run. It makes the ids distinct, from "0-0" to "7-9", so 80 shards must be there
        // at the end.
        threads.emplace_back([this, t] {
            for (int i = 0; i < PerThread; ++i) {
                Add(std::to_string(t) + "-" + std::to_string(i), "S");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Load().Shards.size(), static_cast<size_t>(Threads * PerThread));
}

// A change holds the store from its read to its commit: another change of the
// same store, or of a second store on the same file, waits; a change may
// read; a failed change lets go.
TEST_F(KeyStoreTest, AChangeHoldsTheStoreAndLetsGoAfterAFailure) {
    std::atomic<int> done{0};
    // Declared outside the callback because they can be joined only after Modify has returned.
    // Joining them inside would hang, as both are waiting for that very change to finish.
    std::thread sameStore, otherStore;
    // A separate store object on the same path, so a lock kept inside one store would not be
    // enough to make it wait.
    FileKeyStore second(path_);
    ASSERT_TRUE(store_.Modify([&](KeyStoreEdit& edit) {
        // Reads from within a change and sees the committed state, which has no shards yet.
        EXPECT_EQ(store_.Read()->Document().Shards.size(), 0u) << "reads never wait";
        edit.Appliance().PublicHost = "host";
        sameStore = std::thread([&] {
            Add("a", "A");
            ++done;
        });
        otherStore = std::thread([&] {
            FederationKeyManager(second).AddOrRotateShard({"b", "B", std::nullopt});
            ++done;
        });
        // Gives both threads time to reach the lock. On a slow machine they may not get there, but
        // that can only hide a fault and never makes a good store fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(done.load(), 0);
        return true;
    }));
    sameStore.join();
    otherStore.join();
    EXPECT_EQ(done.load(), 2);
    // The held change and the two that waited are all present: each waiter read the file anew once
    // it got the lock.
    EXPECT_EQ(Load().Appliance.PublicHost, "host");
    EXPECT_EQ(Load().Shards.size(), 2u);
    struct stat status {};
    ASSERT_EQ(::stat(KeyStoreLock::LockFileFor(path_).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // An exception from the callback reaches the caller unchanged. The next failure comes earlier,
    // while the file is being parsed, and the lock has to be given up in both cases.
    EXPECT_THROW(store_.Modify([](KeyStoreEdit&) -> bool { throw std::logic_error("change failed"); }),
                 std::logic_error);
    WriteRaw("{");
    EXPECT_THROW(Add("a", "A"), KeyStoreFormatError);
    std::thread probe([&] { store_.RemoveLeftovers(); });
    probe.join();  // would hang if a failure had kept the lock
}

// The command line beside the server: another process holding the lock makes
// every change wait for it, and a change made meanwhile is not lost.
TEST_F(KeyStoreTest, AnotherProcessHoldingTheLockMakesChangesWait) {
    Add("a", "A");
    // The pipe tells the parent when the child is inside its change. Without it the parent might
    // take the lock first, and nothing would be shown.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        FileKeyStore store(path_);
        // The byte is sent from within the callback, when the lock is already held. The child then
        // keeps it for 400 milliseconds before adding its shard.
        store.Modify([&](KeyStoreEdit& edit) {
            (void)!::write(ready[1], "x", 1);
            ::usleep(400'000);
            edit.AddShard("fromChild", ShardCredential{});
            return true;
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child holds the lock. The parent has closed its own writing end, so if the
    // child died early this would return 0 and fail, not wait for ever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto start = std::chrono::steady_clock::now();
    Add("fromParent", "P");
    // The child holds the lock for 400 milliseconds, but the clock starts a little after its
    // signal; the lower bound leaves 100 for that delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto document = Load();
    std::vector<std::string> ids;
    for (const auto& [id, shard] : document.Shards) ids.push_back(id);
    // The order shows more than survival: "fromParent" comes after "fromChild", so the parent
    // worked on the document as the child had left it.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "fromChild", "fromParent"}));
}

}  // namespace
}  // namespace quorvel

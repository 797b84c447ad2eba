/*
 * Drives the shard registry through whole registration frames and checks the verdict, the list of
 * live shards and what the key store holds afterwards. Frames arrive either as a built record with
 * a legacy signature, which covers id and name, or as a text line whose stamped signature covers
 * all of its fields, a time and a nonce. The fixture gives each test its own store file and a
 * clock set by hand, so ages and timeouts are exact. Later tests rebuild the registry over the
 * same file to act out a restart, and the last one races writers against readers.
 */
#include "federation/FederationTestSupport.h"
#include "support/TempDirectory.h"
#include "federation/ShardRegistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AtomicFile.h"
#include "core/Console.h"
#include "core/Text.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "support/RegistrationSteps.h"
#include "federation/FrameSignature.h"
#include "federation/RegistrationFrame.h"

namespace quorvel {
namespace {

using testing::RegisterFrame;

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

using testing::KnownSecret;
using testing::KnownSignature;
using testing::T0;

// T0 in whole unix seconds, and a stamped signature over StampedLine at that
// time with StampedNonce, both computed with Python's hmac module.
constexpr int64_t T0Seconds = 1741944413;
// The text ends with the bar, because the signature is appended right behind it and the bar itself
// is signed.
constexpr const char* StampedLine = "REG|alpha|Alpha Realm|203.0.113.7|2593|2594|12|40|0|1|";
constexpr const char* StampedNonce = "0123456789abcdef0123456789abcdef";
// Upper-case hex, as Stamped writes it. The test below sends it in lower case to show that
// checking ignores the case.
constexpr const char* StampedMac = "3F4CE7965DF153D1A9D5688A54FCF101124CC8871A48C63876980B1F65E2E964";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Turns each pair of hex digits into one byte, so "4142" gives two bytes; an odd last digit is
// dropped. It serves to build a key from the bytes a secret spells, which the registry must not
// take for the secret itself.
std::string DecodeHex(std::string_view hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// Builds the record a parsed frame would carry. The defaults agree with those of FrameText, so a
// frame made either way names the same endpoint and refreshes the same live entry instead of
// trying to move it.
RegisteredShardPtr MakeShard(std::string id, std::string name, std::string address = "203.0.113.7",
                             int32_t loginPort = 2593, int32_t gamePort = 2594, uint8_t load = 12,
                             uint16_t players = 40, uint8_t timeZone = 0, bool federated = true) {
    auto shard = std::make_shared<RegisteredShard>();
    shard->ShardId = std::move(id);
    shard->ShardName = std::move(name);
    shard->PublicIp = ip::make_address(address);
    shard->LoginPort = loginPort;
    shard->GamePort = gamePort;
    shard->LoadPercent = load;
    shard->CurrentPlayers = players;
    shard->TimeZone = timeZone;
    shard->IsFederated = federated;
    return shard;
}

// Gives each test an empty directory, a store file in it and a clock that stands at T0 until the
// test moves it. The order of the members matters: dir_ is read from temp_, and the clock override
// reads clock_, so each is declared after what it uses and destroyed before it.
class ShardRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.FederationKeysFile = (dir_ / "federation_keys.json").string();
    }

    // The store of config_'s file; made again when a test points config_ elsewhere.
    KeyStore& Keys() {
        // Opens the store on first use, and again when the path has changed or keys_ was reset.
        // The former store is destroyed then, so a reference taken from an earlier call must not
        // be used afterwards.
        if (!keys_ || keys_->Location() != config_.FederationKeysFile) {
            keys_ = std::make_unique<FileKeyStore>(config_.FederationKeysFile);
        }
        return *keys_;
    }
    // Made anew for each call, since what it changes lives in the store. A change through one
    // manager is seen by the next, and by the registry at its next frame.
    FederationKeyManager Manager() { return FederationKeyManager(Keys()); }

    // A key store entry with a secret the test knows.
    void Authorize(const std::string& id, const std::string& name, const std::string& secret = KnownSecret,
                   bool enabled = true) {
        // Looks the id up first, so that a second call updates the entry. The lookup goes by exact
        // spelling: "alpha" and "ALPHA" become two entries, which several tests below rely on.
        Keys().Modify([&](KeyStoreEdit& edit) {
            ShardCredential* credential = edit.FindShard(id);
            if (credential == nullptr) credential = &edit.AddShard(id, ShardCredential{});
            credential->ShardName = name;
            credential->SecretKey = secret;
            credential->Enabled = enabled;
            return true;
        });
    }

    // The legacy signature, made with KnownSecret. It fits only an entry authorized with that
    // secret, and it covers nothing but the id and the name.
    std::string Sign(const std::string& id, const std::string& name) {
        return ShardRegistry::ComputeSignature(KnownSecret, id, name);
    }

    // Keeps the order of the list, so comparing the result also checks how the shards are sorted.
    static std::vector<std::string> Ids(const std::vector<RegisteredShardPtr>& shards) {
        std::vector<std::string> ids;
        for (const auto& shard : shards) ids.push_back(shard->ShardId);
        return ids;
    }

    testing::TempDirectory temp_{"quorvel-registry"};
    fs::path dir_ = temp_.Path();
    ProxyConfig config_;
    // Null until the first call of Keys(). Resetting it makes the next call read the file again,
    // as a restart would.
    std::unique_ptr<FileKeyStore> keys_;
    ManualClock clock_{T0};
    // Captures this and reads the member clock at each call, so moving clock_ takes effect at
    // once, also for a registry that already exists.
    UtcClock::Override clockOverride_{[this] { return clock_.Now(); }};
};

TEST_F(ShardRegistryTest, ConstructionCreatesAMissingKeyStoreAndLeavesAnExistingOneAlone) {
    {
        // Must exist before the registry, since the line is printed by the constructor.
        Console::Capture capture;
        ShardRegistry registry(config_, Keys());
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[Registry] Created empty JSON key store at '" +
                                                            config_.FederationKeysFile + "'"});
        // The new file is not blank: it holds no shards, but an appliance id has been given
        // already.
        auto document = Keys().Read()->Document();
        EXPECT_TRUE(document.Shards.empty());
        EXPECT_TRUE(document.Appliance.ApplianceId.has_value());
    }
    {
        // Unreadable content must survive construction: the file is neither replaced nor reported
        // here. The failure shows up when a frame needs the store, as a later test checks.
        std::ofstream(config_.FederationKeysFile, std::ios::trunc) << "not json at all";
        Console::Capture capture;
        ShardRegistry registry(config_, Keys());
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(AtomicFile::Read(config_.FederationKeysFile).value_or(""), "not json at all");
    }
}

TEST_F(ShardRegistryTest, ConstructionFailsWhenTheKeyStoreCannotBeCreated) {
    // The parent directory is missing and is not made along the way, so creating the file fails
    // and the error leaves the constructor.
    config_.FederationKeysFile = (dir_ / "no-such-dir" / "federation_keys.json").string();
    EXPECT_ANY_THROW(ShardRegistry registry(config_, Keys()));
}

TEST_F(ShardRegistryTest, ReservedNamesAreSubstringsIgnoringCase) {
    ShardRegistry registry(config_, Keys());
    // The reserved name must be contained in the shard's name, not the other way round: "SIEGE
    // PERILOUS 2" holds one, while "Siege" and "Atlant" are mere beginnings. A name that is empty
    // or all blanks counts as reserved too.
    struct Case {
        std::string name;
        bool reserved;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"\t", true},
        {"Europa Reborn", true},
        {"my sakura shard", true},
        {"Bajan Isles", true},
        {"New Atlantic Realm", true},
        {"SIEGE PERILOUS 2", true},
        {"lake austin", true},
        {"Atlant", false},
        {"Alpha Realm", false},
        {"Siege", false},
    };
    for (const auto& c : cases) EXPECT_EQ(registry.IsReservedName(c.name), c.reserved) << "'" << c.name << "'";
}

TEST_F(ShardRegistryTest, ReservedNameIsRefusedWithoutTouchingTheLiveMapOrTheKeyStore) {
    // Runs with and without authentication, because the reserved names apply in both modes.
    for (bool requireAuth : {true, false}) {
        SCOPED_TRACE(requireAuth ? "auth on" : "auth off");
        // Each round starts without the heartbeat that the round before has stored.
        fs::remove(config_.FederationKeysFile);
        clock_.Set(T0);
        config_.RequireFederationAuth = requireAuth;
        ShardRegistry registry(config_, Keys());
        Authorize("alpha", "Alpha Realm");
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), KnownSignature).Accepted);
        // Lets a heartbeat recorded by mistake show: it would read ten seconds past T0, while the
        // checks below expect T0 itself.
        clock_.Advance(10);

        for (std::string name : {"Europa Reborn", ""}) {
            Verdict verdict = RegisterFrame(registry, Keys(), MakeShard("alpha", name), KnownSignature);
            EXPECT_FALSE(verdict.Accepted);
            EXPECT_EQ(verdict.Reason,
                      "Charter Violation (Article II): Shard name '" + name + "' uses a reserved official name.");
        }
        auto active = registry.GetActiveShards();
        ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active[0]->ShardName, "Alpha Realm");
        EXPECT_EQ(active[0]->LastHeartbeatUtc(), T0);
        // The store has to agree with the live list: a refused name must not count as a heartbeat
        // there either.
        auto stored = Manager().GetShard("alpha");
        ASSERT_TRUE(stored && stored->LastHeartbeatUtc);
        EXPECT_EQ(*stored->LastHeartbeatUtc, T0);
    }
}

TEST_F(ShardRegistryTest, SignatureMatchesAnIndependentHmac) {
    // Compared with a fixed value instead of one computed by the same code, so a change to the
    // signed text or to the use of the key fails here.
    EXPECT_EQ(ShardRegistry::ComputeSignature(KnownSecret, "alpha", "Alpha Realm"), KnownSignature);
}

// Each row starts with alpha live and sends one frame that may or may not hold up. The reasons
// show the order of the checks: a missing id or signature comes first, then an unknown or revoked
// id, then the name, and the HMAC last. That is why a wrong name sent with alpha's real signature
// is answered with the name mismatch.
TEST_F(ShardRegistryTest, CredentialChecksGiveTheirReasonsAndOnlyTheShardOrItsRevocationRemovesTheLiveEntry) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    // Two entries that must not let a frame in: one that is disabled, and one whose secret is
    // empty. For the second, even an HMAC keyed with the empty string is refused.
    Authorize("gone", "Gone Realm", KnownSecret, /*enabled=*/false);
    Authorize("nokey", "Keyless Realm", "");
    const std::string badHmac = "Unauthorized: Invalid HMAC signature for 'alpha'.";
    const std::string missing = "Unauthorized: Missing ShardId or cryptographic signature.";
    // Right id and right name under another key, so the secret is the one thing wrong with it.
    const std::string otherKey = ShardRegistry::ComputeSignature(std::string(64, 'F'), "alpha", "Alpha Realm");
    // A frame that is not federated is refused with an empty reason, so Accepted and reason are
    // checked separately.
    struct Case {
        std::string label;
        std::string id;
        std::string name;
        std::string signature;
        bool federated;
        bool accepted;
        std::string reason;
        bool alphaStays;  // the live entry of alpha after the frame
    } cases[] = {
        {"upper-case hex", "alpha", "Alpha Realm", KnownSignature, true, true, "", true},
        {"lower-case hex", "alpha", "Alpha Realm", Lower(KnownSignature), true, true, "", true},
        // A legacy signature may be a captured one: it removes nothing.
        {"not federated, signed", "alpha", "Alpha Realm", KnownSignature, false, false, "", true},
        {"not federated, unsigned", "alpha", "Alpha Realm", "", false, false, "", true},
        {"not federated, wrong key", "alpha", "Alpha Realm", otherKey, false, false, "", true},
        {"wrong key", "alpha", "Alpha Realm", otherKey, true, false, badHmac, true},
        {"keyed by the bytes the secret spells", "alpha", "Alpha Realm",
         ShardRegistry::ComputeSignature(DecodeHex(KnownSecret), "alpha", "Alpha Realm"), true, false, badHmac, true},
        {"signature one digit short", "alpha", "Alpha Realm", std::string(KnownSignature).substr(1), true, false,
         badHmac, true},
        {"name differs in case, signed for that name", "alpha", "alpha realm", Sign("alpha", "alpha realm"), true,
         false, "Unauthorized: ShardName 'alpha realm' does not match authorized name 'Alpha Realm'.", true},
        {"wrong name with the captured signature", "alpha", "Alpha Realm II", KnownSignature, true, false,
         "Unauthorized: ShardName 'Alpha Realm II' does not match authorized name 'Alpha Realm'.", true},
        {"id differs in case, signed with alpha's secret", "ALPHA", "Alpha Realm", Sign("ALPHA", "Alpha Realm"), true,
         false, "Unauthorized: ShardId 'ALPHA' is not authorized or has been revoked.", true},
        {"id differs in case, captured signature", "ALPHA", "Alpha Realm", KnownSignature, true, false,
         "Unauthorized: ShardId 'ALPHA' is not authorized or has been revoked.", true},
        {"id differs in case, unsigned", "ALPHA", "Alpha Realm", "", false, false, "", true},
        {"unknown id", "alpha2", "Alpha Realm", Sign("alpha2", "Alpha Realm"), true, false,
         "Unauthorized: ShardId 'alpha2' is not authorized or has been revoked.", true},
        {"blank signature", "alpha", "Alpha Realm", "  ", true, false, missing, true},
        {"empty signature", "alpha", "Alpha Realm", "", true, false, missing, true},
        {"empty id", "", "Alpha Realm", KnownSignature, true, false, missing, true},
        {"revoked with a correct signature", "gone", "Gone Realm", Sign("gone", "Gone Realm"), true, false,
         "Unauthorized: ShardId 'gone' is not authorized or has been revoked.", true},
        {"entry without a secret", "nokey", "Keyless Realm",
         ShardRegistry::ComputeSignature("", "nokey", "Keyless Realm"), true, false,
         "Unauthorized: Invalid HMAC signature for 'nokey'.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts alpha back or refreshes it before each row, so no row depends on what the row
        // before has left. No stamped frame is sent in this test, so the legacy signature keeps
        // working.
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), KnownSignature).Accepted);
        // The direct check has no parameter for the federated flag, so rows that turn on that flag
        // can be judged only through a whole frame.
        if (c.federated) {
            Verdict direct = registry.VerifyFederationCredential(c.id, c.name, c.signature);
            EXPECT_EQ(direct.Accepted, c.accepted);
            EXPECT_EQ(direct.Reason, c.reason);
        }
        // A legacy frame that is accepted names the live entry's address: it could not move it.
        auto shard = MakeShard(c.id, c.name, c.accepted ? "203.0.113.7" : "198.51.100.66");
        // MakeShard sets the flag to true by default; the row decides it here.
        shard->IsFederated = c.federated;
        Verdict verdict = RegisterFrame(registry, Keys(), shard, c.signature);
        EXPECT_EQ(verdict.Accepted, c.accepted);
        EXPECT_EQ(verdict.Reason, c.reason);
        auto active = registry.GetActiveShards();
        EXPECT_EQ(active.size(), c.alphaStays ? 1u : 0u);
        // Refused rows name another address, so an entry moved by a refused frame would be caught
        // here even though the count still fits.
        for (const auto& live : active) EXPECT_EQ(live->PublicIp, ip::make_address("203.0.113.7"));
    }

    // Revoking takes effect at the next frame, whatever it carries.
    for (std::string signature : {std::string(KnownSignature), std::string()}) {
        SCOPED_TRACE(signature.empty() ? "unsigned" : "signed");
        // Undoes the revocation of the round before. In the first round alpha is still enabled,
        // and restoring it succeeds as well.
        ASSERT_TRUE(Manager().RestoreShard("alpha"));
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), KnownSignature).Accepted);
        ASSERT_TRUE(Manager().RevokeShard("alpha"));
        // Unlike the refusals in the table, this one empties the live list, even for the unsigned
        // frame. The store no longer backs the entry, so nothing has to be proven by the sender.
        Verdict verdict = RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), signature);
        EXPECT_FALSE(verdict.Accepted);
        EXPECT_TRUE(registry.GetActiveShards().empty());
    }
    // So does deleting it.
    ASSERT_TRUE(Manager().RestoreShard("alpha"));
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), KnownSignature).Accepted);
    ASSERT_TRUE(Manager().DeleteShard("alpha"));
    // In the table this spelling, unsigned and not federated, left alpha live. Now it removes the
    // entry, because alpha's own credential is gone: what decides is the credential behind the
    // live entry, not the one the frame names.
    EXPECT_FALSE(RegisterFrame(registry, Keys(), MakeShard("ALPHA", "x", "198.51.100.66", 1, 1, 0, 0, 0, false), "")
                     .Accepted);
    EXPECT_TRUE(registry.GetActiveShards().empty());
}

// The request line as the listener hands it over.
Verdict SendLine(ShardRegistry& registry, KeyStore& keys, const std::string& line) {
    // Parses the line and passes on the signed text with the signature, since a stamped signature
    // can only be checked against the exact characters sent. A line that is no frame throws, so
    // that a typing error in a test does not pass for a refusal.
    RegistrationRequest request = ParseRegistrationLine(line);
    if (request.Result != RegistrationRequest::Kind::Frame) throw std::logic_error("not a frame: " + line);
    return RegisterFrame(registry, keys, request.Shard, request.Signature, request.SignedText);
}

// The line up to the signature, with the bar it is appended to. The parameters are the fields that
// tests vary; called without arguments it equals StampedLine.
std::string FrameText(const std::string& address = "203.0.113.7", const std::string& flag = "1",
                      const std::string& load = "12") {
    return "REG|alpha|Alpha Realm|" + address + "|2593|2594|" + load + "|40|0|" + flag + "|";
}

// Signs the text and appends the signature. Tests that need a tampered frame alter the result
// afterwards, so the signature still belongs to the old text.
std::string StampedFrame(const std::string& text, int64_t seconds, const std::string& nonce,
                         const std::string& secret = KnownSecret) {
    return text + FrameSignature::Stamped(secret, text, seconds, nonce);
}

// 32 hex digits padded with zeros, and the terminator fills the 33rd place of the buffer.
// Nonce(10) is 31 zeros and an "a". Different non-negative numbers give different nonces, so tests
// pick a new number for each frame that must count as new.
std::string Nonce(int n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

TEST_F(ShardRegistryTest, StampedSignatureMatchesAnIndependentHmac) {
    // The stamped form is four parts joined by dots: the marker v2, the unix seconds, the nonce
    // and the HMAC.
    EXPECT_EQ(FrameSignature::Stamped(KnownSecret, StampedLine, T0Seconds, StampedNonce),
              std::string("v2.") + std::to_string(T0Seconds) + "." + StampedNonce + "." + StampedMac);
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    const std::string line = std::string(StampedLine) + "v2." + std::to_string(T0Seconds) + "." + StampedNonce + "." +
                             Lower(StampedMac);
    Console::Capture capture;
    EXPECT_TRUE(SendLine(registry, Keys(), line).Accepted);
    EXPECT_TRUE(capture.Lines().empty()) << "no legacy note for the stamped form";
}

// Nonces as the other appliances of a cluster took them; a lost store throws.
class OtherAppliancesNonces final : public SharedNonces {
public:
    // Answers true for the first taker of a nonce and false after that, as insert reports it. The
    // question is logged before the store may fail, so Asked also counts calls that end in the
    // exception.
    bool TakeOnce(const std::string& shardId, std::string_view nonce) override {
        Asked.push_back(std::string(nonce));
        if (Lost) throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error), "lost"));
        return Taken.insert(shardId + "/" + Lower(std::string(nonce))).second;
    }
    // Keys of the form "alpha/<nonce>" with the nonce in lower case. A test inserts one here to
    // act as the appliance that was faster.
    std::set<std::string> Taken;
    // The nonces in the order they were asked for, as they were passed in. Its size shows whether
    // a frame got as far as the shared store.
    std::vector<std::string> Asked;
    bool Lost = false;
};

TEST_F(ShardRegistryTest, AStampedFrameWhoseNonceAnotherApplianceTookIsRefused) {
    clock_.Set(T0);
    ShardRegistry registry(config_, Keys());
    OtherAppliancesNonces others;
    // The registry is handed the address of an object on this test's stack. What it asks for is
    // recorded there and read back below.
    registry.ShareNonces(&others);
    Authorize("alpha", "Alpha Realm");
    // Puts the nonce in place before the frame arrives. This registry has not seen it, so its own
    // cache cannot be the cause of the refusal.
    others.Taken.insert("alpha/" + Nonce(1));
    EXPECT_FALSE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(1))).Accepted)
        << "seen at another appliance";
    EXPECT_TRUE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(2))).Accepted);
    EXPECT_TRUE(others.Taken.contains("alpha/" + Nonce(2))) << "taken for the others too";
    const std::size_t asked = others.Asked.size();
    EXPECT_FALSE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(2))).Accepted);
    EXPECT_EQ(others.Asked.size(), asked) << "this appliance's own cache refuses first, without asking";
    // Correct in form, time and nonce but signed with another secret. Were the nonce taken before
    // the HMAC is checked, such frames could use up nonces the shard still needs.
    std::string forged = StampedFrame(FrameText(), T0Seconds, Nonce(3), std::string(64, 'F'));
    EXPECT_FALSE(SendLine(registry, Keys(), forged).Accepted);
    EXPECT_EQ(others.Asked.size(), asked) << "only genuine frames take a nonce";
    // From here on TakeOnce throws. The exception has to pass through the registry instead of
    // turning into a verdict.
    others.Lost = true;
    EXPECT_THROW(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(4))), KeyStoreIoError)
        << "a nonce nobody can vouch for is no reason to accept";
}

TEST_F(ShardRegistryTest, StampedFramesAreFreshUnreplayedAndCoverTheWholeLine) {
    const std::string badHmac = "Unauthorized: Invalid HMAC signature for 'alpha'.";
    for (bool requireSigned : {false, true}) {
        SCOPED_TRACE(requireSigned ? "signed frames required" : "legacy form allowed until a stamped frame");
        // A stamped frame leaves a mark in the store that bars legacy frames. Without a new file,
        // the second round would start with the mark of the first.
        fs::remove(config_.FederationKeysFile);
        config_.RequireSignedFrames = requireSigned;
        clock_.Set(T0);
        ShardRegistry registry(config_, Keys());
        Authorize("alpha", "Alpha Realm");
        const std::string fresh = StampedFrame(FrameText(), T0Seconds, Nonce(1));
        const std::string signedText = FrameText();
        std::string moved = fresh;
        // Swaps the address inside the finished frame and leaves the signature alone. The replaced
        // length, 11, is that of the old address.
        moved.replace(moved.find("203.0.113.7"), 11, "198.51.100.9");
        std::string heavier = fresh;
        // Changes the load from 12 to 13 in the same way. The legacy signature would not notice,
        // since it covers just id and name.
        heavier.replace(heavier.find("|12|"), 4, "|13|");
        // The order of the rows matters. The first makes alpha live and marks it as sending
        // stamped frames; the replay needs its nonce to be known, and the two legacy rows at the
        // end need the mark. The time rows put the limit at 120 seconds in both directions, with
        // 120 itself still accepted and 121 refused. Rows meant to fail on something else have a
        // nonce of their own, so a replay cannot be the cause.
        struct Case {
            std::string label;
            std::string line;
            bool accepted;
        } cases[] = {
            {"fresh", fresh, true},
            {"the same frame again", fresh, false},
            {"address changed after signing", moved, false},
            {"load changed after signing", heavier, false},
            {"121 s old", StampedFrame(signedText, T0Seconds - 121, Nonce(2)), false},
            {"121 s ahead", StampedFrame(signedText, T0Seconds + 121, Nonce(3)), false},
            {"120 s old", StampedFrame(signedText, T0Seconds - 120, Nonce(4)), true},
            {"120 s ahead", StampedFrame(signedText, T0Seconds + 120, Nonce(5)), true},
            {"another secret", StampedFrame(signedText, T0Seconds, Nonce(6), std::string(64, 'F')), false},
            {"nonce one digit short",
             signedText + "v2." + std::to_string(T0Seconds) + "." + Nonce(7).substr(1) + "." + std::string(64, 'A'),
             false},
            {"seconds not a number", signedText + "v2.12x4." + Nonce(8) + "." + std::string(64, 'A'), false},
            // The shard has sent stamped frames: a legacy one can only be a captured one.
            {"legacy form", signedText + KnownSignature, false},
            {"legacy form in a new frame", FrameText("203.0.113.7", "1", "50") + KnownSignature, false},
        };
        Console::Capture capture;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            Verdict verdict = SendLine(registry, Keys(), c.line);
            EXPECT_EQ(verdict.Accepted, c.accepted);
            // Each refused row gets the same reason, so the answer does not tell whether time,
            // nonce, text or key was wrong.
            EXPECT_EQ(verdict.Reason, c.accepted ? "" : badHmac);
            auto active = registry.GetActiveShards();
            ASSERT_EQ(active.size(), 1u) << "no refusal here proves it came from the shard";
            EXPECT_EQ(active[0]->PublicIp, ip::make_address("203.0.113.7"));
        }
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{}) << "no legacy frame was accepted";

        // Past the window a replay fails on its time, after the cache has let it go.
        clock_.Advance(121);
        EXPECT_FALSE(SendLine(registry, Keys(), fresh).Accepted);
    }
}

TEST_F(ShardRegistryTest, AStampedRefusalRemovesTheLiveEntryOnlyWhenItIsGenuineAndNew) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(1))).Accepted);

    // The flag off, but a replayed or stale frame: anyone could have sent it.
    const std::string leaving = StampedFrame(FrameText("203.0.113.7", "0"), T0Seconds, Nonce(2));
    // 200 seconds old and so outside the window. The signature is genuine, yet the request to
    // leave must not be followed.
    const std::string staleLeaving = StampedFrame(FrameText("203.0.113.7", "0"), T0Seconds - 200, Nonce(3));
    EXPECT_FALSE(SendLine(registry, Keys(), staleLeaving).Accepted);
    EXPECT_EQ(registry.GetActiveShards().size(), 1u);
    // Refused and still effective: a frame with the flag off gets no acceptance, but being genuine
    // and new it takes the entry off the list.
    EXPECT_FALSE(SendLine(registry, Keys(), leaving).Accepted);
    EXPECT_TRUE(registry.GetActiveShards().empty()) << "the shard's own fresh frame asked to leave";
    // Brings the shard back, so that the replay below has something it could remove.
    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(4))).Accepted);
    // Its nonce was used up when the shard left. Without that memory, the old request could remove
    // the shard again as long as its time is in the window.
    EXPECT_FALSE(SendLine(registry, Keys(), leaving).Accepted);
    EXPECT_EQ(registry.GetActiveShards().size(), 1u) << "the same frame replayed";
}

// A frame whose stamped signature covers its address and ports moves the
// live entry; a legacy one, which anyone who saw it can send again from
// anywhere, never does.
TEST_F(ShardRegistryTest, OnlyAStampedFrameOfTheSameIdMovesALiveShard) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    // The ports are passed as one piece, "login|game", since they change together here. The id is
    // a parameter because the last part sends another spelling.
    auto frame = [](const std::string& id, const std::string& address, const std::string& ports,
                    const std::string& load = "12") {
        return "REG|" + id + "|Alpha Realm|" + address + "|" + ports + "|" + load + "|40|0|1|";
    };
    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(frame("alpha", "203.0.113.7", "2593|2594"), T0Seconds, Nonce(1)))
                    .Accepted);
    // Holding the record itself lets the checks below tell an entry refreshed in place, where the
    // pointer stays equal, from one that was replaced.
    const RegisteredShardPtr first = registry.GetActiveShards().at(0);

    const std::string moved = frame("alpha", "198.51.100.9", "4000|4001");
    // The stamped frame above has barred legacy ones for alpha. Without lifting that, the refusal
    // below would come from the bar and say nothing about moving.
    ASSERT_TRUE(Manager().AllowLegacyFrames("alpha"));
    EXPECT_EQ(SendLine(registry, Keys(), moved + KnownSignature).Reason,
              "Unauthorized: Invalid HMAC signature for 'alpha'.");
    EXPECT_EQ(registry.GetActiveShards().at(0), first) << "even an allowed legacy frame keeps the entry where it is";
    EXPECT_EQ(first->PublicIp, ip::make_address("203.0.113.7"));

    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(frame("alpha", "203.0.113.7", "2593|2594", "50"), T0Seconds,
                                                Nonce(2))).Accepted);
    EXPECT_EQ(registry.GetActiveShards().at(0), first) << "the same endpoints: refreshed in place";
    // Read through the pointer taken before the frame, so the new load went into the record that
    // is already in use.
    EXPECT_EQ(first->LoadPercent.load(), 50);

    // Moving puts a new record into the map instead of changing the old one. Code still holding
    // the old record therefore sees an address and ports that belong together.
    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(moved, T0Seconds, Nonce(3))).Accepted);
    const RegisteredShardPtr now = registry.GetActiveShards().at(0);
    EXPECT_EQ(now->PublicIp, ip::make_address("198.51.100.9"));
    EXPECT_EQ(now->LoginPort, 4000);
    EXPECT_EQ(now->GamePort, 4001);
    EXPECT_EQ(now->LoadPercent.load(), 12);
    EXPECT_EQ(first->PublicIp, ip::make_address("203.0.113.7")) << "a list held from before keeps its record as it was";
    EXPECT_EQ(registry.GetActiveShards().size(), 1u);

    // An id that shares the live entry only by letter case signs for itself, not for it.
    const std::string otherSecret(64, 'B');
    // A second store entry with its own secret. It shares the live entry of "alpha", because the
    // live map ignores letter case while the store does not.
    Authorize("ALPHA", "Alpha Realm", otherSecret);
    // Accepted, as it is genuine for its own id, but it may not redirect an entry that belongs to
    // another credential.
    ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(frame("ALPHA", "192.0.2.66", "6666|6667"), T0Seconds, Nonce(4),
                                                otherSecret)).Accepted);
    EXPECT_EQ(registry.GetActiveShards().at(0)->PublicIp, ip::make_address("198.51.100.9"));
}

TEST_F(ShardRegistryTest, OnceAShardSentAStampedFrameItsLegacyFramesAreRefusedUntilAnOperatorAllowsThem) {
    const std::string badHmac = "Unauthorized: Invalid HMAC signature for 'alpha'.";
    const std::string legacy = FrameText() + KnownSignature;
    {
        ShardRegistry registry(config_, Keys());
        Authorize("alpha", "Alpha Realm");
        // This has to come before the stamped frame, which ends the acceptance of legacy ones for
        // this shard.
        ASSERT_TRUE(SendLine(registry, Keys(), legacy).Accepted) << "legacy frames pass while the shard sent no other";
        ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(1))).Accepted);
        EXPECT_EQ(SendLine(registry, Keys(), legacy).Reason, badHmac);
        EXPECT_EQ(registry.GetActiveShards().size(), 1u) << "a captured frame evicts nothing";
    }
    // Both steps rewrite the entry. The mark must outlast them, or a revoke and restore would
    // quietly let legacy frames in again.
    ASSERT_TRUE(Manager().RevokeShard("alpha"));
    ASSERT_TRUE(Manager().RestoreShard("alpha"));
    ASSERT_TRUE(Manager().GetShard("alpha")->StampedFramesOnly) << "kept in the store by every change";

    keys_.reset();  // as after a restart: the store read afresh
    ShardRegistry restarted(config_, Keys());
    EXPECT_EQ(SendLine(restarted, Keys(), legacy).Reason, badHmac);
    ASSERT_TRUE(Manager().AllowLegacyFrames("alpha"));
    EXPECT_TRUE(SendLine(restarted, Keys(), legacy).Accepted) << "a shard rolled back to an old bridge";
    // An id without an entry gives false, and nothing is created for it.
    EXPECT_FALSE(Manager().AllowLegacyFrames("nobody"));
}

TEST_F(ShardRegistryTest, ALegacyFrameNeitherMovesNorRemovesALiveEntryAndMakesOneOnlyWhenNoneIsLive) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    const std::string badHmac = "Unauthorized: Invalid HMAC signature for 'alpha'.";
    ASSERT_TRUE(SendLine(registry, Keys(), FrameText() + KnownSignature).Accepted);
    // The loop below compares this pointer with the list, so an entry replaced by an equal one
    // would fail as well.
    const RegisteredShardPtr real = registry.GetActiveShards().at(0);

    // What anyone who captured that frame can send.
    struct Case {
        std::string label;
        std::string line;
        std::string reason;
    } captured[] = {
        {"not federated", FrameText("203.0.113.7", "0") + KnownSignature, ""},
        {"another address", FrameText("198.51.100.9") + KnownSignature, badHmac},
        {"another login port", "REG|alpha|Alpha Realm|203.0.113.7|4000|2594|12|40|0|1|" + std::string(KnownSignature),
         badHmac},
        {"another game port", "REG|alpha|Alpha Realm|203.0.113.7|2593|4001|12|40|0|1|" + std::string(KnownSignature),
         badHmac},
        {"an IPv4-mapped form of another address", FrameText("::ffff:198.51.100.9") + KnownSignature, badHmac},
    };
    for (const auto& c : captured) {
        SCOPED_TRACE(c.label);
        const Verdict verdict = SendLine(registry, Keys(), c.line);
        EXPECT_FALSE(verdict.Accepted);
        EXPECT_EQ(verdict.Reason, c.reason);
        EXPECT_EQ(registry.GetActiveShards(), std::vector<RegisteredShardPtr>{real});
    }
    EXPECT_EQ(real->PublicIp, ip::make_address("203.0.113.7"));

    clock_.Advance(30);
    // The same endpoint with a new load: this much a legacy frame may still change, and the age of
    // the entry starts again.
    ASSERT_TRUE(SendLine(registry, Keys(), FrameText("203.0.113.7", "1", "50") + KnownSignature).Accepted)
        << "the shard's own heartbeat refreshes its entry";
    EXPECT_EQ(real->LoadPercent.load(), 50);
    EXPECT_EQ(real->LastHeartbeatUtc(), T0.AddSeconds(30));

    // Once no entry is live, a legacy frame makes one where it says, even before a login prunes.
    clock_.Advance(config_.HeartbeatTimeoutSeconds + 1);
    Console::Capture capture;
    ASSERT_TRUE(SendLine(registry, Keys(), FrameText("198.51.100.9") + KnownSignature).Accepted);
    EXPECT_EQ(registry.GetActiveShards().at(0)->PublicIp, ip::make_address("198.51.100.9"));
    const std::vector<std::string> lines = capture.Lines();
    // Counts the one line instead of comparing the whole output, which may hold other lines. One,
    // although both the frame and the listing after it had the chance to prune.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Registry] Pruned stale shard: Alpha Realm (alpha)"), 1);
}

TEST_F(ShardRegistryTest, APinnedHeartbeatAddressAndThePublicRuleHoldForEveryFrame) {
    const std::string pinnedElsewhere =
        "Unauthorized: Address '203.0.113.7' is not the heartbeat address pinned for 'alpha'.";
    const std::string notPublic = "Unauthorized: Address '10.8.0.2' is not public: loopback, link-local, private and "
                                  "the appliance's own addresses are refused.";
    // The two rows for the wrong address must give the same reason in both rounds: a pin is
    // enforced whether or not the public rule is on.
    for (bool publicOnly : {false, true}) {
        SCOPED_TRACE(publicOnly ? "public addresses only" : "any address");
        fs::remove(config_.FederationKeysFile);
        config_.PublicShardAddressesOnly = publicOnly;
        ShardRegistry registry(config_, Keys());
        Authorize("alpha", "Alpha Realm");
        Authorize("beta", "Beta Realm");
        // A pin on a private address. It also exempts that address from the public rule, as the
        // third row shows when the rule is on.
        ASSERT_TRUE(Manager().SetHeartbeatAddress("alpha", "10.8.0.2"));
        const std::string beta = "REG|beta|Beta Realm|10.8.0.3|2593|2594|12|40|0|1|";
        struct Case {
            std::string label;
            std::string line;
            std::string reason;  // empty: accepted
        } cases[] = {
            {"legacy, another address", FrameText() + KnownSignature, pinnedElsewhere},
            {"stamped, another address", StampedFrame(FrameText(), T0Seconds, Nonce(1)), pinnedElsewhere},
            {"stamped, the pinned address, private", StampedFrame(FrameText("10.8.0.2"), T0Seconds, Nonce(2)), ""},
            {"unpinned, private", beta + Sign("beta", "Beta Realm"),
             publicOnly ? "Unauthorized: Address '10.8.0.3' is not public: loopback, link-local, private and the "
                          "appliance's own addresses are refused."
                        : ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const Verdict verdict = SendLine(registry, Keys(), c.line);
            EXPECT_EQ(verdict.Accepted, c.reason.empty());
            EXPECT_EQ(verdict.Reason, c.reason);
        }
        // Alpha comes first because the list is sorted by name. Beta has no pin, so its private
        // address passes only while the public rule is off.
        std::vector<std::string> expected{"alpha"};
        if (!publicOnly) expected.push_back("beta");
        EXPECT_EQ(Ids(registry.GetActiveShards()), expected);
        EXPECT_EQ(registry.GetActiveShards().at(0)->PublicIp, ip::make_address("10.8.0.2"));

        // Without a pin the public rule decides alone.
        ASSERT_TRUE(Manager().SetHeartbeatAddress("alpha", ""));
        const Verdict unpinned = SendLine(registry, Keys(), StampedFrame(FrameText("10.8.0.2"), T0Seconds, Nonce(3)));
        EXPECT_EQ(unpinned.Reason, publicOnly ? notPublic : "");
    }
}

TEST_F(ShardRegistryTest, WithoutAuthenticationTheAddressRulesStillHold) {
    config_.RequireFederationAuth = false;
    config_.PublicShardAddressesOnly = true;
    ShardRegistry registry(config_, Keys());
    // The signature field is empty and still the refusal names the address, so this check does not
    // hang on authentication.
    EXPECT_EQ(SendLine(registry, Keys(), "REG|x|X Realm|127.0.0.1|2593|2594|12|40|0|1|").Reason,
              "Unauthorized: Address '127.0.0.1' is not public: loopback, link-local, private and the appliance's "
              "own addresses are refused.");
    EXPECT_TRUE(registry.GetActiveShards().empty());
    EXPECT_TRUE(SendLine(registry, Keys(), "REG|x|X Realm|203.0.113.7|2593|2594|12|40|0|1|").Accepted);
}

TEST_F(ShardRegistryTest, WithoutAuthenticationNoFrameMovesALiveShard) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    // Any text will do as a signature while authentication is off. This frame makes the entry that
    // the next one tries to move.
    ASSERT_TRUE(SendLine(registry, Keys(), "REG|alpha|Alpha Realm|203.0.113.7|2593|2594|12|40|0|1|x").Accepted);
    const std::string claimsStamped = "REG|alpha|Alpha Realm|198.51.100.9|4000|4001|12|40|0|1|";
    // Has the shape of a stamped signature, but its HMAC is mere filler. The frame is accepted
    // because nothing is checked, and for the same reason it may not move the entry.
    ASSERT_TRUE(SendLine(registry, Keys(), claimsStamped + "v2." + std::to_string(T0Seconds) + "." + Nonce(1) + "." +
                                       std::string(64, 'A')).Accepted);
    EXPECT_EQ(registry.GetActiveShards().at(0)->PublicIp, ip::make_address("203.0.113.7"))
        << "nothing was verified, so nothing is proven";
}

TEST(ReplayCacheTest, RemembersPerShardUntilTheWindowHasPassedAndRefusesWhenFull) {
    using Outcome = ReplayCache::Outcome;
    // Remember takes the shard id, the nonce, the time stamped in the frame and the current time.
    // The first four calls walk one nonce up to the last second it is remembered; one second later
    // the same call counts it as new.
    ReplayCache cache;
    const int64_t now = 1'000'000;
    EXPECT_EQ(cache.Remember("alpha", "00ff", now, now), Outcome::Remembered);
    EXPECT_EQ(cache.Remember("alpha", "00FF", now, now + 5), Outcome::Replayed) << "hex digits ignore letter case";
    EXPECT_EQ(cache.Remember("beta", "00ff", now, now), Outcome::Remembered) << "per shard";
    EXPECT_EQ(cache.Remember("alpha", "00ff", now, now + ReplayCache::WindowSeconds), Outcome::Replayed);
    EXPECT_EQ(cache.Remember("alpha", "00ff", now, now + ReplayCache::WindowSeconds + 1), Outcome::Remembered)
        << "the frame's own time check refuses it from here on";

    // Starts at 1, so it stores one nonce less than the maximum. Nonce(0) below takes the last
    // place and must still fit.
    for (size_t i = 1; i < ReplayCache::MaxNoncesPerShard; ++i) {
        ASSERT_EQ(cache.Remember("gamma", Nonce(static_cast<int>(i)), now, now), Outcome::Remembered);
    }
    EXPECT_EQ(cache.Remember("gamma", Nonce(0), now, now), Outcome::Remembered);
    // The replay check comes before the check for room. In the other order, a replayed frame would
    // be reported as Full.
    EXPECT_EQ(cache.Remember("gamma", Nonce(1), now, now), Outcome::Replayed) << "a replay is a replay when full too";
    EXPECT_EQ(cache.Remember("gamma", Nonce(99999), now, now), Outcome::Full) << "refuses instead of forgetting";
    // The nonce turned away as Full fits now, since the time to remember the ones before it has
    // passed.
    EXPECT_EQ(cache.Remember("gamma", Nonce(99999), now, now + ReplayCache::WindowSeconds + 1), Outcome::Remembered);
    // An upper bound, not an exact count: it leaves room for the few entries of alpha and beta
    // beside one full shard.
    EXPECT_LE(cache.Size(), 3u + ReplayCache::MaxNoncesPerShard);
}

TEST(ReplayCacheTest, ABridgeHeartbeatingEverySecondAndRetryingEachOnceFitsWithItsClockAhead) {
    ReplayCache cache;
    const int64_t start = 1'000'000;
    // Two freshly stamped frames a second, from a clock as far ahead as the window allows.
    for (int64_t second = 0; second < 20 * ReplayCache::WindowSeconds; ++second) {
        const int64_t now = start + second;
        for (int n = 0; n < 2; ++n) {
            // 2 * second + n gives each frame a number of its own: 0 and 1 in the first second, 2
            // and 3 in the next.
            ASSERT_EQ(cache.Remember("alpha", Nonce(static_cast<int>(2 * second + n)),
                                     now + ReplayCache::WindowSeconds, now),
                      ReplayCache::Outcome::Remembered)
                << "at second " << second;
        }
    }
}

TEST_F(ShardRegistryTest, StampedFramesBeyondTheReplayCacheAreRefusedWithTheirOwnReason) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    // Fills alpha's share of the cache through the registry itself, with the clock standing still
    // so that nothing expires meanwhile.
    for (size_t i = 0; i < ReplayCache::MaxNoncesPerShard; ++i) {
        ASSERT_TRUE(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(static_cast<int>(i)))).Accepted);
    }
    const Verdict verdict = SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(100000)));
    EXPECT_FALSE(verdict.Accepted);
    // A genuine frame that finds no room gets a reason of its own, so an operator can tell it from
    // a wrong key.
    EXPECT_EQ(verdict.Reason, "Too many stamped frames for 'alpha' within the window.");
    EXPECT_EQ(registry.GetActiveShards().size(), 1u) << "the shard's own frame, one too many, does not evict it";
    EXPECT_EQ(SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds, Nonce(1))).Reason,
              "Unauthorized: Invalid HMAC signature for 'alpha'.")
        << "a replay keeps its reason";

    clock_.Advance(ReplayCache::WindowSeconds + 1);
    // The frame is signed anew with the advanced time, since the old stamp would now be outside
    // the window.
    EXPECT_TRUE(
        SendLine(registry, Keys(), StampedFrame(FrameText(), T0Seconds + ReplayCache::WindowSeconds + 1, Nonce(100000)))
            .Accepted)
        << "room again once the window has passed";
}

TEST_F(ShardRegistryTest, IdsDifferingOnlyInCaseAreReportedOncePerPairAtStart) {
    // New ids like these are refused now; a store from an older version may hold them.
    Authorize("alpha", "Alpha Realm");
    // Has no partner that differs in case, so it must not appear in the output.
    Authorize("beta", "Beta Realm");
    Authorize("ALPHA", "Other Realm");
    Authorize("shard", "Shard Realm");
    Authorize("\xC5\xBFhard", "Long S Realm");  // U+017F
    Authorize("Alpha", "Third Realm");
    Console::Capture capture;
    // The warnings come from the constructor, so the entries have to be in the store and the
    // capture running before it.
    ShardRegistry registry(config_, Keys());
    auto line = [](const std::string& a, const std::string& b) {
        return "[Registry] Warning: shard ids '" + a + "' and '" + b +
               "' differ only in letter case; their heartbeats share one live entry. Delete one of them.";
    };
    // Three spellings of one id give three pairs, each reported once and with the earlier entry
    // first. The last pair shows that letter case is judged beyond ASCII.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{line("alpha", "ALPHA"), line("alpha", "Alpha"),
                                                         line("ALPHA", "Alpha"), line("shard", "\xC5\xBFhard")}));
}

TEST_F(ShardRegistryTest, WithAuthOffAnySignatureIsAcceptedAndEvenARevokedEntryGetsItsHeartbeat) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    Authorize("gone", "Gone Realm", KnownSecret, /*enabled=*/false);
    clock_.Advance(5);
    // Neither the name nor the flag would pass with authentication on, and the entry is disabled.
    // The load and player numbers are unlike the defaults, so they can be recognized in the store.
    auto shard = MakeShard("gone", "Some Other Name", "198.51.100.1", 1, 2, 77, 300, 9, /*federated=*/false);
    Verdict verdict = RegisterFrame(registry, Keys(), shard, "");
    EXPECT_TRUE(verdict.Accepted);
    EXPECT_EQ(verdict.Reason, "");
    auto stored = Manager().GetShard("gone");
    ASSERT_TRUE(stored && stored->LastHeartbeatUtc);
    EXPECT_EQ(*stored->LastHeartbeatUtc, T0.AddSeconds(5));
    EXPECT_EQ(stored->LastLoadPercent, 77);
    EXPECT_EQ(stored->CurrentPlayers, 300);
    // Recording a heartbeat must not enable the entry again. Otherwise, turning authentication
    // back on would let a revoked shard in.
    EXPECT_FALSE(stored->Enabled);

    // A shard without a key store entry is accepted and the file is not rewritten.
    auto before = AtomicFile::Read(config_.FederationKeysFile);
    EXPECT_TRUE(RegisterFrame(registry, Keys(), MakeShard("stranger", "Stranger Realm"), "whatever").Accepted);
    // Comparing the whole text shows that no entry was added for the unknown id either.
    EXPECT_EQ(AtomicFile::Read(config_.FederationKeysFile), before);
    // The order follows the names, "Some Other Name" before "Stranger Realm".
    EXPECT_EQ(Ids(registry.GetActiveShards()), (std::vector<std::string>{"gone", "stranger"}));
}

TEST_F(ShardRegistryTest, ASecondFrameRefreshesOnlyLoadTimeZoneAndHeartbeat) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm", "203.0.113.7", 2593, 2594, 12, 40, 0),
                                             "")
                    .Accepted);
    // Taken before the second frame, to see whether that frame changes the record already handed
    // out or puts another in its place.
    auto heldList = registry.GetActiveShards();
    ASSERT_EQ(heldList.size(), 1u);

    clock_.Advance(30);
    // Each field differs from the first frame, the id in letter case only, so a value carried over
    // by mistake cannot go unnoticed.
    auto second = MakeShard("ALPHA", "Renamed Realm", "2001:db8::1", 7000, 7001, 99, 500, 5, /*federated=*/false);
    ASSERT_TRUE(RegisterFrame(registry, Keys(), second, "").Accepted);

    auto active = registry.GetActiveShards();
    ASSERT_EQ(active.size(), 1u);
    const RegisteredShard& entry = *active[0];
    EXPECT_EQ(active[0], heldList[0]) << "the list holds the live record";
    EXPECT_EQ(entry.ShardId, "alpha");
    EXPECT_EQ(entry.ShardName, "Alpha Realm");
    EXPECT_EQ(entry.PublicIp, ip::make_address("203.0.113.7"));
    EXPECT_EQ(entry.LoginPort, 2593);
    EXPECT_EQ(entry.GamePort, 2594);
    // Stays at 40 although the second frame says 500: in the live record the player count belongs
    // to the fields fixed at registration.
    EXPECT_EQ(entry.CurrentPlayers, 40);
    EXPECT_TRUE(entry.IsFederated);
    EXPECT_EQ(entry.LoadPercent.load(), 99);
    EXPECT_EQ(entry.TimeZone.load(), 5);
    EXPECT_EQ(entry.LastHeartbeatUtc(), T0.AddSeconds(30));
    EXPECT_EQ(heldList[0]->LoadPercent.load(), 99);
}

// A restart as the appliance makes one: the store read afresh by a new
// registry, before any frame arrives.
class RestartTest : public ShardRegistryTest {
protected:
    // Drops the open store, so that the new registry works from what the file holds, then restores
    // the live entries and compares their number with the expected one. The registry is returned
    // to let a test go on sending frames to it.
    std::unique_ptr<ShardRegistry> Restart(std::size_t expectRestored) {
        keys_.reset();
        auto registry = std::make_unique<ShardRegistry>(config_, Keys());
        EXPECT_EQ(registry->RestoreLiveShards(), expectRestored);
        return registry;
    }
    // Signs the record's own id and name in the legacy form. The entry must have been authorized
    // with KnownSecret, and such a frame can refresh a live entry but not move it.
    Verdict Register(ShardRegistry& registry, const RegisteredShardPtr& shard) {
        return RegisterFrame(registry, Keys(), shard, Sign(shard->ShardId, shard->ShardName));
    }
};

TEST_F(RestartTest, ShardsStillFreshAreLiveAgainAsTheirLastHeartbeatLeftThemUntilTheyWouldHaveBeenPruned) {
    for (const char* id : {"alpha", "beta", "gamma", "delta", "omega"}) {
        std::string name = id;
        // Makes "alpha" into "Alpha Realm". Below, the same names are built again for the frames,
        // and both have to match exactly.
        name[0] = static_cast<char>(std::toupper(name[0]));
        Authorize(id, name + " Realm");
    }
    {
        ShardRegistry registry(config_, Keys());
        // Omega is heard at T0 and the other four at T0 plus 10 seconds. This gap alone decides
        // later that omega is too old.
        ASSERT_TRUE(Register(registry, MakeShard("omega", "Omega Realm")).Accepted);
        clock_.Advance(10);
        ASSERT_TRUE(Register(registry, MakeShard("alpha", "Alpha Realm", "2001:db8::7", 7000, 7001, 12, 40, 3)).Accepted);
        // A legacy frame cannot move a live shard; at its address, its load and time zone count.
        EXPECT_FALSE(Register(registry, MakeShard("alpha", "Alpha Realm", "198.51.100.9", 1, 2, 55, 99, 9)).Accepted);
        // Load 55 and time zone 9 replace the first values. The 99 players do not reach the live
        // entry, so 40 is expected after the restart.
        ASSERT_TRUE(Register(registry, MakeShard("alpha", "Alpha Realm", "2001:db8::7", 7000, 7001, 55, 99, 9)).Accepted);
        for (const char* id : {"beta", "gamma", "delta"}) {
            std::string name = id;
            name[0] = static_cast<char>(std::toupper(name[0]));
            ASSERT_TRUE(Register(registry, MakeShard(id, name + " Realm")).Accepted);
        }
    }
    // Between the runs: beta revoked, gamma renamed, delta's name now reserved.
    ASSERT_TRUE(Manager().RevokeShard("beta"));
    // Gives the existing entry a new name. The live entry saved for gamma still bears the old one
    // and so no longer matches.
    ASSERT_TRUE(Manager().AddOrRotateShard({.ShardId = "gamma", .ShardName = "Gamma Prime", .Metadata = {}}).Added);
    // "Delta Realm" contains the new reserved name, so the saved entry would be refused as a frame
    // and must not come back either.
    config_.ReservedShardNames.Add("Delta");
    // Omega's heartbeat is now a tick older than the timeout; alpha's is 140 s old.
    clock_.Set(UtcTime{T0.AddSeconds(config_.HeartbeatTimeoutSeconds).Ticks + 1});

    Console::Capture capture;
    // One of five: omega is too old, beta revoked, gamma renamed, and delta has a reserved name.
    std::unique_ptr<ShardRegistry> restarted = Restart(1);
    // The age is measured from the last heartbeat at T0 plus 10 seconds. With a timeout of 150
    // seconds that makes 140, and the extra tick is dropped.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                   "[Registry] Live again from its last heartbeat 140s ago: Alpha Realm (2001:db8::7:7001)"});
    const std::vector<RegisteredShardPtr> active = restarted->GetActiveShards();
    ASSERT_EQ(Ids(active), std::vector<std::string>{"alpha"});
    const RegisteredShard& alpha = *active[0];
    EXPECT_EQ(alpha.ShardName, "Alpha Realm");
    EXPECT_EQ(alpha.PublicIp, ip::make_address("2001:db8::7"));
    EXPECT_EQ(alpha.LoginPort, 7000);
    EXPECT_EQ(alpha.GamePort, 7001);
    EXPECT_EQ(alpha.LoadPercent.load(), 55);
    EXPECT_EQ(alpha.TimeZone.load(), 9);
    EXPECT_EQ(alpha.CurrentPlayers, 40);
    EXPECT_TRUE(alpha.IsFederated);
    // The restored entry keeps the old time instead of the time of the restart. Otherwise each
    // restart would extend the life of a shard that has gone silent.
    EXPECT_EQ(alpha.LastHeartbeatUtc(), T0.AddSeconds(10));

    // A frame now refreshes the restored entry as it would the one from before.
    clock_.Advance(5);
    EXPECT_FALSE(Register(*restarted, MakeShard("alpha", "Alpha Realm", "198.51.100.9", 1, 2, 60, 99, 4)).Accepted);
    ASSERT_TRUE(Register(*restarted, MakeShard("alpha", "Alpha Realm", "2001:db8::7", 7000, 7001, 60, 99, 4)).Accepted);
    // The same record as before the frame: a restored entry is refreshed in place, like one made
    // by a frame.
    EXPECT_EQ(restarted->GetActiveShards().at(0), active[0]);
    EXPECT_EQ(alpha.LoadPercent.load(), 60);
    EXPECT_EQ(alpha.PublicIp, ip::make_address("2001:db8::7"));

    // Restarted again once that frame is older than the timeout: nothing comes back.
    clock_.Advance(config_.HeartbeatTimeoutSeconds + 1);
    // The last heartbeat is now one second past the timeout, so the saved entry is ignored.
    Restart(0);
}

TEST_F(RestartTest, ALiveShardTakesItsLoginBudgetFromTheKeyStoreWithEachFrameAndAfterARestart) {
    for (const char* id : {"alpha", "beta"}) {
        Authorize(id, id);
        // Sets the emulator but no own limit, so the budget depends on the address each shard
        // registers: public for alpha, private for beta.
        ASSERT_TRUE(Manager().SetShardEmulator(id, "ModernUO"));
    }
    ShardRegistry registry(config_, Keys());
    ASSERT_TRUE(Register(registry, MakeShard("alpha", "alpha", "203.0.113.7")).Accepted);
    ASSERT_TRUE(Register(registry, MakeShard("beta", "beta", "10.0.0.1")).Accepted);
    // Keeps the records, so that the checks below see whether a new budget reaches the one a login
    // may already hold.
    const std::vector<RegisteredShardPtr> held = registry.GetActiveShards();
    ASSERT_EQ(Ids(held), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(held[0]->Pace.Budget(), (ShardLoginBudget{ShardLoginBudget::Rule::ModernUoLimiter, 9}));
    EXPECT_EQ(held[1]->Pace.Budget(), ShardLoginBudget{}) << "ModernUO lets a private address through";

    ASSERT_TRUE(Manager().SetShardLoginBudget("alpha", 3));
    EXPECT_EQ(held[0]->Pace.Budget().Kind, ShardLoginBudget::Rule::ModernUoLimiter) << "until the shard's next frame";
    clock_.Advance(5);
    // The frame that carries the change over. Changing the store alone does not touch the live
    // record, as the check before has shown.
    ASSERT_TRUE(Register(registry, MakeShard("alpha", "alpha", "203.0.113.7")).Accepted);
    EXPECT_EQ(held[0]->Pace.Budget(), ShardLoginBudget::PerMinute(3)) << "the live record itself, as logins hold it";

    const std::unique_ptr<ShardRegistry> restarted = Restart(2);
    // Derived again from the store at the restart, without waiting for a frame. Alpha keeps its
    // own limit of three, and beta stays without one.
    EXPECT_EQ(restarted->GetActiveShards().at(0)->Pace.Budget(), ShardLoginBudget::PerMinute(3));
    EXPECT_EQ(restarted->GetActiveShards().at(1)->Pace.Budget(), ShardLoginBudget{});
}

TEST_F(RestartTest, WithoutAuthenticationRevokedAndUnfederatedEntriesComeBackAndIdsDifferingInCaseAsOne) {
    config_.RequireFederationAuth = false;
    // Disabled in the store. With authentication off this does not keep it from registering, nor
    // from being restored.
    Authorize("beta", "Beta Realm", KnownSecret, /*enabled=*/false);
    Authorize("ALPHA", "Alpha Realm");
    Authorize("alpha", "Alpha Realm");
    {
        ShardRegistry registry(config_, Keys());
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("beta", "Unfederated", "192.0.2.1", 1, 2, 3, 4, 5, false),
                                  "")
                        .Accepted);
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("ALPHA", "Alpha Realm", "192.0.2.2"), "").Accepted);
        clock_.Advance(10);
        // Refreshes the one live entry of both spellings, which keeps its address.
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm", "192.0.2.3", 2593, 2594, 70), "")
                        .Accepted);
    }
    // Three store entries but two live ones, because "ALPHA" and "alpha" come back as one.
    std::unique_ptr<ShardRegistry> restarted = Restart(2);
    const std::vector<RegisteredShardPtr> active = restarted->GetActiveShards();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0]->ShardName, "Alpha Realm");
    // The address of the first frame. The second frame named another one but only refreshed the
    // entry, and what was saved under its spelling is the entry as it stood, not the frame's
    // address.
    EXPECT_EQ(active[0]->PublicIp, ip::make_address("192.0.2.2"));
    EXPECT_EQ(active[0]->LoadPercent.load(), 70);
    EXPECT_EQ(active[0]->LastHeartbeatUtc(), T0.AddSeconds(10)) << "the spelling heard from last";
    EXPECT_EQ(active[1]->ShardId, "beta");
    EXPECT_EQ(active[1]->ShardName, "Unfederated");
    EXPECT_FALSE(active[1]->IsFederated);
}

TEST_F(RestartTest, AnEntryWithoutALiveEntryOrWithAnAddressThatDoesNotParseStaysAway) {
    Authorize("alpha", "Alpha Realm");
    Authorize("beta", "Beta Realm");
    // As an older build records a heartbeat, and as a hand edit may leave one.
    FederationKeyManager(Keys()).RecordHeartbeats(
        {{.ShardId = "alpha", .Heartbeat = T0, .LoadPercent = 1, .CurrentPlayers = 2},
         {.ShardId = "beta", .Heartbeat = T0, .LoadPercent = 1, .CurrentPlayers = 2,
          .Live = LiveShardEntry{.ShardName = "Beta Realm", .PublicIp = "not an address", .IsFederated = true}}});
    // Both heartbeats are at T0 and the clock has not moved, so age is not the cause. Alpha has no
    // saved live entry, and beta's address cannot be parsed. Neither stops the restart with an
    // error.
    Restart(0);
}

TEST_F(RestartTest, AnEntryWhoseAddressTheRulesNowRefuseStaysAway) {
    Authorize("alpha", "Alpha Realm");
    Authorize("beta", "Beta Realm");
    {
        ShardRegistry registry(config_, Keys());
        ASSERT_TRUE(Register(registry, MakeShard("alpha", "Alpha Realm", "10.8.0.2")).Accepted);
        ASSERT_TRUE(Register(registry, MakeShard("beta", "Beta Realm", "203.0.113.9")).Accepted);
    }
    // Pins beta to an address other than the one it registered. The saved entry is held to the pin
    // in force at the restart, not to the rules it was accepted under.
    ASSERT_TRUE(Manager().SetHeartbeatAddress("beta", "203.0.113.10"));
    // Alpha comes back on its private address, as the public rule is still off. The next restart
    // has the rule on and drops it too.
    Restart(1);
    config_.PublicShardAddressesOnly = true;
    Restart(0);
}

TEST_F(ShardRegistryTest, AnEntryExactlyAtTheTimeoutStaysAndAnOlderOneIsPrunedOnce) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), "").Accepted);
    // Beta is heard 100 seconds after alpha, so it is still fresh when alpha reaches its limit.
    clock_.Advance(100);
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("beta", "Beta Realm"), "").Accepted);

    Console::Capture capture;
    // Exactly as old as the timeout allows. The limit is inclusive, so alpha is listed and nothing
    // is printed.
    clock_.Set(T0.AddSeconds(config_.HeartbeatTimeoutSeconds));
    EXPECT_EQ(Ids(registry.GetActiveShards()), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(capture.Lines().empty());

    // One tick more, the smallest step of the clock, is enough to prune.
    clock_.Set(UtcTime{T0.AddSeconds(config_.HeartbeatTimeoutSeconds).Ticks + 1});
    EXPECT_EQ(Ids(registry.GetActiveShards()), (std::vector<std::string>{"beta"}));
    // A second listing at the same moment: the entry is already gone, so the message must not be
    // printed again.
    EXPECT_EQ(Ids(registry.GetActiveShards()), (std::vector<std::string>{"beta"}));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[Registry] Pruned stale shard: Alpha Realm (alpha)"});

    // A pruned id comes back with the values of its next frame.
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("ALPHA", "Alpha Again", "192.0.2.9"), "").Accepted);
    auto active = registry.GetActiveShards();
    ASSERT_EQ(active.size(), 2u);
    // A new entry takes the spelling and name of the frame that made it. Had the old one been
    // kept, "alpha" would still stand here.
    EXPECT_EQ(active[0]->ShardId, "ALPHA");
    EXPECT_EQ(active[0]->ShardName, "Alpha Again");
}

TEST_F(ShardRegistryTest, ActiveShardsAreSortedByNameIgnoringCase) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    {
        Console::Capture capture;
        // Listing with no shards at all is a plain empty result and prints nothing.
        EXPECT_TRUE(registry.GetActiveShards().empty());
        EXPECT_TRUE(capture.Lines().empty());
    }
    // Lists anew at each call, so the second comparison sees the shards added in between.
    auto names = [&registry] {
        std::vector<std::string> listed;
        for (const auto& shard : registry.GetActiveShards()) listed.push_back(shard->ShardName);
        return listed;
    };
    for (auto [id, name] : {std::pair{"1", "beta"}, {"2", "Alpha"}, {"3", "gamma"}}) {
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard(id, name), "").Accepted);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Shards that come after a listing take their places in the next one.
    for (auto [id, name] : {std::pair{"4", "Ärger"}, {"5", "BETAMAX"}}) {
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard(id, name), "").Accepted);
    }
    // "BETAMAX" follows "beta", where a comparison of raw bytes would put the capitals first.
    // "Ärger" comes last because the order goes by code point and not by the rules of a language.
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "beta", "BETAMAX", "gamma", "Ärger"}));
}

// Upper-casing once per name must keep the order of the code-point comparison,
// also for names outside the BMP, broken bytes and their replacement character.
TEST_F(ShardRegistryTest, ActiveShardsKeepTheCodePointOrderForAnyBytes) {
    config_.RequireFederationAuth = false;
    ShardRegistry registry(config_, Keys());
    // A mix of plain letters, longer sequences and bytes that are not valid UTF-8. Each name gets
    // its own id below, so that names which compare as equal still make separate entries.
    const std::vector<std::string> names{"\xF0\x9D\x94\xB8ra", "\xEF\xBF\xBD", "z\xFF", "Z\xEF\xBF\xBE", "\xC3\x9F",
                                         "SS",               "\xEF\xAC\x83", "a\x80" "b",    "A",             "\xC3\xA4",
                                         "\xC3\x84x",        "\xE2\x84\xAA",   "k"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("id" + std::to_string(i), names[i]), "").Accepted) << i;
    }
    const auto active = registry.GetActiveShards();
    ASSERT_EQ(active.size(), names.size());
    for (std::size_t i = 1; i < active.size(); ++i) {
        // Checks neighbours against the reference comparison instead of a list written by hand.
        // Equal names may stand in either order, hence at most zero and not less than zero. The
        // hex output keeps a failure readable for names that cannot be printed.
        EXPECT_LE(Text::CompareIgnoreCase(active[i - 1]->ShardName, active[i]->ShardName), 0)
            << Text::HexUpper(active[i - 1]->ShardName) << " before " << Text::HexUpper(active[i]->ShardName);
    }
}

TEST_F(ShardRegistryTest, AnUnreadableKeyStoreFailsTheFrameAndLeavesTheLiveMapAlone) {
    ShardRegistry registry(config_, Keys());
    Authorize("alpha", "Alpha Realm");
    ASSERT_TRUE(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), KnownSignature).Accepted);
    // Breaks the file behind an open store. The next frame must notice this instead of going on
    // with what was read earlier.
    std::ofstream(config_.FederationKeysFile, std::ios::trunc) << "{ broken";
    // A wrong signature would remove the entry, but the store cannot even be read.
    EXPECT_ANY_THROW(RegisterFrame(registry, Keys(), MakeShard("alpha", "Alpha Realm"), "00"));
    EXPECT_EQ(Ids(registry.GetActiveShards()), std::vector<std::string>{"alpha"});

    // A copy that differs in the one setting and names the same broken file, so the first registry
    // keeps its own configuration.
    ProxyConfig open = config_;
    open.RequireFederationAuth = false;
    ShardRegistry unauthenticated(open, Keys());
    // Without authentication no credential is needed, but the heartbeat is still written to the
    // store, so the broken file fails the frame here too.
    EXPECT_ANY_THROW(RegisterFrame(unauthenticated, Keys(), MakeShard("beta", "Beta Realm"), ""));
    EXPECT_TRUE(unauthenticated.GetActiveShards().empty()) << "RecordHeartbeat failed before the insert";
}

// Run under ThreadSanitizer: writers for the same and for different ids race
// against readers of the handed-out records.
TEST_F(ShardRegistryTest, ConcurrentHeartbeatsAndReadersAreSafe) {
    ShardRegistry registry(config_, Keys());
    Authorize("shared", "Shared Realm");
    // Four ids for eight writers: writer w uses own(w % 4), so writers 0 and 4 also meet on the
    // same id.
    Authorize("own0", "Own Realm 0");
    Authorize("own1", "Own Realm 1");
    Authorize("own2", "Own Realm 2");
    Authorize("own3", "Own Realm 3");

    constexpr int Writers = 8;
    constexpr int FramesPerWriter = 25;
    std::atomic<bool> writing{true};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < FramesPerWriter; ++i) {
                // Even rounds all hit the one shared id, odd rounds the writer's own. Of 25
                // frames, 13 go to the shared entry and 12 to the other.
                bool shared = (i % 2) == 0;
                std::string id = shared ? "shared" : "own" + std::to_string(w % 4);
                std::string name = shared ? "Shared Realm" : "Own Realm " + std::to_string(w % 4);
                // Each id at one address: a legacy frame may refresh its entry, never move it.
                const std::string address = "203.0.113." + std::to_string(shared ? 100 : w % 4);
                auto shard = MakeShard(id, name, address, 2593, 2594, static_cast<uint8_t>(i), 10,
                                       static_cast<uint8_t>(w));
                // Counted in an atomic and checked after the threads have ended. Each of these
                // frames is valid, so a single refusal would mean that the race broke something.
                if (!RegisterFrame(registry, Keys(), shard, Sign(id, name)).Accepted) ++refused;
                // Refused under another spelling of the same live key, and signed in the stamped
                // form with the shard's secret: a removal racing the inserts.
                if (shared && w % 2) {
                    // "SHARED" has no store entry of its own, so the frame is refused although it
                    // meets the live entry of "shared".
                    const std::string text = "REG|SHARED|" + name + "|203.0.113.100|2593|2594|12|40|0|1|";
                    // w * 100 + i is different for each frame, as i stays below 25, so a repeated
                    // nonce cannot be the cause of the refusal.
                    EXPECT_FALSE(SendLine(registry, Keys(), StampedFrame(text, T0Seconds, Nonce(w * 100 + i))).Accepted);
                }
            }
        });
    }
    std::atomic<long> reads{0};
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (writing.load()) {
                // Goes through the fields of the handed-out records while the writers refresh
                // them, so that the sanitizer can see an access without protection. The sum keeps
                // the reads from being unused.
                for (const auto& shard : registry.GetActiveShards()) {
                    reads += shard->LoadPercent.load() + shard->TimeZone.load() + shard->ShardName.size() +
                             shard->PublicIp.to_string().size() + (shard->LastHeartbeatUtc().Ticks > 0);
                }
            }
        });
    }
    // The order matters: the readers loop until the flag is cleared, so the writers are joined
    // first, then the flag is cleared, and then the readers are joined. Joining the readers
    // earlier would wait forever.
    for (int w = 0; w < Writers; ++w) threads[w].join();
    writing = false;
    for (size_t t = Writers; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(refused.load(), 0);
    auto active = registry.GetActiveShards();
    std::set<std::string> ids;
    // Upper-cased before they go into the set, so that two live entries differing only in case
    // would make the set smaller than the list.
    for (const auto& shard : active) ids.insert(Text::ToUpperInvariant(shard->ShardId));
    EXPECT_EQ(ids.size(), active.size()) << "one live entry per id ignoring case";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ids.count("OWN" + std::to_string(i)));
    auto stored = Manager().GetShard("shared");
    ASSERT_TRUE(stored && stored->LastHeartbeatUtc);
    // Each accepted frame for the shared id carried 10 players, so this holds whichever writer
    // came last.
    EXPECT_EQ(stored->CurrentPlayers, 10);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace quorvel

#include "packages/PackageGenerationService.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/AtomicFile.h"
#include "core/Text.h"
#include "packages/CSharpLiteral.h"
#include "packages/ZipArchiveWriter.h"

namespace quorvel {

namespace {

std::string Escaped(const NullableText& value) { return CSharpLiteral::Escape(value.value_or(std::string())); }

// 2025-03-07 18:04:09Z
std::string FormatGeneratedTime(UtcTime time) {
    std::time_t seconds = static_cast<std::time_t>(time.Ticks / UtcTime::TicksPerSecond);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

const char* const RefusedIsExpected =
    "Most players of the federation have no account on this shard, and the shard answers\r\n"
    "their logins with 0x82 (login refused). That is expected: the appliance offers each\r\n"
    "player only the shards that accepted.\r\n\r\n";

// What the owner of each emulator family runs and sets, beside the steps above.
std::string EmulatorNotes(std::string_view group) {
    if (group == "RunUO")
        return std::string(
                   "RunUO\r\n\r\n"
                   "The bridge runs inside RunUO: FederationBridge.cs anywhere below Scripts/. At start it\r\n"
                   "exempts the appliance's address from IPLimiter. Also set, in Scripts/Accounting:\r\n\r\n"
                   "- AccountAttackLimiter.cs: Enabled = false. A login of a player without an account here\r\n"
                   "  is a failed login from the appliance's one address; after three RunUO holds the next\r\n"
                   "  login through the appliance 10 s, after five 20 s: as long as the appliance waits, or\r\n"
                   "  longer.\r\n\r\n"
                   "- AccountHandler.cs: AutoAccountCreation = false (on by default). Otherwise RunUO creates\r\n"
                   "  an account, with the player's password, for a player of the federation who has none here.\r\n\r\n") +
               RefusedIsExpected;
    if (group == "ModernUO")
        return std::string(
                   "ModernUO\r\n\r\n"
                   "The bridge runs inside ModernUO: FederationBridge.cs anywhere below Projects/UOContent/.\r\n"
                   "At start it says whether the appliance's address is private. ModernUO's connection\r\n"
                   "limiter (IPRateLimiter) lets a public address open 10 connections in 10 seconds, then\r\n"
                   "blocks it for up to an hour; it has no exemption list and no setting. When the address\r\n"
                   "is public, either\r\n\r\n"
                   "- let the appliance reach the shard over a private network (a VPN or WireGuard tunnel):\r\n"
                   "  in FederationBridge.cs set ProxyHost to the appliance's address on it and ShardIp to\r\n"
                   "  the shard's, and in Configuration/modernuo.json set \"serverListing.address\" to the\r\n"
                   "  shard's public address, so that players are sent where they can connect; or\r\n\r\n"
                   "- change the limiter: new IPRateLimiter(10, 10000, ...) in NetState.Network.cs.\r\n\r\n"
                   "Set \"accountHandler.enableAutoAccountCreation\": false in Configuration/modernuo.json (on\r\n"
                   "by default). Otherwise ModernUO creates an account, with the player's password, for a\r\n"
                   "player of the federation who has none here.\r\n\r\n") +
               RefusedIsExpected;
    return std::string(
               "Stand-alone, beside any emulator (Sphere, UOX3, POL, ...)\r\n\r\n"
               "On the shard's machine:\r\n\r\n"
               "    mcs -out:FederationBridge.exe FederationBridge.cs     (or csc)\r\n"
               "    mono FederationBridge.exe                             (keep it running)\r\n\r\n"
               "Before every heartbeat it asks the shard on its login port at 127.0.0.1 (or:\r\n"
               "mono FederationBridge.exe <host> [<port>]) for its player count, with the status poll\r\n"
               "that shard lists send (ConnectUO's, F1 00 04 FF). Sphere answers it with CUOStatus=1 in\r\n"
               "sphere.ini, UOX3 with FREESHARDSERVERPOLL=1 and OVERLOADPACKETS=1 in uox.ini (all three\r\n"
               "the default), RunUO and ModernUO too. A shard that does not answer is listed with\r\n"
               "0 players, and the bridge says so once.\r\n\r\n"
               "Sphere counts the appliance and the bridge like any player: set MaxPings=100000,\r\n"
               "ConnectingMaxIp=1000 and MaxConnectRequestsPerIP=0 in sphere.ini (MaxPings=0 blocks\r\n"
               "every connection).\r\n\r\n"
               "Turn automatic account creation off, or the shard creates an account, with the player's\r\n"
               "password, for a player of the federation who has none here: UOX3\r\n"
               "INTERNALACCOUNTCREATION=0 in uox.ini; Sphere AccApp other than 2.\r\n\r\n"
               "Inside a .NET shard of your own instead: call QuorvelFederationBridge.Start() at start-up\r\n"
               "and QuorvelFederationBridge.Report(players, load) when the figures change.\r\n\r\n") +
           RefusedIsExpected;
}

}  // namespace

PackageGenerationService::PackageGenerationService(const ProxyConfig& config, KeyStore& keys,
                                                   const ITemplateRenderer& renderer, BlockingPool& pool,
                                                   std::filesystem::path contentRoot)
    : config_(config), keys_(keys), renderer_(renderer), pool_(pool), contentRoot_(std::move(contentRoot)) {}

boost::asio::awaitable<std::string> PackageGenerationService::GeneratePackageAsync(std::string shardId) {
    auto job = [this, shardId = std::move(shardId)] { return GeneratePackage(shardId); };
    co_return co_await pool_.RunAsync(std::move(job));
}

std::string PackageGenerationService::ResolveTemplateGroup(std::string_view emulatorType) {
    if (emulatorType == "RunUO") return "RunUO";
    if (emulatorType == "ModernUO") return "ModernUO";
    return "SharedDotNet";
}

std::string PackageGenerationService::TemplatePath(std::string_view group, const std::filesystem::path& contentRoot) {
    const std::filesystem::path root = contentRoot.empty() ? std::filesystem::current_path() : contentRoot;
    return (root / "Features" / "PackageGeneration" / "Templates" / std::string(group) /
            "FederationBridge.cs.template")
        .string();
}

std::string PackageGenerationService::ReadmeText(const std::string& shardId, const ShardCredential& shard,
                                                 UtcTime generated) {
    return "# Quorvel Federation Package\r\n\r\nShard Name:\r\n" + shard.ShardName.value_or(std::string()) +
           "\r\n\r\nShard Id:\r\n" + shardId + "\r\n\r\nEmulator:\r\n" + shard.EmulatorType.value_or(std::string()) +
           "\r\n\r\nInstallation\r\n\r\n"
           "1. Copy FederationBridge.cs into your emulator's script directory.\r\n\r\n"
           "2. Recompile the shard.\r\n\r\n"
           "3. Start the shard.\r\n\r\n"
           "4. Verify that federation heartbeats begin appearing in the Login Appliance dashboard.\r\n\r\n"
           "The bridge signs every heartbeat with its time and a one-time nonce (the stamped v2 form),\r\n"
           "so a captured heartbeat cannot be sent again.\r\n\r\n" +
           EmulatorNotes(ResolveTemplateGroup(shard.EmulatorType.value_or(std::string()))) + "Generated:\r\n" +
           FormatGeneratedTime(generated);
}

std::string PackageGenerationService::GeneratePackage(const std::string& shardId) const {
    std::optional<ShardCredential> shard = FederationKeyManager(keys_).GetShard(shardId);
    if (!shard) throw PackageGenerationError("Shard '" + shardId + "' was not found.");

    const std::string path = TemplatePath(ResolveTemplateGroup(shard->EmulatorType.value_or(std::string())), contentRoot_);
    if (!std::filesystem::is_regular_file(path)) throw PackageGenerationError("Bridge template not found: " + path);
    const std::optional<std::string> raw = AtomicFile::Read(path);
    if (!raw) throw PackageGenerationError("Bridge template not found: " + path);
    const std::string templateText = Text::DecodeWithByteOrderMark(*raw);

    const NullableText publicHost = keys_.Read()->Document().Appliance.PublicHost;
    if (!publicHost || Text::IsNullOrWhiteSpace(*publicHost))
        throw PackageGenerationError("Configure Appliance PublicHost before generating federation packages.");

    // The script is C# source the shard compiles and runs: every value lands
    // inside a string literal (or is a number), so operator text is escaped.
    const TemplateValues values = {
        {"ProxyHost", Escaped(publicHost)},
        {"ProxyPort", std::to_string(config_.RegistrationPort)},
        {"ShardId", CSharpLiteral::Escape(shardId)},
        {"ShardName", Escaped(shard->ShardName)},
        {"ShardIp", Escaped(shard->PublicIp)},
        {"LoginPort", std::to_string(shard->LoginPort)},
        {"GamePort", std::to_string(shard->GamePort)},
        {"FederationSecret", Escaped(shard->SecretKey)},
    };
    std::string script = renderer_.Render(templateText, values);

    const UtcTime now = UtcClock::Now();
    const auto modified = static_cast<std::time_t>(now.Ticks / UtcTime::TicksPerSecond);
    ZipArchiveWriter zip;
    zip.AddFile("FederationBridge.cs", std::move(script), modified);
    zip.AddFile("README.md", ReadmeText(shardId, *shard, now), modified);
    return zip.Finish();
}

}  // namespace quorvel

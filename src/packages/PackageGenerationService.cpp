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

}  // namespace

PackageGenerationService::PackageGenerationService(const ProxyConfig& config, KeyStore& keys,
                                                   const ITemplateRenderer& renderer, BlockingPool& pool)
    : config_(config), keys_(keys), renderer_(renderer), pool_(pool) {}

boost::asio::awaitable<std::string> PackageGenerationService::GeneratePackageAsync(std::string shardId) {
    auto job = [this, shardId = std::move(shardId)] { return GeneratePackage(shardId); };
    co_return co_await pool_.RunAsync(std::move(job));
}

std::string PackageGenerationService::ResolveTemplateGroup(std::string_view emulatorType) {
    if (emulatorType == "RunUO") return "RunUO";
    if (emulatorType == "ModernUO") return "ModernUO";
    return "SharedDotNet";
}

std::string PackageGenerationService::TemplatePath(std::string_view group) {
    return (std::filesystem::current_path() / "Features" / "PackageGeneration" / "Templates" / std::string(group) /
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
           "so a captured heartbeat cannot be sent again.\r\n\r\n"
           "Generated:\r\n" +
           FormatGeneratedTime(generated);
}

std::string PackageGenerationService::GeneratePackage(const std::string& shardId) const {
    std::optional<ShardCredential> shard = FederationKeyManager(keys_).GetShard(shardId);
    if (!shard) throw PackageGenerationError("Shard '" + shardId + "' was not found.");

    const std::string path = TemplatePath(ResolveTemplateGroup(shard->EmulatorType.value_or(std::string())));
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

#include "packages/PackageGenerationService.h"

#include <ctime>
#include <filesystem>

#include "core/AtomicFile.h"
#include "core/Text.h"
#include "packages/CSharpLiteral.h"
#include "packages/PackageReadme.h"
#include "packages/ZipArchiveWriter.h"

namespace quorvel {

namespace {

// An absent value becomes an empty string, so the literal in the script stays well formed.
std::string Escaped(const NullableText& value) { return CSharpLiteral::Escape(value.value_or(std::string())); }

}  // namespace

PackageGenerationService::PackageGenerationService(const ProxyConfig& config, KeyStore& keys,
                                                   const ITemplateRenderer& renderer, BlockingPool& pool,
                                                   std::filesystem::path contentRoot)
    : config_(config), keys_(keys), renderer_(renderer), pool_(pool), contentRoot_(std::move(contentRoot)) {}

boost::asio::awaitable<std::string> PackageGenerationService::GeneratePackageAsync(std::string shardId) {
    // The job owns the id, while the service is captured as a pointer and must outlive a job on
    // the pool.
    auto job = [this, shardId = std::move(shardId)] { return GeneratePackage(shardId); };
    co_return co_await pool_.RunAsync(std::move(job));
}

// The match is exact and case-sensitive: "runuo", "Sphere" and an empty type all give
// SharedDotNet.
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

std::string PackageGenerationService::GeneratePackage(const std::string& shardId) const {
    std::optional<ShardCredential> shard = FederationKeyManager(keys_).GetShard(shardId);
    if (!shard) throw PackageGenerationError("Shard '" + shardId + "' was not found.");
    if (!shard->Enabled) {
        throw ShardRevokedError("Shard '" + shardId +
                                "' is revoked: restore it before downloading its package, which holds its secret.");
    }

    const std::string group = ResolveTemplateGroup(shard->EmulatorType.value_or(std::string()));
    const std::string path = TemplatePath(group, contentRoot_);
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
        {"ProxyPort", std::to_string(RegistrationPort())},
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
    const PackageReadme::Facts readme{.ShardId = shardId,
                                      .Shard = *shard,
                                      .TemplateGroup = group,
                                      .PublicHost = *publicHost,
                                      .RegistrationPort = RegistrationPort(),
                                      .Generated = now};
    zip.AddFile("README.md", PackageReadme::Text(readme), modified);
    return zip.Finish();
}

int PackageGenerationService::RegistrationPort() const {
    const uint16_t bound = boundRegistrationPort_ ? boundRegistrationPort_() : 0;
    return bound != 0 ? bound : config_.RegistrationPort;
}

}  // namespace quorvel

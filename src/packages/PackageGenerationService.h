#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/BlockingPool.h"
#include "core/ProxyConfig.h"
#include "federation/FederationKeyManager.h"
#include "packages/IPackageGenerationService.h"
#include "packages/ITemplateRenderer.h"

namespace quorvel {

// Builds a shard's federation package: its bridge script rendered from the
// template of its emulator family, and a README, in one ZIP. Reads the key
// store and the template afresh for every package.
class PackageGenerationService : public IPackageGenerationService {
public:
    // Templates are read below `contentRoot`; empty: below the working
    // directory at the time of each request.
    PackageGenerationService(const ProxyConfig& config, KeyStore& keys, const ITemplateRenderer& renderer,
                             BlockingPool& pool, std::filesystem::path contentRoot = {});

    // Packages carry the port the registration listener was given, which
    // differs from the configured one when that is 0; until it listens, the
    // configured port.
    void UseBoundRegistrationPort(std::function<uint16_t()> boundPort) { boundRegistrationPort_ = std::move(boundPort); }

    // Runs GeneratePackage on the blocking pool.
    boost::asio::awaitable<std::string> GeneratePackageAsync(std::string shardId) override;
    std::string GeneratePackage(const std::string& shardId) const;

    static std::string ResolveTemplateGroup(std::string_view emulatorType);
    // Under `contentRoot`; when it is empty, under the process's current
    // working directory at the time of the call.
    static std::string TemplatePath(std::string_view group, const std::filesystem::path& contentRoot = {});

private:
    const ProxyConfig& config_;
    KeyStore& keys_;
    const ITemplateRenderer& renderer_;
    BlockingPool& pool_;
    const std::filesystem::path contentRoot_;
    std::function<uint16_t()> boundRegistrationPort_;

    int RegistrationPort() const;
};

}  // namespace quorvel

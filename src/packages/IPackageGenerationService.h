#pragma once

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

namespace quorvel {

// The generator's refusals; their messages are shown to the operator.
class PackageGenerationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shard is revoked: its package, which holds its secret, waits until it is restored.
class ShardRevokedError : public PackageGenerationError {
public:
    using PackageGenerationError::PackageGenerationError;
};

class IPackageGenerationService {
public:
    virtual ~IPackageGenerationService() = default;
    // The finished ZIP archive's bytes. Fails with PackageGenerationError, or
    // with the key store's or file system's own error.
    virtual boost::asio::awaitable<std::string> GeneratePackageAsync(std::string shardId) = 0;
};

}  // namespace quorvel

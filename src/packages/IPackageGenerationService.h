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

class IPackageGenerationService {
public:
    virtual ~IPackageGenerationService() = default;
    // The finished ZIP archive's bytes. Fails with PackageGenerationError, or
    // with the key store's or file system's own error.
    virtual boost::asio::awaitable<std::string> GeneratePackageAsync(std::string shardId) = 0;
};

}  // namespace quorvel

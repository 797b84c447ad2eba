#pragma once

#include <string>

#include "core/SecretSlot.h"

namespace quorvel {

// A secret in a file readable by its owner only. One appliance has the file
// to itself, so a new one is simply written.
class FileSecretSlot final : public SecretSlot {
public:
    explicit FileSecretSlot(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> Read() const override;
    std::string CreateIfAbsent(const std::string& candidate) const override;
    void Remove() const override;
    const std::string& Location() const override { return path_; }

private:
    std::string path_;
};

}  // namespace quorvel

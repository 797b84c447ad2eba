#pragma once

#include <string>

#include "core/SecretSlot.h"

namespace quorvel {

class EtcdClient;

// A secret under one etcd key, shared by the appliances of a cluster; the
// first to create it does so in a transaction that holds only while the key
// is absent, and every other one gets the value it wrote.
class EtcdSecretSlot final : public SecretSlot {
public:
    EtcdSecretSlot(EtcdClient& etcd, std::string key) : etcd_(etcd), key_(std::move(key)) {}

    std::optional<std::string> Read() const override;
    std::string CreateIfAbsent(const std::string& candidate) const override;
    void Remove() const override;
    const std::string& Location() const override { return key_; }

private:
    EtcdClient& etcd_;
    std::string key_;
};

}  // namespace quorvel

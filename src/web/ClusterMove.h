#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "federation/CliCommandHandler.h"

namespace quorvel {

class EtcdClient;

// Moving one appliance's state into a cluster's etcd prefix and back out:
// the key store file, the accounts and audit trail of auth.db, the session
// key (so signed-in operators stay signed in) and a pending setup token.
// Moving in needs an empty prefix and moving out needs files that do not
// exist yet, so neither ever overwrites anything.
namespace ClusterMove {

struct Where {
    std::filesystem::path DataDirectory;  // auth.db, session.key, setup.token
    std::string KeysFile;
    std::string Prefix;
};

struct Outcome {
    bool Done = false;
    // What the operator reads: what was copied, or why nothing was.
    std::string Line;
};

Outcome CopyIntoEtcd(EtcdClient& etcd, const Where& where);
Outcome CopyOutOfEtcd(EtcdClient& etcd, const Where& where);

// The exit code when `arguments` is one of the two commands; none otherwise.
std::optional<int> HandleCommand(const std::vector<std::string>& arguments, const Where& where, EtcdClient* etcd);

}  // namespace ClusterMove

}  // namespace quorvel

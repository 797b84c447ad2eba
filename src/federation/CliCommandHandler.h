#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ProxyConfig.h"
#include "federation/KeyStore.h"

namespace quorvel {

// Runs one shard administration command ("--add-shard", "--list-shards", ...)
// against `keys` and prints its outcome; any other first argument prints the
// help text. Key store errors propagate. Returns the process exit status:
// non-zero when the command was refused for a reason the operator must fix.
// Each change made is told to `noteChange`, when given, with its audit kind
// and a description.
using ShardChangeNote = std::function<void(std::string_view kind, std::string detail)>;
int HandleCliCommand(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys,
                     const ShardChangeNote& noteChange = {});

// Moving one appliance's files into a cluster's etcd prefix and back out.
inline constexpr std::string_view CopyIntoEtcdCommand = "--copy-into-etcd";
inline constexpr std::string_view CopyOutOfEtcdCommand = "--copy-out-of-etcd";

// Why `command` cannot run: it needs the cluster's etcd and none is set.
std::string ClusterOnlyRefusal(std::string_view command);

// Every command, then every setting with its meaning and default.
std::vector<std::string> CliHelpLines();

// "--help" (any letter case) or "-h" alone: answered before any data file is opened.
bool IsHelpRequest(const std::vector<std::string>& arguments);

}  // namespace quorvel

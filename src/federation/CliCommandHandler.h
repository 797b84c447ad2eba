#pragma once

#include <string>
#include <vector>

#include "core/ProxyConfig.h"
#include "federation/KeyStore.h"

namespace quorvel {

// Runs one shard administration command ("--add-shard", "--list-shards", ...)
// against `keys` and prints its outcome; any other first argument prints the
// help text. Key store errors propagate. Returns the process exit status:
// non-zero when the command was refused for a reason the operator must fix.
int HandleCliCommand(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys);

// Every command, then every setting with its meaning and default.
std::vector<std::string> CliHelpLines();

// "--help" (any letter case) or "-h" alone: answered before any data file is opened.
bool IsHelpRequest(const std::vector<std::string>& arguments);

}  // namespace quorvel

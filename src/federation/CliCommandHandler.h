#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ProxyConfig.h"
#include "federation/KeyStore.h"

namespace quorvel {

// Runs one shard administration command ("--add-shard", "--list-shards", ...)
// against `keys` and prints its outcome; any other command line is answered
// as AnswerBeforeStart answers it. Key store errors propagate. Returns the
// process exit status: non-zero when the command was refused for a reason
// the operator must fix.
// Each change made is told to `noteChange`, when given, with its audit kind
// and a description.
using ShardChangeNote = std::function<void(std::string_view kind, std::string detail)>;
int HandleCliCommand(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys,
                     const ShardChangeNote& noteChange = {});

// A command line the appliance does not know, or a switch without its arguments.
inline constexpr int UsageErrorStatus = 2;

inline constexpr std::string_view HelpCommand = "--help";
inline constexpr std::string_view VersionCommand = "--version";

// Account recovery for an operator who cannot sign in; the appliance answers
// them with its account store.
inline constexpr std::string_view ResetPasswordCommand = "--reset-password";
inline constexpr std::string_view AddSuperAdminCommand = "--add-superadmin";

// Moving one appliance's files into a cluster's etcd prefix and back out.
inline constexpr std::string_view CopyIntoEtcdCommand = "--copy-into-etcd";
inline constexpr std::string_view CopyOutOfEtcdCommand = "--copy-out-of-etcd";

// Why `command` cannot run: it needs the cluster's etcd and none is set.
std::string ClusterOnlyRefusal(std::string_view command);

// Every command, then every setting with its meaning and default.
std::vector<std::string> CliHelpLines();

// What is answered before any data file is opened: the help ("--help" in any
// letter case, or "-h") and the version, with status 0; a first argument that
// is no known switch (the help) or a switch short of its arguments (its usage
// line), on standard error with UsageErrorStatus. None when the appliance
// goes on: no arguments, or a command it carries out.
std::optional<int> AnswerBeforeStart(const std::vector<std::string>& arguments, std::string_view version);

}  // namespace quorvel

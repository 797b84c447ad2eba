/*
 * Answers the command line in two stages that share one command table. AnswerBeforeStart runs
 * without a key store: it settles help, version, unknown switches and missing arguments, and gives
 * no value for whatever must go on. HandleCliCommand then looks the switch up again and runs the
 * table's function with the open key store. Those functions check their input first, change the
 * store next, and only after that print the result and pass a note of the change to the caller's
 * callback. The integer each one returns is the status of the whole command.
 */
#include "federation/CliCommandHandler.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "accounts/AuditTrail.h"
#include "core/Console.h"
#include "core/DeploymentSettings.h"
#include "core/Text.h"
#include "core/UtcTime.h"
#include "federation/FederationKeyManager.h"
#include "federation/HeartbeatAddressRule.h"
#include "federation/HeartbeatFreshness.h"
#include "federation/ReservedNameRule.h"
#include "federation/ShardEndpointRule.h"
#include "federation/ShardLoginBudget.h"

namespace quorvel {

namespace {

using Arguments = std::vector<std::string>;

// Run reads its arguments by index without checking the count, so Needs must reach the highest
// index used: arguments[0] is the switch itself, and SetShardAddress, which reads up to
// arguments[4], needs 4. The callers compare the count with Needs before they call Run.
struct CliCommand {
    std::string_view Switch;
    // As the help and the usage line show them.
    std::string_view Parameters;
    // Arguments after the switch that the command needs; more are ignored.
    std::size_t Needs;
    // None: the appliance answers it itself, before or instead of the key store.
    int (*Run)(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note);
};

// The callback is optional: with an empty one the change still stands and simply goes unnoted.
// Call this only after the store has accepted the change, since a note tells of something done.
void Note(const ShardChangeNote& note, std::string_view kind, std::string detail) {
    if (note) note(kind, std::move(detail));
}

std::string Described(const std::string& shardId) { return "shard " + Console::QuotedName(shardId); }

// Returns 1 so that a handler can end with it. RevokeShard and AllowLegacyFrames use only the
// message and still answer 0.
int NotFound(const std::string& shardId, const ProxyConfig& config) {
    Console::WriteLine("[Registry] ShardId '" + shardId + "' was not found in " + config.FederationKeysFile + ".");
    return 1;
}

// For input a handler turns down: the message goes to the error output, and the 1 lets the handler
// refuse in a single return statement.
int Refuse(const std::string& message) {
    Console::WriteErrorLine("[Registry] " + message);
    return 1;
}

int AddShard(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    const std::string shardName(Text::Trim(arguments[2]));
    // Checked before the key manager is called, so a protected name leaves the store as it was,
    // with no secret made and no note sent. The status is 0 all the same.
    if (auto reserved = FindReservedName(config.ReservedShardNames, shardName)) {
        Console::WriteLine("[Charter Violation] Cannot add '" + shardName + "': matches protected official name '" +
                           *reserved + "'.");
        return 0;
    }
    const AddShardResult added = FederationKeyManager(keys).AddOrRotateShard(
        {.ShardId = shardId, .ShardName = shardName, .Metadata = std::nullopt});
    // From here on the shard is stored; the secret, the name and the notes below are only
    // meaningful after this test.
    if (!added.Added) return Refuse(added.Error);
    Console::WriteLine(Console::Rule);
    Console::WriteLine("  Shard Authorized: " + shardName + " (" + shardId + ")");
    // The secret is shown on the console but is kept out of the notes, whose detail holds just the
    // id and the names.
    Console::WriteLine("  Unique Secret Key: " + added.Secret);
    Console::WriteLine("  Saved to: " + keys.Location());
    Console::WriteLine(Console::Rule);
    std::string detail = Described(shardId) + " named " + Console::QuotedName(shardName);
    // The former name tells three cases apart. A first add of "Alpha" has none and is noted as
    // created; adding the same id as "Beta" is noted as renamed, with "Alpha" in the detail;
    // adding it as "Beta" once more is noted as updated.
    if (!added.FormerName) {
        Note(note, AuditKinds::ShardCreated, std::move(detail));
    } else if (*added.FormerName != shardName) {
        Note(note, AuditKinds::ShardRenamed, detail + ", formerly " + Console::QuotedName(*added.FormerName));
    } else {
        Note(note, AuditKinds::ShardUpdated, std::move(detail));
    }
    // Independent of the case above, so one command can send two notes, for example renamed and
    // then restored.
    if (added.Restored) Note(note, AuditKinds::ShardRestored, Described(shardId));
    return 0;
}

int RevokeShard(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    if (FederationKeyManager(keys).RevokeShard(shardId)) {
        Console::WriteLine("[Expulsion] Removed '" + shardId + "' from " + config.FederationKeysFile +
                           ". Access revoked immediately.");
        // Sent only when the manager reports a revocation, so an unknown id leaves no trace in the
        // notes.
        Note(note, AuditKinds::ShardRevoked, Described(shardId));
    } else {
        NotFound(shardId, config);
    }
    return 0;
}

int AllowLegacyFrames(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    if (FederationKeyManager(keys).AllowLegacyFrames(shardId)) {
        Console::WriteLine("[Registry] '" + shardId + "' may send legacy frames again until its next stamped frame.");
        Note(note, AuditKinds::ShardLegacyFramesAllowed, Described(shardId));
    } else {
        NotFound(shardId, config);
    }
    return 0;
}

int SetShardEmulator(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    const auto emulator = ShardEndpointRule::FindEmulatorType(Text::Trim(arguments[2]));
    // Refused before the store is touched: a wrong type for an unknown shard is reported as a
    // wrong type. From here on the rule's own answer is stored, printed and noted, not the text as
    // typed.
    if (!emulator) return Refuse("EmulatorType must be RunUO, ModernUO or SharedDotNet.");
    if (!FederationKeyManager(keys).SetShardEmulator(shardId, std::string(*emulator))) return NotFound(shardId, config);
    Console::WriteLine("[Registry] '" + shardId + "' runs " + std::string(*emulator) + ": its package holds the " +
                       std::string(*emulator) + " bridge.");
    Note(note, AuditKinds::ShardUpdated, Described(shardId) + " runs " + std::string(*emulator));
    return 0;
}

int SetShardLoginBudget(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys,
                        const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    const ShardLoginBudget::Setting setting = ShardLoginBudget::ParseSetting(arguments[2]);
    if (!setting.Valid) return Refuse(ShardLoginBudget::SettingRefusal());
    if (!FederationKeyManager(keys).SetShardLoginBudget(shardId, setting.LoginsPerMinute)) {
        return NotFound(shardId, config);
    }
    // Described from the same parsed value that was stored, so the console line and the note
    // cannot differ from the setting in force.
    const std::string budget = ShardLoginBudget::DescribeSetting(setting.LoginsPerMinute);
    Console::WriteLine("[Registry] '" + shardId + "' login budget: " + budget + ", from its next heartbeat on.");
    Note(note, AuditKinds::ShardLoginBudgetChanged, Described(shardId) + " login budget: " + budget);
    return 0;
}

// The number as the site would take it, or the site's message.
std::optional<int32_t> ReadPort(std::string_view fieldName, const std::string& text, std::string& refusal) {
    const std::optional<int32_t> port = Text::TryParseInt32(text);
    // Text that is no 32-bit integer is checked as port 0, so "abc" gets whatever message 0 gets.
    // A number such as 70000 does parse and is left for the rule to judge. Without a refusal the
    // parsed port is returned as it is.
    const auto refused = ShardEndpointRule::CheckPort(fieldName, port.value_or(0));
    if (refused) refusal = *refused;
    return refused ? std::nullopt : port;
}

int SetShardAddress(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    const std::string address = NormalizeHostOrIp(arguments[2]);
    // Shared by both reads; each is tested at once, so the first port refused is the one reported,
    // and nothing is stored unless both pass.
    std::string refusal;
    const auto loginPort = ReadPort("LoginPort", arguments[3], refusal);
    if (!loginPort) return Refuse(refusal);
    const auto gamePort = ReadPort("GamePort", arguments[4], refusal);
    if (!gamePort) return Refuse(refusal);
    if (!FederationKeyManager(keys).SetShardEndpoints(shardId, address, *loginPort, *gamePort)) {
        return NotFound(shardId, config);
    }
    // An empty address is a valid setting here, unlike in SetPublicHost, and needs words of its
    // own in the messages.
    const std::string where = address.empty() ? "the address its bridge connects from" : address;
    Console::WriteLine("[Registry] '" + shardId + "' is at " + where + ", login port " + std::to_string(*loginPort) +
                       ", game port " + std::to_string(*gamePort) + ".");
    Note(note, AuditKinds::ShardUpdated, Described(shardId) + " is at " + where + ", login port " +
                                             std::to_string(*loginPort) + ", game port " + std::to_string(*gamePort));
    return 0;
}

int SetHeartbeatAddress(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys,
                        const ShardChangeNote& note) {
    const std::string shardId(Text::Trim(arguments[1]));
    // The argument is checked as typed and normalised only afterwards; the store and the
    // description both get the normalised form. An empty argument still counts towards the two
    // this command needs.
    if (auto refused = HeartbeatAddressRule::CheckPinned(arguments[2])) return Refuse(*refused);
    const std::string address = HeartbeatAddressRule::Normalized(arguments[2]);
    if (!FederationKeyManager(keys).SetHeartbeatAddress(shardId, address)) return NotFound(shardId, config);
    const std::string what = HeartbeatAddressRule::PinDescription(address);
    Console::WriteLine("[Registry] '" + shardId + "' " + what + ".");
    Note(note, AuditKinds::ShardUpdated, Described(shardId) + " " + what);
    return 0;
}

int SetPublicHost(const Arguments& arguments, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote& note) {
    const std::string host = NormalizeHostOrIp(arguments[1]);
    // Tested after normalising, so input that normalises to nothing is refused just like an empty
    // argument.
    if (host.empty()) return Refuse("The public host must not be empty.");
    // Edits the appliance's own record directly, where the shard commands go through
    // FederationKeyManager. Host and update time are set in one edit, so that they change
    // together.
    keys.Modify([&host](KeyStoreEdit& edit) {
        edit.Appliance().PublicHost = host;
        edit.Appliance().LastUpdatedUtc = UtcClock::Now();
        return true;
    });
    Console::WriteLine("[Registry] Public host set to " + host + ": packages send heartbeats to " + host + ":" +
                       std::to_string(config.RegistrationPort) + ".");
    // Names the setting that changed, not its new value.
    Note(note, AuditKinds::SettingsChanged, "PublicHost");
    return 0;
}

std::string SeenPart(const ShardCredential& shard, const ProxyConfig& config, UtcTime now) {
    // Must come first: the age and the freshness test below read the heartbeat time without
    // checking that there is one.
    if (!shard.LastHeartbeatUtc) return "[NEVER SEEN]";
    // Integer division truncates toward zero.
    const int64_t ageTicks = now.Ticks - shard.LastHeartbeatUtc->Ticks;
    if (IsHeartbeatFresh(*shard.LastHeartbeatUtc, now, config.HeartbeatTimeoutSeconds)) {
        return "[ONLINE - " + std::to_string(ageTicks / UtcTime::TicksPerSecond) +
               "s ago | Load: " + std::to_string(shard.LastLoadPercent) + "%]";
    }
    // Whole minutes only: a heartbeat 90 s old is 900,000,000 ticks, and divided by 600,000,000
    // that shows as 1m; one 45 s old shows as 0m.
    return "[OFFLINE - last seen " + std::to_string(ageTicks / (60 * UtcTime::TicksPerSecond)) + "m ago]";
}

int ListShards(const Arguments&, const ProxyConfig& config, KeyStore& keys, const ShardChangeNote&) {
    // The snapshot pointer has to live until the loop ends, because the document is a reference
    // into it.
    const KeyStoreSnapshotPtr store = keys.Read();
    const FederationKeysDocument& document = store->Document();
    // Taken once, so every shard's age is measured against the same instant.
    const UtcTime now = UtcClock::Now();
    Console::WriteLine("Authorized Federation Shards (" + std::to_string(document.Shards.size()) + "):");
    for (const auto& [shardId, shard] : document.Shards) {
        Console::WriteLine(std::string("  - [") + (shard.Enabled ? "ACTIVE" : "DISABLED") + "] " + shardId + " -> \"" +
                           shard.ShardName.value_or(std::string()) + "\" " + SeenPart(shard, config, now));
    }
    return 0;
}

// The appliance answers these itself when it has an etcd client; here they
// are only reached without one.
int NeedsCluster(const Arguments& arguments, const ProxyConfig&, KeyStore&, const ShardChangeNote&) {
    // The switch may have been typed in any case; lower-casing it makes the message show it as the
    // table does.
    Console::WriteErrorLine(ClusterOnlyRefusal(Text::ToLowerInvariant(arguments[0])));
    return 1;
}

// The help lists them in this order.
constexpr std::array<CliCommand, 15> Commands{{
    {"--add-shard", "<ShardId> \"<ShardName>\"", 2, AddShard},
    {"--revoke-shard", "<ShardId>", 1, RevokeShard},
    {"--list-shards", "", 0, ListShards},
    {"--allow-legacy-frames", "<ShardId>", 1, AllowLegacyFrames},
    {"--set-shard-emulator", "<ShardId> <RunUO|ModernUO|SharedDotNet>", 2, SetShardEmulator},
    {"--set-shard-address", "<ShardId> <PublicIp> <LoginPort> <GamePort>", 4, SetShardAddress},
    {"--set-shard-login-budget", "<ShardId> <LoginsPerMinute|default>", 2, SetShardLoginBudget},
    {"--set-heartbeat-address", "<ShardId> <Address|\"\">", 2, SetHeartbeatAddress},
    {"--set-public-host", "<Host>", 1, SetPublicHost},
    {ResetPasswordCommand, "<UserName>", 1, nullptr},
    {AddSuperAdminCommand, "<UserName>", 1, nullptr},
    {CopyIntoEtcdCommand, "", 0, NeedsCluster},
    {CopyOutOfEtcdCommand, "", 0, NeedsCluster},
    {VersionCommand, "", 0, nullptr},
    {HelpCommand, "", 0, nullptr},
}};

std::string Synopsis(const CliCommand& command) {
    return std::string(command.Switch) + (command.Parameters.empty() ? "" : " ") + std::string(command.Parameters);
}

const CliCommand* Find(const Arguments& arguments) {
    if (arguments.empty()) return nullptr;
    // The typed switch is lower-cased but the table's is not, so "--ADD-Shard" finds
    // "--add-shard", while a table entry with a capital letter would never be found.
    const std::string command = arguments[0] == "-h" ? std::string(HelpCommand) : Text::ToLowerInvariant(arguments[0]);
    const auto* found = std::find_if(Commands.begin(), Commands.end(),
                                     [&command](const CliCommand& known) { return known.Switch == command; });
    return found == Commands.end() ? nullptr : found;
}

}  // namespace

std::vector<std::string> CliHelpLines() {
    std::vector<std::string> lines{"Available CLI Commands:"};
    for (const CliCommand& command : Commands) lines.push_back("  " + Synopsis(command));
    lines.emplace_back("");
    lines.emplace_back("Settings (environment variables, read at start):");
    // The longest name has to be known before the first line is padded. With names of 10 and 6
    // characters the width is 10, and they get 2 and 6 blanks, so both meanings start in the same
    // column. A width below some name's length could make the unsigned subtraction wrap.
    std::size_t width = 0;
    for (const auto& variable : DeploymentSettings::Variables()) width = std::max(width, variable.Name.size());
    for (const auto& variable : DeploymentSettings::Variables()) {
        std::string line = "  " + std::string(variable.Name) + std::string(width + 2 - variable.Name.size(), ' ') +
                           std::string(variable.Meaning);
        if (!variable.Default.empty()) line += " (default: " + std::string(variable.Default) + ")";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string ClusterOnlyRefusal(std::string_view command) {
    return "[Cluster] " + std::string(command) + " needs QUORVEL_ETCD_ENDPOINTS (and QUORVEL_ETCD_PREFIX).";
}

// No value means there is nothing to answer at this stage: either the command line is empty, or it
// holds a known command with enough arguments that is neither help nor version. A value is the
// final status.
std::optional<int> AnswerBeforeStart(const std::vector<std::string>& arguments, std::string_view version) {
    if (arguments.empty()) return std::nullopt;
    const CliCommand* found = Find(arguments);
    if (!found) {
        // The same lines as for the help command, but on the error output and with the usage
        // status, since here nobody asked for them.
        for (const std::string& line : CliHelpLines()) Console::WriteErrorLine(line);
        return UsageErrorStatus;
    }
    // The extra one is the switch: "--set-shard-address" needs 4, so fewer than 5 entries give the
    // usage line. This comes before help and version, which need none and so always pass.
    if (arguments.size() < found->Needs + 1) {
        Console::WriteErrorLine("Usage: " + Synopsis(*found));
        return UsageErrorStatus;
    }
    if (found->Switch == HelpCommand) {
        for (const std::string& line : CliHelpLines()) Console::WriteLine(line);
        return 0;
    }
    if (found->Switch == VersionCommand) {
        Console::WriteLine("quorvel-appliance " + std::string(version));
        return 0;
    }
    return std::nullopt;
}

int HandleCliCommand(const std::vector<std::string>& arguments, const ProxyConfig& config, KeyStore& keys,
                     const ShardChangeNote& noteChange) {
    const CliCommand* found = Find(arguments);
    if (found && found->Run && arguments.size() > found->Needs) return found->Run(arguments, config, keys, noteChange);
    // True for the command lines AnswerBeforeStart settles without the version text, which is not
    // known here: an unknown switch, missing arguments, or help.
    const bool answeredWithoutVersion = !found || arguments.size() <= found->Needs || found->Switch == HelpCommand;
    // An empty command line also counts as not found above, yet AnswerBeforeStart has no value for
    // it, so it needs its own test. The others that throw are complete commands whose Run is null,
    // help excepted, such as the version command: the caller should have answered them earlier.
    if (arguments.empty() || !answeredWithoutVersion) {
        throw std::logic_error("The appliance answers this command line before the key store is opened.");
    }
    // Dereferencing is sound because each case left over yields a status there, and none of them
    // reads the empty version passed here.
    return *AnswerBeforeStart(arguments, {});
}

}  // namespace quorvel

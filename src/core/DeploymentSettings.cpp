/*
 * Turns environment variables into a DeploymentSettings by way of one table, whose rows pair a
 * name with its texts and a Take function that parses the value into a field. Read walks the table
 * in order, hands each variable that is set to its Take function, and gathers those that answer
 * false into a single SettingsError, so an operator sees every mistake at once. A Take function
 * writes its field only after the whole value has passed. Many are templates over a member
 * pointer, so that the row alone binds a rule to a field. ApplyTo then copies into a ProxyConfig
 * the settings it shares.
 */
#include "core/DeploymentSettings.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/HostCheck.h"
#include "core/Text.h"

namespace quorvel {

namespace {

using Settings = DeploymentSettings;

// These overloads let TakeWholeNumber store its int64_t in fields of different types. The casts
// check nothing, so the Min and Max in the table row must fit the field: a row for an int32_t may
// not allow more than Int32Max.
void Assign(int32_t& field, int64_t value) { field = static_cast<int32_t>(value); }
void Assign(std::size_t& field, int64_t value) { field = static_cast<std::size_t>(value); }
void Assign(std::optional<std::size_t>& field, int64_t value) { field = static_cast<std::size_t>(value); }
// The number counts in the field's own unit: 900 becomes 900 s in a field of seconds and 900 ms in
// one of milliseconds. Nothing converts, so the unit named in the row's texts has to match the
// field's type.
template <typename Rep, typename Period>
void Assign(std::chrono::duration<Rep, Period>& field, int64_t value) {
    field = std::chrono::duration<Rep, Period>(value);
}

// Field and range are template arguments, so every instantiation has the one signature the table
// calls. A value that does not parse within Min to Max leaves the field untouched and returns
// false, which makes Read report the row's Expects text.
template <auto Field, int64_t Min, int64_t Max>
bool TakeWholeNumber(Settings& settings, const std::string& value) {
    const auto parsed = Text::TryParseInteger(value, Min, Max);
    if (!parsed) return false;
    Assign(settings.*Field, *parsed);
    return true;
}

// Takes any text, the empty string included, and so cannot make Read refuse the variable.
template <auto Field>
bool TakeText(Settings& settings, const std::string& value) {
    settings.*Field = value;
    return true;
}

// An empty path is refused rather than read as unset: a variable set to nothing stops start-up
// instead of quietly falling back to the default. Nothing is trimmed, so blanks stay part of the
// path.
template <auto Field>
bool TakePath(Settings& settings, const std::string& value) {
    if (value.empty()) return false;
    settings.*Field = value;
    return true;
}

// Case and surrounding blanks do not matter, so " Yes " turns the switch on. An empty value is in
// neither list and is refused, so a switch set to nothing does not count as off.
template <auto Field>
bool TakeSwitch(Settings& settings, const std::string& value) {
    const std::string_view trimmed = Text::Trim(value);
    auto isOneOf = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](auto word) { return Text::EqualsIgnoreCase(trimmed, word); });
    };
    if (isOneOf({"1", "true", "yes", "on"})) {
        settings.*Field = true;
    } else if (isOneOf({"0", "false", "no", "off"})) {
        settings.*Field = false;
    } else {
        return false;
    }
    return true;
}

// A choice of two words kept as one flag. Anything else, the empty value included, is refused and
// not read as the laxer "any".
bool TakeShardAddresses(Settings& settings, const std::string& value) {
    const std::string_view trimmed = Text::Trim(value);
    if (Text::EqualsIgnoreCase(trimmed, "public")) {
        settings.PublicShardAddressesOnly = true;
    } else if (Text::EqualsIgnoreCase(trimmed, "any")) {
        settings.PublicShardAddressesOnly = false;
    } else {
        return false;
    }
    return true;
}

// A port that does not parse keeps its default, silently; a parsed number
// outside 0 to 65535 is taken and makes its listener fail when it starts.
template <auto Field>
bool TakePort(Settings& settings, const std::string& value) {
    if (auto parsed = Text::TryParseInt32(value)) settings.*Field = *parsed;
    // True in both cases: the port rows have no Expects text, so a refusal would leave Read with
    // nothing to say after "must be".
    return true;
}

// An empty value keeps the default; any other is the path, blanks included.
bool TakeKeysFile(Settings& settings, const std::string& value) {
    if (!value.empty()) settings.FederationKeysFile = value;
    return true;
}

// Empty is taken and leaves no key. The value is not trimmed, so a key with one trailing blank has
// 45 characters and is refused.
bool TakeDirectoryApiKey(Settings& settings, const std::string& value) {
    if (!value.empty() && !Settings::IsWellFormedDirectoryApiKey(value)) return false;
    settings.DirectoryApiKey = value;
    return true;
}

// A blank value skips the URL check and is stored as it came. That differs from an unset variable,
// for which this function is not called and the field keeps its starting value.
bool TakeDirectoryEndpoint(Settings& settings, const std::string& value) {
    if (!Text::IsNullOrWhiteSpace(value)) {
        const auto url = boost::urls::parse_absolute_uri(value);
        if (!url || url->scheme_id() != boost::urls::scheme::https || url->host().empty()) return false;
    }
    settings.DirectoryEndpoint = value;
    return true;
}

// Empty turns the listener off; otherwise every address is an http URL with a host and a port.
bool TakeMetricsUrls(Settings& settings, const std::string& value) {
    if (!Text::IsNullOrWhiteSpace(value)) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view part = Text::Trim(rest.substr(0, end));
            // The last piece needs its own case: npos + 1 wraps to 0, so rest would stay as it is
            // and the loop would never end. The other list parsers here depend on the same test.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (part.empty()) continue;
            const auto url = boost::urls::parse_absolute_uri(part);
            if (!url || url->scheme_id() != boost::urls::scheme::http || url->host().empty() || !url->has_port()) {
                return false;
            }
        }
    }
    // The pieces served only for checking. The field holds the raw text, so whoever reads it has
    // to split it, trim the pieces and skip the empty ones again.
    settings.MetricsUrls = value;
    return true;
}

bool TakeLogLevel(Settings& settings, const std::string& value) {
    static constexpr std::array<std::string_view, 7> Levels{"Trace",   "Debug",    "Information", "Warning",
                                                            "Error",   "Critical", "None"};
    const std::string_view trimmed = Text::Trim(value);
    auto level = std::find_if(Levels.begin(), Levels.end(), [&](auto name) { return Text::EqualsIgnoreCase(trimmed, name); });
    if (level == Levels.end()) return false;
    // Only the position in Levels counts: Trace at 0 and Debug at 1 turn the debug log on, while
    // Information at 2 up to None at 6 all turn it off. A name inserted before Debug would push
    // Debug to 2 and so switch it off.
    settings.DebugLog = level - Levels.begin() <= 1;
    return true;
}

// Addresses or blocks separated by commas or blanks; empty: none.
template <auto Field>
bool TakeNetworks(Settings& settings, const std::string& value) {
    // Collected in a local first, so that a bad entry late in the list leaves the field as it was
    // instead of half filled. On success the new list replaces the old one and is not added to it.
    std::vector<IpNetwork> networks;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(", \t");
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) continue;
        auto network = IpNetwork::Parse(entry);
        if (!network) return false;
        networks.push_back(*network);
    }
    settings.*Field = std::move(networks);
    return true;
}

// Names or addresses a Host header may give, separated by commas; empty: none.
template <auto Field>
bool TakeHosts(Settings& settings, const std::string& value) {
    std::vector<std::string> hosts;
    std::string_view rest = value;
    while (!rest.empty()) {
        // Only a comma separates here, unlike in TakeNetworks: "a.example b.example" stays one
        // entry and goes to IsListable with its blank inside.
        const auto end = rest.find(',');
        const std::string_view entry = Text::Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) continue;
        if (!HostCheck::IsListable(entry)) return false;
        // Makes a string of its own, because entry is only a view into the caller's value.
        hosts.emplace_back(entry);
    }
    settings.*Field = std::move(hosts);
    return true;
}

// Comma-separated http or https URLs of etcd members; empty: no cluster.
bool TakeEtcdEndpoints(Settings& settings, const std::string& value) {
    std::vector<std::string> endpoints;
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto end = rest.find(',');
        const std::string_view part = Text::Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty()) continue;
        const auto url = boost::urls::parse_absolute_uri(part);
        if (!url || url->host().empty() || (url->scheme_id() != boost::urls::scheme::http &&
                                            url->scheme_id() != boost::urls::scheme::https)) {
            return false;
        }
        if (url->has_port() && !Text::TryParseInteger(url->port(), 1, 65535)) return false;
        // A member's address only: the client adds the API's paths itself.
        if ((!url->encoded_path().empty() && url->encoded_path() != "/") || url->has_query() ||
            part.find(';') != std::string_view::npos) {
            return false;
        }
        // Keeps the trimmed text and not a normalised URL, so a trailing "/" is still there for
        // the reader of the list.
        endpoints.emplace_back(part);
    }
    settings.EtcdEndpoints = std::move(endpoints);
    return true;
}

// Sent in a JSON body, but an operator's line break or control character is a slip, not a name.
template <auto Field>
bool TakeEtcdCredential(Settings& settings, const std::string& value) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter in UTF-8 would be
    // negative there and count as below 0x20. An empty value has nothing to object to and is
    // stored.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return false;
    }
    settings.*Field = value;
    return true;
}

// Every key the appliance writes starts with it, so it must end where a key's own part begins.
bool TakeEtcdPrefix(Settings& settings, const std::string& value) {
    // Emptiness is tested first, since back() on an empty string is undefined. The slash also
    // keeps prefixes apart: "/quorvel" would be the beginning of "/quorvel2/keys" as well,
    // "/quorvel/" is not.
    if (value.empty() || value.back() != '/') return false;
    settings.EtcdPrefix = value;
    return true;
}

// Upper bound of the rows that are limited only by a 32-bit number. Their Expects texts spell it
// out as 2147483647, so a row's bound and its text have to change together.
constexpr int64_t Int32Max = INT32_MAX;

// A variable without Expects keeps its own long-standing rule for a bad
// value (the ports, the key store path, the listen addresses) instead of
// stopping start-up.
const std::array<Settings::Variable, 48> AllVariables{{
    {SettingName::ClientPort, "game client login port",
     "2593", "", TakePort<&Settings::ClientPort>},
    {SettingName::RegistrationPort, "shard registration port",
     "2594", "", TakePort<&Settings::RegistrationPort>},
    {SettingName::FederationKeysFile, "key store file, relative to the data directory",
     "federation_keys.json", "", TakeKeysFile},
    {SettingName::ContentRoot,
     "directory of Web/ and Features/ (default: share/ beside an installed binary, else the working directory)",
     "", "a directory path", TakePath<&Settings::ContentRoot>},
    {SettingName::DataDirectory, "directory of the data files (default: the working directory)",
     "", "a directory path", TakePath<&Settings::DataDirectory>},
    {SettingName::DirectoryApiKey, "API key issued by the directory service (default: none)",
     "", "the 44-character Base64 form of 32 bytes", TakeDirectoryApiKey},
    {SettingName::DirectoryEndpoint,
     "directory service endpoint; set but empty turns publishing off (default: the build setting)",
     "", "an absolute https URL, or empty to turn publishing off",
     TakeDirectoryEndpoint},
    {SettingName::IoThreads, "I/O threads (default: one per usable CPU)",
     "", "a whole number from 1 to 1024", TakeWholeNumber<&Settings::IoThreads, 1, 1024>},
    {SettingName::MaxClientSessions, "game client sessions open at once (default: a quarter of the open-file limit)",
     "", "a whole number from 1 to 2147483647",
     TakeWholeNumber<&Settings::MaxClientSessions, 1, Int32Max>},
    {SettingName::MaxShardConnections,
     "connections to shard login servers open at once (default: half of the open-file limit)",
     "", "a whole number from 1 to 2147483647",
     TakeWholeNumber<&Settings::MaxShardConnections, 1, Int32Max>},
    {SettingName::ClientSessionsPerAddress, "game client sessions one client address holds at once (0: no limit)",
     "8", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::ClientSessionsPerAddress, 0, Int32Max>},
    {SettingName::ClientLoginsPerMinute, "game client logins per client address a minute asked of the shards (0: no limit)",
     "10", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::ClientLoginsPerMinute, 0, Int32Max>},
    {SettingName::ClientMaxFailures,
     "game client logins every shard refused per client address and account name before that pair is refused "
     "(0: no limit)",
     "5", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::ClientMaxFailures, 0, Int32Max>},
    {SettingName::ClientFailureWindow, "seconds those game client failures count in (0: no limit)",
     "900", "a whole number of seconds from 0 to 2147483647",
     TakeWholeNumber<&Settings::ClientFailureWindow, 0, Int32Max>},
    {SettingName::ClientMaxFailuresPerName,
     "game client failures of one account name from every address before one login of it per 30 s is asked "
     "(0: no limit)",
     "20", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::ClientMaxFailuresPerName, 0, Int32Max>},
    {SettingName::RequireSignedFrames, "refuse heartbeats with the legacy signature",
     "off", "1, true, yes or on, or 0, false, no or off",
     TakeSwitch<&Settings::RequireSignedFrames>},
    {SettingName::ShardAddresses,
     "public: refuse heartbeats naming a loopback, link-local, private or own address; any: take every address",
     "any", "public or any", TakeShardAddresses},
    {SettingName::RegConnectionsPerAddress, "registration connections one address holds at once (0: no limit)",
     "4", "a whole number from 0 to 1000000",
     TakeWholeNumber<&Settings::RegConnectionsPerAddress, 0, 1'000'000>},
    // Only whether it exists counts; the web host checks its addresses when it is built.
    {SettingName::WebUrls, "web host addresses, ;-separated URLs (default: http://0.0.0.0:8080)",
     "", "", TakeText<&Settings::WebUrls>},
    // The web host reads the files when an https address needs them.
    {SettingName::WebCertificate, "PEM certificate chain for https addresses (default: none)",
     "", "a file path", TakePath<&Settings::WebCertificate>},
    {SettingName::WebCertificateKey, "PEM private key of that certificate (default: none)",
     "", "a file path", TakePath<&Settings::WebCertificateKey>},
    {SettingName::WebHeadTimeout, "milliseconds a client has to send a request head",
     "10000", "a whole number of milliseconds from 1 to 2147483647",
     TakeWholeNumber<&Settings::WebHeadTimeout, 1, Int32Max>},
    {SettingName::WebIdleTimeout, "milliseconds a keep-alive web connection may idle",
     "30000", "a whole number of milliseconds from 1 to 2147483647",
     TakeWholeNumber<&Settings::WebIdleTimeout, 1, Int32Max>},
    {SettingName::WebMaxConnections, "open web connections at most (default: an eighth of the open-file limit)",
     "", "a whole number from 1 to 1000000",
     TakeWholeNumber<&Settings::WebMaxConnections, 1, 1'000'000>},
    {SettingName::WebMaxConnectionsPerAddress, "open web connections of one client at most",
     "32", "a whole number from 1 to 1000000",
     TakeWholeNumber<&Settings::WebMaxConnectionsPerAddress, 1, 1'000'000>},
    {SettingName::WebStrictTransportSecurity, "Strict-Transport-Security on answers sent over https",
     "on", "1, true, yes or on, or 0, false, no or off",
     TakeSwitch<&Settings::WebStrictTransportSecurity>},
    {SettingName::WebHosts,
     "comma-separated names the site answers besides its own address and localhost (default: none, every name)",
     "", "host names or IP addresses without a port, separated by commas", TakeHosts<&Settings::WebHosts>},
    {SettingName::LogLevel, "Debug and Trace also print why a web request could not be bound",
     "Information", "one of Trace, Debug, Information, Warning, Error, Critical or None",
     TakeLogLevel},
    {SettingName::LoginMaxFailures, "failed sign-ins per address and name before 429 (0: no limit)",
     "10", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::LoginMaxFailures, 0, Int32Max>},
    {SettingName::LoginFailureWindow, "seconds those failures count in (0: no limit)",
     "300", "a whole number of seconds from 0 to 2147483647",
     TakeWholeNumber<&Settings::LoginFailureWindow, 0, Int32Max>},
    {SettingName::LoginMaxFailuresPerAddress,
     "failed sign-ins per address, whatever the name, before 429 (0: no limit)",
     "50", "a whole number from 0 to 2147483647",
     TakeWholeNumber<&Settings::LoginMaxFailuresPerAddress, 0, Int32Max>},
    {SettingName::TrustedProxies, "reverse proxies whose X-Forwarded-For names the client (default: none)",
     "",
     "IP addresses or address blocks (10.0.0.2, 10.0.0.0/8, fd00::/8) separated by commas",
     TakeNetworks<&Settings::TrustedProxies>},
    {SettingName::ProxyProtocolFrom,
     "TCP load balancers whose PROXY protocol header names the client on the game client and registration ports "
     "(default: none)",
     "",
     "IP addresses or address blocks (10.0.0.2, 10.0.0.0/8, fd00::/8) separated by commas",
     TakeNetworks<&Settings::ProxyProtocolFrom>},
    {SettingName::PasswordMinLength, "characters a new operator password needs at least",
     "8", "a whole number from 1 to 72",
     TakeWholeNumber<&Settings::PasswordMinLength, 1, 72>},
    {SettingName::SessionMaxAge, "hours an operator session lasts at most",
     "168", "a whole number of hours from 1 to 8760",
     TakeWholeNumber<&Settings::SessionMaxAge, 1, 8760>},
    {SettingName::MetricsUrls, "http addresses of the metrics listener (default: none, off)",
     "", "http URLs with a host and a port, separated by ;, or empty for none",
     TakeMetricsUrls},
    {SettingName::MetricsHosts,
     "comma-separated names the metrics listener answers besides its own address and localhost (default: none)",
     "", "host names or IP addresses without a port, separated by commas", TakeHosts<&Settings::MetricsHosts>},
    {SettingName::DrainLimit, "seconds logins and heartbeats in progress may go on after SIGTERM",
     "15", "a whole number of seconds from 0 to 3600",
     TakeWholeNumber<&Settings::DrainLimit, 0, 3600>},
    {SettingName::AuditRetention, "days the audit log keeps an operator action",
     "90", "a whole number of days from 1 to 36500",
     TakeWholeNumber<&Settings::AuditRetention, 1, 36500>},
    {SettingName::EtcdEndpoints, "comma-separated URLs of the etcd members shared state is kept in (default: none)",
     "", "http or https URLs separated by commas, or empty for none", TakeEtcdEndpoints},
    {SettingName::EtcdCaFile, "CA of the etcd members' certificates (default: the system's trust store)",
     "", "a file path", TakePath<&Settings::EtcdCaFile>},
    {SettingName::EtcdCertFile, "PEM client certificate for etcd members that ask for one (default: none)",
     "", "a file path", TakePath<&Settings::EtcdCertFile>},
    {SettingName::EtcdKeyFile, "PEM private key of that certificate (default: none)",
     "", "a file path", TakePath<&Settings::EtcdKeyFile>},
    {SettingName::EtcdUser, "etcd user to sign in as (default: none)",
     "", "text without control characters", TakeEtcdCredential<&Settings::EtcdUser>},
    {SettingName::EtcdPassword, "that etcd user's password (default: none)",
     "", "text without control characters", TakeEtcdCredential<&Settings::EtcdPassword>},
    {SettingName::EtcdPrefix, "prefix of every key the appliance keeps in etcd",
     "/quorvel/", "a key prefix ending in /", TakeEtcdPrefix},
    {SettingName::EtcdBudgetReadLimit,
     "milliseconds a login waits for the cluster's failure counts before it counts by this appliance alone",
     "250", "a whole number of milliseconds from 1 to 60000", TakeWholeNumber<&Settings::EtcdBudgetReadLimit, 1, 60000>},
    {SettingName::EtcdCompaction, "seconds between compactions of etcd's history, each to the last one's revision (0: never)",
     "300", "a whole number of seconds from 0 to 86400",
     TakeWholeNumber<&Settings::EtcdCompaction, 0, 86400>},
}};

}  // namespace

// The table lives as long as the program, so the span may be kept. Its order is also the order in
// which Read names the refused variables.
std::span<const DeploymentSettings::Variable> DeploymentSettings::Variables() { return AllVariables; }

DeploymentSettings DeploymentSettings::Read(const Environment& environment) {
    // The default texts in the table are not parsed here. A variable that is not set leaves its
    // field as this object was constructed, so a changed default has to be changed in both places.
    DeploymentSettings settings;
    std::string refused;
    for (const Variable& variable : AllVariables) {
        const std::optional<std::string> value = environment.Get(std::string(variable.Name));
        // An unset variable never reaches Take, but one set to the empty string does, and each
        // Take function decides for itself whether empty means none, the default or a mistake.
        if (!value || variable.Take(settings, *value)) continue;
        // The separator goes before every entry but the first, giving "A must be x; B must be y".
        refused += refused.empty() ? "" : "; ";
        // The refused value itself stays out of the message. For the directory API key or the etcd
        // password it would otherwise end up wherever the error is printed.
        refused += std::string(variable.Name) + " must be " + std::string(variable.Expects);
    }
    // Thrown only after the whole table has been walked, so the caller gets either complete
    // settings or none.
    if (!refused.empty()) throw SettingsError("Settings that cannot be used: " + refused + ".");
    return settings;
}

// Overwrites these fields whether or not their variables were set, so anything config held in them
// before is lost. It has to run before code that reads them from config, and a further setting
// that ProxyConfig is to carry needs its own line here.
void DeploymentSettings::ApplyTo(ProxyConfig& config) const {
    config.FederationKeysFile = FederationKeysFile;
    config.ClientPort = ClientPort;
    config.RegistrationPort = RegistrationPort;
    config.RequireSignedFrames = RequireSignedFrames;
    config.PublicShardAddressesOnly = PublicShardAddressesOnly;
    config.DirectoryEndpoint = DirectoryEndpoint;
    config.DirectoryApiKey = DirectoryApiKey;
}

// 32 bytes are ten groups of three, which make 40 characters, and two bytes over, which make three
// more and one "=": 44 in all. A key that ends in "==" has the same length but stands for 31
// bytes, and fails because "=" is not allowed before the last place.
bool DeploymentSettings::IsWellFormedDirectoryApiKey(std::string_view key) {
    // Plain ranges instead of std::isalnum, whose answer depends on the locale and which is
    // undefined for a negative char.
    auto isBase64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    // The length test has to stay first: it keeps back() and end() - 1 away from an empty key.
    // Only the form is checked and nothing is decoded, so true does not mean that the directory
    // service knows the key.
    return key.size() == 44 && key.back() == '=' && std::all_of(key.begin(), key.end() - 1, isBase64);
}

}  // namespace quorvel

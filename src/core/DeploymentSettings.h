#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Environment.h"
#include "core/IpNetwork.h"
#include "core/ProxyConfig.h"

namespace quorvel {

// The names of the environment variables, for lines that tell the operator
// which one to change.
namespace SettingName {
inline constexpr std::string_view ClientPort = "CLIENT_PORT";
inline constexpr std::string_view RegistrationPort = "REG_PORT";
inline constexpr std::string_view FederationKeysFile = "FEDERATION_KEYS_FILE";
inline constexpr std::string_view ContentRoot = "QUORVEL_CONTENT_ROOT";
inline constexpr std::string_view DataDirectory = "QUORVEL_DATA_DIRECTORY";
inline constexpr std::string_view DirectoryApiKey = "QUORVEL_DIRECTORY_API_KEY";
inline constexpr std::string_view DirectoryEndpoint = "QUORVEL_DIRECTORY_ENDPOINT";
inline constexpr std::string_view IoThreads = "QUORVEL_IO_THREADS";
inline constexpr std::string_view MaxClientSessions = "QUORVEL_MAX_CLIENT_SESSIONS";
inline constexpr std::string_view MaxShardConnections = "QUORVEL_MAX_SHARD_CONNECTIONS";
inline constexpr std::string_view ClientSessionsPerAddress = "QUORVEL_CLIENT_SESSIONS_PER_ADDRESS";
inline constexpr std::string_view ClientLoginsPerMinute = "QUORVEL_CLIENT_LOGINS_PER_MINUTE";
inline constexpr std::string_view ClientMaxFailures = "QUORVEL_CLIENT_MAX_FAILURES";
inline constexpr std::string_view ClientFailureWindow = "QUORVEL_CLIENT_FAILURE_WINDOW_SECONDS";
inline constexpr std::string_view ClientMaxFailuresPerName = "QUORVEL_CLIENT_MAX_FAILURES_PER_NAME";
inline constexpr std::string_view RequireSignedFrames = "QUORVEL_REQUIRE_SIGNED_FRAMES";
inline constexpr std::string_view ShardAddresses = "QUORVEL_SHARD_ADDRESSES";
inline constexpr std::string_view RegConnectionsPerAddress = "QUORVEL_REG_CONNECTIONS_PER_ADDRESS";
inline constexpr std::string_view WebUrls = "ASPNETCORE_URLS";
inline constexpr std::string_view WebCertificate = "QUORVEL_WEB_CERTIFICATE";
inline constexpr std::string_view WebCertificateKey = "QUORVEL_WEB_CERTIFICATE_KEY";
inline constexpr std::string_view WebHeadTimeout = "QUORVEL_WEB_HEAD_TIMEOUT_MS";
inline constexpr std::string_view WebIdleTimeout = "QUORVEL_WEB_IDLE_TIMEOUT_MS";
inline constexpr std::string_view WebMaxConnections = "QUORVEL_WEB_MAX_CONNECTIONS";
inline constexpr std::string_view WebMaxConnectionsPerAddress = "QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS";
inline constexpr std::string_view WebStrictTransportSecurity = "QUORVEL_WEB_STRICT_TRANSPORT_SECURITY";
inline constexpr std::string_view WebHosts = "QUORVEL_WEB_HOSTS";
inline constexpr std::string_view LogLevel = "QUORVEL_LOG_LEVEL";
inline constexpr std::string_view LoginMaxFailures = "QUORVEL_LOGIN_MAX_FAILURES";
inline constexpr std::string_view LoginFailureWindow = "QUORVEL_LOGIN_FAILURE_WINDOW_SECONDS";
inline constexpr std::string_view LoginMaxFailuresPerAddress = "QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS";
inline constexpr std::string_view TrustedProxies = "QUORVEL_TRUSTED_PROXIES";
inline constexpr std::string_view ProxyProtocolFrom = "QUORVEL_PROXY_PROTOCOL_FROM";
inline constexpr std::string_view PasswordMinLength = "QUORVEL_PASSWORD_MIN_LENGTH";
inline constexpr std::string_view SessionMaxAge = "QUORVEL_SESSION_MAX_AGE_HOURS";
inline constexpr std::string_view MetricsUrls = "QUORVEL_METRICS_URLS";
inline constexpr std::string_view MetricsHosts = "QUORVEL_METRICS_HOSTS";
inline constexpr std::string_view DrainLimit = "QUORVEL_DRAIN_SECONDS";
inline constexpr std::string_view AuditRetention = "QUORVEL_AUDIT_RETENTION_DAYS";
inline constexpr std::string_view EtcdEndpoints = "QUORVEL_ETCD_ENDPOINTS";
inline constexpr std::string_view EtcdCaFile = "QUORVEL_ETCD_CA_FILE";
inline constexpr std::string_view EtcdCertFile = "QUORVEL_ETCD_CERT_FILE";
inline constexpr std::string_view EtcdKeyFile = "QUORVEL_ETCD_KEY_FILE";
inline constexpr std::string_view EtcdUser = "QUORVEL_ETCD_USER";
inline constexpr std::string_view EtcdPassword = "QUORVEL_ETCD_PASSWORD";
inline constexpr std::string_view EtcdPrefix = "QUORVEL_ETCD_PREFIX";
inline constexpr std::string_view EtcdBudgetReadLimit = "QUORVEL_ETCD_BUDGET_READ_MS";
inline constexpr std::string_view EtcdCompaction = "QUORVEL_ETCD_COMPACTION_SECONDS";
}  // namespace SettingName

// Some settings could not be used; the message names every one of them and
// what it expects, on one line.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the deployment sets through the environment, one field per
// variable of the README's configuration table and in its order. Read once at
// start; each subsystem gets its part from here.
struct DeploymentSettings {
    int32_t ClientPort = 2593;
    int32_t RegistrationPort = 2594;
    std::string FederationKeysFile = "federation_keys.json";
    std::optional<std::string> ContentRoot;    // none: beside an installed binary, else the working directory
    std::optional<std::string> DataDirectory;  // none: the working directory
    std::string DirectoryApiKey;  // empty: none
    std::string DirectoryEndpoint = ProxyConfig::DefaultDirectoryEndpoint();
    std::optional<std::size_t> IoThreads;            // none: one per usable CPU
    std::optional<std::size_t> MaxClientSessions;    // none: the gateway's default
    std::optional<std::size_t> MaxShardConnections;  // none: the gateway's default
    // The game client port's limits per client address and account name; 0 turns one off.
    std::size_t ClientSessionsPerAddress = 8;
    std::size_t ClientLoginsPerMinute = 10;
    std::size_t ClientMaxFailures = 5;
    std::chrono::seconds ClientFailureWindow{900};
    std::size_t ClientMaxFailuresPerName = 20;
    bool RequireSignedFrames = false;
    bool PublicShardAddressesOnly = false;  // "public"; "any" by default
    std::size_t RegConnectionsPerAddress = 4;  // 0: no cap
    std::optional<std::string> WebUrls;  // none: the variable does not exist
    std::optional<std::string> WebCertificate;
    std::optional<std::string> WebCertificateKey;
    std::chrono::milliseconds WebHeadTimeout{10'000};
    std::chrono::milliseconds WebIdleTimeout{30'000};
    std::optional<std::size_t> WebMaxConnections;  // none: the web host's share of the open-file limit
    std::size_t WebMaxConnectionsPerAddress = 32;
    bool WebStrictTransportSecurity = true;
    // Empty: the site answers every Host, as before the setting existed.
    std::vector<std::string> WebHosts;
    bool DebugLog = false;  // from the log level: Debug or Trace
    int32_t LoginMaxFailures = 10;
    std::chrono::seconds LoginFailureWindow{300};
    int32_t LoginMaxFailuresPerAddress = 50;
    std::vector<IpNetwork> TrustedProxies;  // empty: forwarding headers are ignored
    std::vector<IpNetwork> ProxyProtocolFrom;  // empty: no connection starts with a PROXY protocol header
    std::size_t PasswordMinLength = 8;
    std::chrono::hours SessionMaxAge{168};
    std::optional<std::string> MetricsUrls;  // none or empty: no metrics listener
    // Besides the address reached and localhost.
    std::vector<std::string> MetricsHosts;
    // How long sessions in progress may go on after SIGTERM.
    std::chrono::seconds DrainLimit{15};
    // How long the audit trail keeps an entry.
    std::chrono::days AuditRetention{90};
    // Empty: no cluster; the state stays in the key store file and auth.db.
    std::vector<std::string> EtcdEndpoints;
    std::optional<std::string> EtcdCaFile;
    // The appliance's client certificate for members that ask for one; both or neither.
    std::optional<std::string> EtcdCertFile;
    std::optional<std::string> EtcdKeyFile;
    std::string EtcdUser;
    std::string EtcdPassword;  // never written to a line
    std::string EtcdPrefix = "/quorvel/";
    std::chrono::milliseconds EtcdBudgetReadLimit{250};
    // How far behind the current revision the appliance whose turn it is
    // compacts etcd's history, once a round; 0: never.
    std::chrono::seconds EtcdCompaction{300};

    bool operator==(const DeploymentSettings&) const = default;

    struct Variable {
        std::string_view Name;
        // One line for the command line's help; names the default when Default is empty.
        std::string_view Meaning;
        // The default as the README's table writes it, when it is a value the
        // variable could be set to; empty when the default is a description.
        std::string_view Default;
        // What a value must be; empty when every value is taken (or ignored)
        // as the variable's own rule says.
        std::string_view Expects;
        // Takes a value into the record; false when it is malformed.
        bool (*Take)(DeploymentSettings& settings, const std::string& value);
    };

    // Every variable, in the README's order.
    static std::span<const Variable> Variables();

    // Throws SettingsError when any of the variables holds a malformed value.
    static DeploymentSettings Read(const Environment& environment);

    // The core configuration's part.
    void ApplyTo(ProxyConfig& config) const;

    // The directory service issues keys as the Base64 form of 32 bytes.
    static bool IsWellFormedDirectoryApiKey(std::string_view key);
};

}  // namespace quorvel

// The composition root: builds the components in start-up order and hands
// the long-running activities to the Program.
#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "accounts/AccountRecovery.h"
#include "accounts/AuditLog.h"
#include "accounts/AuditRetention.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/OutsiderAudit.h"
#include "cluster/EtcdClient.h"
#include "cluster/EtcdCompactor.h"
#include "cluster/EtcdElection.h"
#include "cluster/EtcdFailureCounts.h"
#include "cluster/EtcdKeyStore.h"
#include "cluster/EtcdLiveShards.h"
#include "cluster/EtcdNonces.h"
#include "accounts/SetupTokenManager.h"
#include "core/ActivatedSockets.h"
#include "core/Console.h"
#include "core/DeploymentPaths.h"
#include "core/DeploymentSettings.h"
#include "core/Environment.h"
#include "core/OpenFileLimit.h"
#include "core/PasswordEntry.h"
#include "core/Program.h"
#include "core/ProxyConfig.h"
#include "core/Random.h"
#include "core/Text.h"
#include "directory/DirectoryPayloadBuilder.h"
#include "directory/DirectoryPublisherService.h"
#include "federation/CliCommandHandler.h"
#include "federation/FileKeyStore.h"
#include "federation/RegistrationListener.h"
#include "federation/ShardActivityBook.h"
#include "federation/ShardRegistry.h"
#include "gateway/ClientLoginListener.h"
#include "gateway/LoginCounters.h"
#include "packages/PackageGenerationService.h"
#include "packages/TemplateRenderer.h"
#include "status/ActivityReport.h"
#include "status/ApplianceStatus.h"
#include "status/ListenerBoard.h"
#include "status/MetricsServer.h"
#include "status/StatusReport.h"
#include "web/AccountStores.h"
#include "web/AuditRecorder.h"
#include "web/ClusterMove.h"
#include "web/WebDependencies.h"
#include "web/WebServer.h"

using namespace quorvel;

namespace {

// The benchmarks build a copy without the activity counters, to measure what they cost.
#ifdef QUORVEL_WITHOUT_COUNTERS
constexpr bool Counted = false;
#else
// With false instead, the gateway and registration settings carry null pointers in place of the
// counters. The counter objects are still built, because the status and activity reports read
// them.
constexpr bool Counted = true;
#endif

void PrintBanner() {
    Console::WriteLine(Console::Rule);
    Console::WriteLine("   Quorvel Federated Login Proxy Appliance       ");
    Console::WriteLine(Console::Rule);
}

// The descriptors and how the listeners share them, so that an operator sees
// what each port can hold before a flood shows it.
void PrintCaps(const OpenFileLimit::Change& files, const GatewaySettings& gateway,
               const RegistrationSettings& registration, const WebServerOptions& web) {
    // Reads "4096 (raised from 1024)" after a raise and plain "4096" when nothing changed.
    std::string limit = std::to_string(files.After);
    if (files.After != files.Before) limit += " (raised from " + std::to_string(files.Before) + ")";
    Console::WriteLine("[System] Open-file limit " + limit + "; connection caps: " +
                       std::to_string(gateway.MaxClientSessions) + " game client sessions, " +
                       std::to_string(gateway.MaxShardConnections) + " shard connections, " +
                       std::to_string(registration.MaxConnections) + " registration connections, " +
                       std::to_string(web.MaxConnections) + " web connections, " +
                       std::to_string(web.MaxConnectionsPerAddress) + " web connections per client address.");
}

GatewaySettings GatewayPart(const DeploymentSettings& settings, LoginCounters& counters, ActivatedSockets& sockets,
                            SharedFailureCounts* sharedFailures) {
    return GatewaySettings{
        .MaxClientSessions = settings.MaxClientSessions.value_or(GatewaySettings::DefaultMaxClientSessions()),
        .MaxShardConnections = settings.MaxShardConnections.value_or(GatewaySettings::DefaultMaxShardConnections()),
        .SessionsPerAddress = settings.ClientSessionsPerAddress,
        .Budgets = {.LoginsPerMinute = settings.ClientLoginsPerMinute,
                    .MaxFailures = settings.ClientMaxFailures,
                    .FailureWindow = settings.ClientFailureWindow,
                    .MaxFailuresPerName = settings.ClientMaxFailuresPerName},
        .SharedFailures = sharedFailures,
        // Each of the program's I/O contexts runs on one thread of its own.
        .ConnectionStrand = TcpListener::ConnectionStrand::None,
        .Counters = Counted ? &counters : nullptr,
        .Sockets = &sockets,
        .ProxyProtocolFrom = settings.ProxyProtocolFrom,
    };
}

// The balancers whose header is believed, so that an operator sees from the first line why a connection was closed.
void PrintProxyProtocolFrom(const std::vector<IpNetwork>& balancers) {
    if (balancers.empty()) return;
    std::string listed;
    for (const IpNetwork& balancer : balancers) listed += (listed.empty() ? "" : ", ") + balancer.ToString();
    Console::WriteLine("[System] Game client and registration connections from " + listed +
                       " must start with a PROXY protocol header naming their client.");
}

// Names and addresses share one failure window and differ in the limit alone; the first-run setup
// is throttled with the per-name figures.
AccountRouteSettings AccountPart(const DeploymentSettings& settings) {
    const LoginThrottle::Settings perName{.MaxFailures = settings.LoginMaxFailures, .Window = settings.LoginFailureWindow};
    return AccountRouteSettings{
        .SignIn = {.PerName = perName,
                   .PerAddress = {.MaxFailures = settings.LoginMaxFailuresPerAddress,
                                  .Window = settings.LoginFailureWindow}},
        .Setup = perName,
        .Proxies = TrustedProxies(settings.TrustedProxies),
        .Inputs = AccountInputRules(settings.PasswordMinLength),
    };
}

// The web host's default share of the descriptors: the game clients and the
// shard connections have theirs, and files, the databases and the
// registration port need what is left.
std::size_t DefaultMaxWebConnections() { return OpenFileLimit::Share(8); }

WebServerOptions WebPart(const DeploymentSettings& settings, const DeploymentPaths& paths, ActivatedSockets& sockets) {
    return WebServerOptions{
        .Urls = settings.WebUrls,
        .CertificateFile = settings.WebCertificate,
        .PrivateKeyFile = settings.WebCertificateKey,
        .WorkingDirectory = paths.ContentRoot(),
        .DataDirectory = paths.DataDirectory(),
        .HeadTimeout = settings.WebHeadTimeout,
        .IdleTimeout = settings.WebIdleTimeout,
        .MaxConnections = settings.WebMaxConnections.value_or(DefaultMaxWebConnections()),
        .MaxConnectionsPerAddress = settings.WebMaxConnectionsPerAddress,
        .DebugLog = settings.DebugLog,
        .StrictTransportSecurity = settings.WebStrictTransportSecurity,
        .Hosts = settings.WebHosts.empty() ? std::nullopt : std::optional(settings.WebHosts),
        .Accounts = AccountPart(settings),
        .SessionMaxAge = settings.SessionMaxAge,
        .ConnectionStrand = TcpListener::ConnectionStrand::None,
        .Sockets = &sockets,
    };
}

// The token and the first password go over the site before anyone has set up TLS.
constexpr std::string_view PlainHttpWarning =
    "Warning: the site is plain HTTP on every address until TLS is set up (README, \"Security of every port\"): "
    "the token and passwords cross the network readable.";

// Where a listener on all IPv4 addresses is bound; empty before it is.
std::string AnyV4(uint16_t port) { return port == 0 ? std::string() : "0.0.0.0:" + std::to_string(port); }

std::string WebAddresses(const WebServer& server) {
    std::string text;
    for (const auto& endpoint : server.BoundEndpoints()) {
        if (!text.empty()) text += ", ";
        const auto address = endpoint.address();
        text += (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                std::to_string(endpoint.port());
    }
    return text;
}

std::unique_ptr<EtcdClient> ClusterClient(const DeploymentSettings& settings) {
    if (settings.EtcdEndpoints.empty()) return nullptr;
    if (settings.EtcdCertFile.has_value() != settings.EtcdKeyFile.has_value()) {
        throw std::runtime_error(std::string(SettingName::EtcdCertFile) + " and " +
                                 std::string(SettingName::EtcdKeyFile) + " go together: set both or neither.");
    }
    return std::make_unique<EtcdClient>(EtcdSettings{.Endpoints = settings.EtcdEndpoints,
                                                     .CaFile = settings.EtcdCaFile.value_or(""),
                                                     .CertFile = settings.EtcdCertFile.value_or(""),
                                                     .KeyFile = settings.EtcdKeyFile.value_or(""),
                                                     .User = settings.EtcdUser,
                                                     .Password = settings.EtcdPassword});
}

// The failure budgets' counts of a cluster, hashed with the key that the first appliance to start made.
std::unique_ptr<EtcdFailureCounts> SharedFailures(EtcdClient* etcd, const DeploymentSettings& settings) {
    if (!etcd) return nullptr;
    const std::string hashKey =
        EtcdSecretSlot(*etcd, EtcdFailureCounts::HashKeyKey(settings.EtcdPrefix)).CreateIfAbsent(Random::HexUpper(32));
    return std::make_unique<EtcdFailureCounts>(*etcd, settings.EtcdPrefix, hashKey, settings.EtcdBudgetReadLimit);
}

// How long the directory publisher's turn outlives an appliance that stopped.
constexpr std::chrono::seconds PublisherTurnLease{15};

// The link names the binary that is running, whatever directory it was started from. With the
// error_code overload a failed read gives an empty path instead of an exception.
std::filesystem::path RunningExecutable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

AccountRecovery Recovery(const DeploymentSettings& settings, const AccountStores& stores, const AuditLog& audit) {
    return AccountRecovery(*stores.Accounts, audit, *stores.SetupToken, AccountPart(settings).Inputs,
                           [](std::string_view username) {
                               return PasswordEntry::FromStandardInput("New password for " +
                                                                       Console::QuotedName(username) + ": ");
                           });
}

int RunAppliance(const std::vector<std::string>& arguments) {
    if (auto answered = AnswerBeforeStart(arguments, StatusReport::Version())) return *answered;
    const DeploymentSettings settings = DeploymentSettings::Read(Environment::Process());
    const DeploymentPaths paths = DeploymentPaths::Resolve(settings, RunningExecutable());
    // Before any data file is written: a server without its pages is no use.
    if (arguments.empty()) paths.CheckContent();
    paths.CheckDataDirectory();

    ProxyConfig config;
    // Declared before everything that uses it, so it goes last.
    const std::unique_ptr<EtcdClient> etcd = ClusterClient(settings);
    const AccountStores accountStores =
        etcd ? AccountStores::InEtcd(*etcd, settings.EtcdPrefix) : AccountStores::InFiles(paths.DataDirectory());
    AccountStore& accounts = *accountStores.Accounts;
    const AuditLog auditLog(*accountStores.Audit);
    const SetupTokenManager& setupToken = *accountStores.SetupToken;
    settings.ApplyTo(config);
    config.FederationKeysFile = paths.DataFile(config.FederationKeysFile);
    const ClusterMove::Where here{paths.DataDirectory(), config.FederationKeysFile, settings.EtcdPrefix};
    if (auto moved = ClusterMove::HandleCommand(arguments, here, etcd.get())) return *moved;
    if (auto recovered = Recovery(settings, accountStores, auditLog).HandleCommand(arguments)) return *recovered;
    const bool firstRun = !accounts.HasUsers();
    if (firstRun) {
        std::string token = setupToken.GetOrCreateToken();
        Console::WriteLine("");
        Console::WriteLine(Console::Rule);
        Console::WriteLine(" FIRST-RUN SETUP REQUIRED ");
        Console::WriteLine(" Setup Token: " + token);
        Console::WriteLine(Console::Rule);
        Console::WriteLine("");
    }
    std::unique_ptr<KeyStore> keyStore;
    if (etcd) {
        keyStore = std::make_unique<EtcdKeyStore>(*etcd, settings.EtcdPrefix);
    } else {
        keyStore = std::make_unique<FileKeyStore>(config.FederationKeysFile);
    }
    KeyStore& keys = *keyStore;
    if (!arguments.empty()) {
        return HandleCliCommand(arguments, config, keys, [&auditLog](std::string_view kind, std::string detail) {
            auditLog.Record(std::string(AuditLog::CommandLineActor), std::string(), kind, std::move(detail));
        });
    }

    PrintBanner();
    if (etcd) {
        std::string members;
        for (const auto& endpoint : settings.EtcdEndpoints) members += (members.empty() ? "" : ", ") + endpoint;
        Console::WriteLine("[Cluster] Shared state is kept in etcd at " + members + " under " + settings.EtcdPrefix + ".");
    }
    const OpenFileLimit::Change files = OpenFileLimit::RaiseToHard();
    ActivatedSockets sockets = ActivatedSockets::FromEnvironment(Environment::Process());
    ShardActivityBook shardActivity;
    LoginCounters loginCounters;
    // Before the listeners that count with it, so that it goes after them.
    const std::unique_ptr<EtcdFailureCounts> sharedFailures = SharedFailures(etcd.get(), settings);
    const GatewaySettings gatewaySettings = GatewayPart(settings, loginCounters, sockets, sharedFailures.get());
    RegistrationSettings registrationSettings{.ConnectionsPerAddress = settings.RegConnectionsPerAddress,
                                              .Activity = Counted ? &shardActivity : nullptr,
                                              .Sockets = &sockets,
                                              .ProxyProtocolFrom = settings.ProxyProtocolFrom};
    WebServerOptions webOptions = WebPart(settings, paths, sockets);
    webOptions.Accounts.SignIn.Shared = sharedFailures.get();
    PrintCaps(files, gatewaySettings, registrationSettings, webOptions);
    PrintProxyProtocolFrom(settings.ProxyProtocolFrom);
    Program program(settings.IoThreads.value_or(IoContextPool::DefaultThreads()), settings.DrainLimit);
    ShardRegistry registry(config, keys);
    registry.RestoreLiveShards(registrationSettings.Activity);
    DirectoryPayloadBuilder payloadBuilder(config, keys);
    DirectoryPublisherService publisher(config, payloadBuilder, program.Pool());
    std::unique_ptr<EtcdNonces> sharedNonces;
    std::unique_ptr<EtcdLiveShards> sharedLive;
    std::unique_ptr<EtcdElection> publisherTurn;
    std::unique_ptr<EtcdCompactor> compactor;
    if (etcd) {
        sharedNonces = std::make_unique<EtcdNonces>(*etcd, settings.EtcdPrefix,
                                                    std::chrono::seconds(ReplayCache::WindowSeconds));
        registry.ShareNonces(sharedNonces.get());
        sharedLive = std::make_unique<EtcdLiveShards>(*etcd, settings.EtcdPrefix, registry,
                                                      config.HeartbeatTimeoutSeconds, registrationSettings.Activity,
                                                      *sharedNonces);
        registrationSettings.Shared = sharedLive.get();
        publisherTurn = std::make_unique<EtcdElection>(*etcd, settings.EtcdPrefix + "publisher", PublisherTurnLease);
        publisher.TakeTurnsWith([&publisherTurn] { return publisherTurn->Holds(); });
        if (settings.EtcdCompaction.count() > 0) {
            compactor = std::make_unique<EtcdCompactor>(*etcd, settings.EtcdPrefix + "compaction",
                                                        settings.EtcdCompaction,
                                                        [&publisherTurn] { return publisherTurn->Holds(); });
        }
        payloadBuilder.UseLiveShards([&registry] { return registry.GetActiveShards(); });
    }
    RegistrationListener listener(config, registry, keys, [&program] { return program.NextIo(); }, program.Pool(),
                                  program.Sessions(), registrationSettings);
    ClientLoginListener clientListener(
        config, [&registry] { return registry.GetActiveShards(); }, program.IoPool().Executors(), program.Sessions(),
        gatewaySettings);
    TemplateRenderer templateRenderer;
    PackageGenerationService packages(config, keys, templateRenderer, program.Pool(), paths.ContentRoot());
    packages.UseBoundRegistrationPort([&listener] { return listener.BoundPort(); });
    ListenerBoard listeners;
    // The web host is built after the status that its routes read, and counts its own connections.
    std::unique_ptr<WebServer> webServer;
    const ApplianceStatus status(ApplianceStatus::Sources{
        .Logins = loginCounters,
        .Shards = shardActivity,
        .Listeners = listeners,
        .Keys = keys,
        .ActiveShards = [&registry] { return registry.GetActiveShards(); },
        .Connections =
            [&clientListener, &webServer, &webOptions] {
                return std::vector<ConnectionCount>{
                    {"client_sessions", clientListener.Sessions().InUse(), clientListener.Sessions().Limit()},
                    {"shard_connections", clientListener.ShardConnections().InUse(),
                     clientListener.ShardConnections().Limit()},
                    {"web", webServer ? webServer->ConnectionCount() : 0, webOptions.MaxConnections},
                };
            },
        .Publisher = &publisher,
    });
    const UtcTime startedUtc = UtcClock::Now();
    OutsiderAudit outsiderAudit(auditLog, program.Pool());
    const AuditRecorder webAudit(auditLog, outsiderAudit, TrustedProxies(settings.TrustedProxies), program.Pool());
    AuditRetention auditRetention(*accountStores.Audit, program.Pool(), settings.AuditRetention);
    const WebDependencies webDependencies{
        .Accounts = accounts,
        .Keys = keys,
        .SetupToken = setupToken,
        .Packages = packages,
        .Pool = program.Pool(),
        .Passwords = PasswordWork(program.PasswordPool()),
        .ShardActivity = &shardActivity,
        .Status = [&status, startedUtc] { return StatusReport::ToJson(status.Read(), startedUtc); },
        .Activity =
            [&loginCounters, &shardActivity] {
                return ActivityReport::ToJson(loginCounters, shardActivity, LoginCounters::PerMinuteCounts::CurrentMinute(),
                                              UtcClock::Now());
            },
        .SessionKey = accountStores.SessionKey.get(),
        .EndedSessions = accountStores.EndedSessions.get(),
        .Audit = &webAudit,
    };
    if (firstRun) {
        webOptions.Listening = [](const std::string& url, bool plainHttpOnly) {
            Console::WriteLine("Open the web site at " + url + " and enter this token.");
            if (plainHttpOnly) Console::WriteLine(PlainHttpWarning);
        };
    }
    webServer = WebServer::Create(webDependencies, WebRuntime{[&program] { return program.NextIo(); }, program.Tasks()},
                                  webOptions);
    std::unique_ptr<MetricsServer> metrics;
    if (settings.MetricsUrls && !Text::Trim(*settings.MetricsUrls).empty()) {
        metrics = std::make_unique<MetricsServer>(*settings.MetricsUrls, settings.MetricsHosts, status, program.Pool(),
                                                  [&program] { return program.NextIo(); }, program.Tasks());
    }

    program.AddActivity("Web host", 2, listeners.Watch("Web host", [&webServer] { return WebAddresses(*webServer); },
                                                       [&](const Shutdown& s) { return webServer->RunAsync(s); }));
    program.AddActivity("Registration listener", 0,
                        listeners.Watch("Registration listener", [&listener] { return AnyV4(listener.BoundPort()); },
                                        [&](const Shutdown& s) { return listener.StartAsync(s); }));
    program.AddActivity("Client login listener", 1,
                        listeners.Watch("Client login listener",
                                        [&clientListener] { return AnyV4(clientListener.BoundPort()); },
                                        [&](const Shutdown& s) { return clientListener.StartAsync(s); }));
    program.AddActivity("Directory publisher", 3, [&](const Shutdown& s) { return publisher.StartAsync(s); });
    program.AddActivity("Audit retention", 5, [&](const Shutdown& s) { return auditRetention.StartAsync(s); });
    program.AddActivity("Outsiders' audit sums", 6, [&](const Shutdown& s) { return outsiderAudit.StartAsync(s); });
    if (compactor) {
        program.AddActivity("etcd compaction", 7, [&](const Shutdown& s) { return compactor->StartAsync(s); });
    }
    if (metrics) {
        program.AddActivity("Metrics listener", 4,
                            listeners.Watch("Metrics listener", [&metrics] { return metrics->BoundText(); },
                                            [&](const Shutdown& s) { return metrics->RunAsync(s); }));
    }

    return program.Run([] { Console::WriteLine("[WebUX] Starting on http://0.0.0.0:5000"); });
}

}  // namespace

// Turns a standard exception that leaves RunAppliance into one line on the error console and exit
// code 1; otherwise RunAppliance's result is the exit code.
int main(int argc, char** argv) {
    // A console or peer that went away must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Leaves out argv[0], the program's name, so that an empty vector means "run the server".
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return RunAppliance(arguments);
    } catch (const std::exception& e) {
        Console::WriteErrorLine(std::string("Start-up failed: ") + e.what());
        return 1;
    }
}

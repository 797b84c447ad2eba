// The composition root: builds the components in start-up order and hands
// the long-running activities to the Program.
#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "accounts/AuthStore.h"
#include "accounts/SetupTokenManager.h"
#include "core/ActivatedSockets.h"
#include "core/Console.h"
#include "core/DeploymentPaths.h"
#include "core/DeploymentSettings.h"
#include "core/Environment.h"
#include "core/Program.h"
#include "core/ProxyConfig.h"
#include "directory/DirectoryPayloadBuilder.h"
#include "directory/DirectoryPublisherService.h"
#include "federation/CliCommandHandler.h"
#include "federation/FileKeyStore.h"
#include "federation/RegistrationListener.h"
#include "federation/ShardRegistry.h"
#include "gateway/ClientLoginListener.h"
#include "packages/PackageGenerationService.h"
#include "packages/TemplateRenderer.h"
#include "web/WebDependencies.h"
#include "web/WebServer.h"

using namespace quorvel;

namespace {

void PrintBanner() {
    Console::WriteLine(Console::Rule);
    Console::WriteLine("   Quorvel Federated Login Proxy Appliance       ");
    Console::WriteLine(Console::Rule);
}

GatewaySettings GatewayPart(const DeploymentSettings& settings, ActivatedSockets& sockets) {
    return GatewaySettings{
        .MaxClientSessions = settings.MaxClientSessions.value_or(GatewaySettings::DefaultMaxClientSessions()),
        .MaxShardConnections = settings.MaxShardConnections.value_or(GatewaySettings::DefaultMaxShardConnections()),
        // Each of the program's I/O contexts runs on one thread of its own.
        .ConnectionStrand = TcpListener::ConnectionStrand::None,
        .Sockets = &sockets,
    };
}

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

WebServerOptions WebPart(const DeploymentSettings& settings, const DeploymentPaths& paths, ActivatedSockets& sockets) {
    return WebServerOptions{
        .Urls = settings.WebUrls,
        .CertificateFile = settings.WebCertificate,
        .PrivateKeyFile = settings.WebCertificateKey,
        .WorkingDirectory = paths.ContentRoot(),
        .DataDirectory = paths.DataDirectory(),
        .HeadTimeout = settings.WebHeadTimeout,
        .IdleTimeout = settings.WebIdleTimeout,
        .MaxConnections = settings.WebMaxConnections,
        .DebugLog = settings.DebugLog,
        .Accounts = AccountPart(settings),
        .ConnectionStrand = TcpListener::ConnectionStrand::None,
        .Sockets = &sockets,
    };
}

std::filesystem::path RunningExecutable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

int RunAppliance(const std::vector<std::string>& arguments) {
    const DeploymentSettings settings = DeploymentSettings::Read(Environment::Process());
    const DeploymentPaths paths = DeploymentPaths::Resolve(settings, RunningExecutable());
    // Before any data file is written: a server without its pages is no use.
    if (arguments.empty()) paths.CheckContent();
    paths.CheckDataDirectory();

    ProxyConfig config;
    AuthStore authStore(paths.DataFile("auth.db"));
    authStore.Initialize();
    const SetupTokenManager setupToken(paths.DataFile(SetupTokenManager::DefaultFileName));
    const bool firstRun = !authStore.HasUsers();
    if (firstRun) {
        std::string token = setupToken.GetOrCreateToken();
        Console::WriteLine("");
        Console::WriteLine(Console::Rule);
        Console::WriteLine(" FIRST-RUN SETUP REQUIRED ");
        Console::WriteLine(" Setup Token: " + token);
        Console::WriteLine(Console::Rule);
        Console::WriteLine("");
    }
    settings.ApplyTo(config);
    config.FederationKeysFile = paths.DataFile(config.FederationKeysFile);
    FileKeyStore keys(config.FederationKeysFile);
    if (!arguments.empty()) {
        return HandleCliCommand(arguments, config, keys);
    }

    PrintBanner();
    ActivatedSockets sockets = ActivatedSockets::FromEnvironment(Environment::Process());
    Program program(settings.IoThreads.value_or(IoContextPool::DefaultThreads()), settings.DrainLimit);
    ShardRegistry registry(config, keys);
    DirectoryPayloadBuilder payloadBuilder(config, keys);
    DirectoryPublisherService publisher(config, payloadBuilder, program.Pool());
    RegistrationListener listener(config, registry, keys, [&program] { return program.NextIo(); }, program.Pool(),
                                  program.Sessions(), RegistrationSettings{.Sockets = &sockets});
    ClientLoginListener clientListener(
        config, [&registry] { return registry.GetActiveShards(); }, [&program] { return program.NextIo(); },
        program.Sessions(), GatewayPart(settings, sockets));
    TemplateRenderer templateRenderer;
    PackageGenerationService packages(config, keys, templateRenderer, program.Pool(), paths.ContentRoot());
    const WebDependencies webDependencies{
        .Accounts = authStore,
        .Keys = keys,
        .SetupToken = setupToken,
        .Packages = packages,
        .Pool = program.Pool(),
        .Passwords = PasswordWork(program.PasswordPool()),
    };
    WebServerOptions webOptions = WebPart(settings, paths, sockets);
    if (firstRun) {
        webOptions.Listening = [](const std::string& url) {
            Console::WriteLine("Open the web site at " + url + " and enter this token.");
        };
    }
    auto webServer = WebServer::Create(webDependencies, WebRuntime{[&program] { return program.NextIo(); }, program.Tasks()},
                                       std::move(webOptions));
    program.AddActivity("Web host", 2, [&](const Shutdown& s) { return webServer->RunAsync(s); });
    program.AddActivity("Registration listener", 0, [&](const Shutdown& s) { return listener.StartAsync(s); });
    program.AddActivity("Client login listener", 1, [&](const Shutdown& s) { return clientListener.StartAsync(s); });
    program.AddActivity("Directory publisher", 3, [&](const Shutdown& s) { return publisher.StartAsync(s); });

    return program.Run([] { Console::WriteLine("[WebUX] Starting on http://0.0.0.0:5000"); });
}

}  // namespace

int main(int argc, char** argv) {
    // A console or peer that went away must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return RunAppliance(arguments);
    } catch (const std::exception& e) {
        Console::WriteErrorLine(std::string("Start-up failed: ") + e.what());
        return 1;
    }
}

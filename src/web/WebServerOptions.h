#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/TcpListener.h"
#include "web/AccountRouteSettings.h"

namespace quorvel {

// Settings of the web host; the program maps them from its deployment settings.
struct WebServerOptions {
    std::optional<std::string> Urls;             // none: the listen address variable does not exist
    std::optional<std::string> CertificateFile;  // PEM chain, for https addresses
    std::optional<std::string> PrivateKeyFile;   // PEM
    // The content root: Web/Pages and Web/Protected lie below it.
    std::filesystem::path WorkingDirectory = std::filesystem::current_path();
    std::filesystem::path DataDirectory;         // of the session key file; empty: the working directory
    std::string SessionKeyFile = "session.key";  // relative to DataDirectory
    // A whole request head must arrive within this: the first from the connect, later ones from their first byte.
    std::chrono::milliseconds HeadTimeout{10'000};
    std::chrono::milliseconds IdleTimeout{30'000};   // between requests
    std::chrono::milliseconds BodyTimeout{30'000};   // for the body after its head
    std::chrono::milliseconds WriteTimeout{30'000};  // for sending one answer
    std::chrono::milliseconds DrainLimit{1'500};     // for requests in progress at shutdown
    std::size_t MaxConnections = 1024;
    std::size_t MaxConnectionsPerAddress = 32;
    // The whole head: start line and every field.
    std::size_t HeaderLimit = 16 * 1024;
    std::size_t MaxHeaderFields = 100;
    std::size_t BodyLimit = 1024 * 1024;
    bool DebugLog = false;  // binding failures on the console
    bool StrictTransportSecurity = true;  // on answers sent over https
    // The names a Host header may give besides the address reached and
    // localhost (others get 421); none: every Host is answered.
    std::optional<std::vector<std::string>> Hosts;
    AccountRouteSettings Accounts;
    // A session started by a sign-in ends this long after it, renewed or not.
    std::chrono::seconds SessionMaxAge{7 * 24 * 3600};
    // Called once every address listens, with the first one's URL as a browser
    // on another machine would open it (an any-address becomes the host name),
    // and whether every address is plain http.
    std::function<void(const std::string& url, bool plainHttpOnly)> Listening = nullptr;
    // None when each connection executor's context runs on one thread, as the program's do.
    TcpListener::ConnectionStrand ConnectionStrand = TcpListener::ConnectionStrand::PerConnection;
    // Sockets passed by the service manager; none: the host binds its addresses.
    ActivatedSockets* Sockets = nullptr;
};

}  // namespace quorvel

/*
 * Builds the web host's options from the process environment. It starts from the defaults in
 * WebServerOptions and overwrites a field only when its variable is set, so an unset one keeps its
 * default. A number that does not parse or lies out of range throws and names its variable instead
 * of falling back to the default.
 */
#include "web/WebServerOptions.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/Text.h"
#include "web/ListenAddresses.h"
#include "web/RequestBinder.h"

namespace quorvel {

namespace {

// A variable set to an empty text gives an engaged optional holding "", not nullopt, so it still
// reaches the field or the number parser.
std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

template <typename Duration>
void ReadDuration(const char* name, Duration& target) {
    if (auto value = Environment(name)) {
        // Zero is refused, and the top of the range is about 24.8 days in milliseconds.
        auto parsed = Text::TryParseInteger(*value, 1, INT32_MAX);
        if (!parsed) throw std::invalid_argument(std::string(name) + " must be a positive whole number of milliseconds.");
        target = Duration(*parsed);
    }
}

}  // namespace

WebServerOptions WebServerOptions::FromEnvironment() {
    WebServerOptions options;
    options.Urls = Environment(std::string(ListenAddresses::VariableName).c_str());
    options.CertificateFile = Environment("QUORVEL_WEB_CERTIFICATE");
    options.PrivateKeyFile = Environment("QUORVEL_WEB_CERTIFICATE_KEY");
    ReadDuration("QUORVEL_WEB_HEAD_TIMEOUT_MS", options.HeadTimeout);
    ReadDuration("QUORVEL_WEB_IDLE_TIMEOUT_MS", options.IdleTimeout);
    if (auto value = Environment("QUORVEL_WEB_MAX_CONNECTIONS")) {
        auto parsed = Text::TryParseInteger(*value, 1, 1'000'000);
        if (!parsed) throw std::invalid_argument("QUORVEL_WEB_MAX_CONNECTIONS must be a whole number from 1 to 1000000.");
        options.MaxConnections = static_cast<size_t>(*parsed);
    }
    if (auto level = Environment(RequestBinder::DebugLogVariable)) {
        options.DebugLog = Text::EqualsIgnoreCase(*level, "Debug") || Text::EqualsIgnoreCase(*level, "Trace");
    }
    return options;
}

}  // namespace quorvel

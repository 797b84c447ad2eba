#include "core/ProxyConfig.h"

#include <cstdlib>

#include "core/DirectoryEndpointSetting.h"
#include "core/Text.h"

namespace quorvel {

ReservedNameSet ProxyConfig::DefaultReservedShardNames() {
    return ReservedNameSet{"Atlantic",     "Europa",    "Chesapeake", "Great Lakes", "Pacific",        "Catskills",
                           "Lake Superior", "Napa Valley", "Baja",     "Sonoma",      "Origin",         "Siege Perilous",
                           "Mugen",        "Yamato",    "Asuka",      "Wakoku",      "Hokuto",         "Izumo",
                           "Sakura",       "Mizuho",    "Formosa",    "Arirang",     "Balhae",         "Oceania",
                           "Drachenfels",  "Legends",   "Lake Austin"};
}

std::string ProxyConfig::DefaultDirectoryEndpoint() { return DirectoryEndpointSetting; }

std::optional<std::string> ProxyConfig::ProcessEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void ProxyConfig::ApplyEnvironmentOverrides(const Environment& environment) {
    if (auto keys = environment("FEDERATION_KEYS_FILE"); keys && !keys->empty()) FederationKeysFile = *keys;
    if (auto port = environment("CLIENT_PORT")) {
        if (auto parsed = Text::TryParseInt32(*port)) ClientPort = *parsed;
    }
    if (auto port = environment("REG_PORT")) {
        if (auto parsed = Text::TryParseInt32(*port)) RegistrationPort = *parsed;
    }
    if (auto require = environment("QUORVEL_REQUIRE_SIGNED_FRAMES")) {
        const std::string value(Text::Trim(*require));
        RequireSignedFrames = Text::EqualsIgnoreCase(value, "1") || Text::EqualsIgnoreCase(value, "true") ||
                              Text::EqualsIgnoreCase(value, "yes") || Text::EqualsIgnoreCase(value, "on");
    }
    if (auto key = environment(DirectoryApiKeyVariable)) DirectoryApiKey = *key;
    if (auto threads = environment("QUORVEL_IO_THREADS")) {
        if (auto parsed = Text::TryParseInteger(*threads, 1, 1024)) IoThreads = static_cast<int32_t>(*parsed);
    }
    if (auto endpoint = environment(DirectoryEndpointVariable)) DirectoryEndpoint = *endpoint;
}

}  // namespace quorvel

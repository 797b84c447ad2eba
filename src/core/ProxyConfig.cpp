/*
 * Supplies the defaults that the member initializers of ProxyConfig ask for when a config is
 * created.
 */
#include "core/ProxyConfig.h"

#include "core/DirectoryEndpointSetting.h"

namespace quorvel {

// Each call builds a new set, so a config can add names without changing another's. Lookups ignore
// letter case, so one spelling of each name is enough.
ReservedNameSet ProxyConfig::DefaultReservedShardNames() {
    return ReservedNameSet{"Atlantic",     "Europa",    "Chesapeake", "Great Lakes", "Pacific",        "Catskills",
                           "Lake Superior", "Napa Valley", "Baja",     "Sonoma",      "Origin",         "Siege Perilous",
                           "Mugen",        "Yamato",    "Asuka",      "Wakoku",      "Hokuto",         "Izumo",
                           "Sakura",       "Mizuho",    "Formosa",    "Arirang",     "Balhae",         "Oceania",
                           "Drachenfels",  "Legends",   "Lake Austin"};
}

std::string ProxyConfig::DefaultDirectoryEndpoint() { return DirectoryEndpointSetting; }

}  // namespace quorvel

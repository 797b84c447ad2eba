#include "packages/PackageReadme.h"

#include <cstdio>
#include <ctime>

namespace quorvel {

namespace {

// 2025-03-07 18:04:09Z
std::string FormatGeneratedTime(UtcTime time) {
    // The division drops the fraction of a second.
    std::time_t seconds = static_cast<std::time_t>(time.Ticks / UtcTime::TicksPerSecond);
    std::tm parts{};
    // gmtime_r writes into the caller's struct, so packages built at the same time on several pool
    // threads do not share a result, as they could with gmtime.
    gmtime_r(&seconds, &parts);
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0: 125 and 2 print as 2025-03.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

// The page is written with LF; the package's text uses CR LF throughout.
std::string WithCrLf(std::string_view text) {
    std::string out;
    // Room for one line break per 32 characters; this is a hint, and a text with more breaks just
    // makes the string grow.
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        // Puts a CR before each LF: "a", LF, "b" grows from 3 bytes to 4. Text that already has CR
        // LF would end up with CR CR LF, so a text may pass through here only once.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The shard's facts as strings, ready to be joined with the text; OwnersPage converts the numbers
// once for the helpers and itself.
struct Values {
    std::string Id;
    std::string Name;
    std::string Host;
    std::string Port;
    std::string LoginPort;
    std::string GamePort;
};

std::string WhereTheScriptGoes(std::string_view group, const Values& v) {
    if (group == "RunUO")
        return "Put FederationBridge.cs anywhere below Scripts/ and restart the shard: RunUO compiles it\n"
               "with its other scripts and calls its Initialize() at start.\n";
    if (group == "ModernUO")
        return "Put FederationBridge.cs anywhere below Projects/UOContent/, rebuild and start the shard:\n"
               "ModernUO calls its Initialize() at start.\n";
    return "Stand-alone, beside any emulator (Sphere, UOX3, POL, ...), on the shard's machine:\n"
           "\n"
           "    mcs -out:FederationBridge.exe FederationBridge.cs     (or csc)\n"
           "    mono FederationBridge.exe                             (keep it running)\n"
           "\n"
           "Before every heartbeat it asks the shard on its login port at 127.0.0.1 (or:\n"
           "mono FederationBridge.exe <host> [<port>]) for its player count, with the status poll\n"
           "that shard lists send (ConnectUO's, F1 00 04 FF). Sphere answers it with CUOStatus=1 in\n"
           "sphere.ini, UOX3 with FREESHARDSERVERPOLL=1 and OVERLOADPACKETS=1 in uox.ini (all three\n"
           "the default), ModernUO too. POL answers it only through a packet hook its owner writes\n"
           "(its core lets 0xF1 through at login for that). RunUO answers it on Windows only: under\n"
           "Mono it closes the connection before its answer is out, so a RunUO shard takes the RunUO\n"
           "package instead. A shard that does not answer is listed with 0 players, and the bridge\n"
           "says so once.\n"
           "\n"
           "Inside a .NET shard of your own instead: add FederationBridge.cs to its sources, delete\n"
           "QuorvelFederationBridgeProgram at the end of the file, call QuorvelFederationBridge.Start()\n"
           "at start-up and QuorvelFederationBridge.Report(players, load) when the figures change.\n"
           "\n"
           "This package's login port is " +
           v.LoginPort + ".\n";
}

std::string Limits(std::string_view group) {
    if (group == "RunUO")
        return "The bridge exempts the appliance's address from IPLimiter at start. Also set, in\n"
               "Scripts/Accounting:\n"
               "\n"
               "- AccountAttackLimiter.cs: Enabled = false. A login of a player without an account here\n"
               "  is a failed login from the appliance's one address; after three RunUO holds the next\n"
               "  login through the appliance 10 s, after five 20 s: as long as the appliance waits, or\n"
               "  longer.\n";
    if (group == "ModernUO")
        return "ModernUO's connection limiter (IPRateLimiter) lets a public address open 10 connections\n"
               "in 10 seconds, then blocks it for up to an hour; it has no exemption list and no\n"
               "setting. The bridge says at start whether the appliance's address is private. When it\n"
               "is public, either\n"
               "\n"
               "- let the appliance reach the shard over a private network (a VPN or WireGuard tunnel):\n"
               "  in FederationBridge.cs set ProxyHost to the appliance's address on it and ShardIp to\n"
               "  the shard's, and in Configuration/modernuo.json set \"serverListing.address\" to the\n"
               "  shard's public address, so that players are sent where they can connect; or\n"
               "\n"
               "- change the limiter: new IPRateLimiter(10, 10000, ...) in NetState.Network.cs.\n";
    return "Sphere counts the appliance and the bridge like any player: set MaxPings=100000,\n"
           "ConnectingMaxIp=1000 and MaxConnectRequestsPerIP=0 in sphere.ini (MaxPings=0 blocks\n"
           "every connection). With the shipped limits the bridge's own polls get 127.0.0.1 blocked\n"
           "after about 14.5 minutes; Sphere then closes each poll's connection at once, and the\n"
           "bridge says so. Any other per-address connection or login limit of your emulator must\n"
           "let the appliance's address through.\n";
}

// Puts the emulator's own switch first and then the reason for it, which is the same for all
// groups.
std::string Accounts(std::string_view group) {
    std::string text;
    if (group == "RunUO")
        text = "Set AutoAccountCreation = false in Scripts/Accounting/AccountHandler.cs (on by default).\n";
    else if (group == "ModernUO")
        text = "Set \"accountHandler.enableAutoAccountCreation\": false in Configuration/modernuo.json (on\n"
               "by default).\n";
    else
        text = "Turn automatic account creation off: UOX3 INTERNALACCOUNTCREATION=0 in uox.ini; Sphere\n"
               "AccApp other than 2.\n";
    // Begins with "Otherwise", so it makes sense only after one of the instructions above.
    return text +
           "Otherwise the shard creates an account, with the player's password, for every player of\n"
           "the federation who logs in through the appliance and has none here.\n"
           "\n"
           "Most players of the federation have no account on this shard, and the shard answers\n"
           "their logins with 0x82 (login refused). That is expected: the appliance offers each\n"
           "player only the shards that accepted.\n";
}

// The lines an owner compares with the console. Four leading spaces make Markdown show them as
// code, so that placeholders such as <address> appear as written and are not taken for HTML tags.
std::string StartLines(std::string_view group, const Values& v) {
    if (group == "RunUO") return "    [Federation] <address> (the login appliance) is exempt from the IP limiter.\n";
    // Both forms are given, because the bridge finds out only at start whether the appliance's
    // address is private.
    if (group == "ModernUO")
        return "    [Federation] The login appliance's address <address> is private: ModernUO's connection "
               "limiter lets its logins through.\n"
               "\n"
               "or, when the address is public (see \"Limits that count the appliance\"):\n"
               "\n"
               "    [Federation] The login appliance's address <address> is public: ModernUO limits it to 10 "
               "logins per 10 seconds, then blocks it for up to an hour. Reach the appliance over a private "
               "network (VPN, WireGuard) or change ModernUO's IPRateLimiter: see the package's README.md.\n";
    // With the name Alpha, host h and port 7000 this begins "Bridge for Alpha: heartbeats to
    // h:7000". The polled <host>:<port> stays a placeholder, since the bridge's command line can
    // change it.
    return "    [Federation] Bridge for " + v.Name + ": heartbeats to " + v.Host + ":" + v.Port +
           " every 30 s, players from the status poll of <host>:<port>.\n"
           "\n"
           "(stand-alone only; inside a .NET shard the bridge prints nothing at start).\n";
}

std::string StatusPollLines(std::string_view group) {
    if (group == "RunUO" || group == "ModernUO") return "";
    return "\n"
           "Stand-alone, when the shard does not answer the status poll, and when it answers again:\n"
           "\n"
           "    [Federation] No status answer from <host>:<port> (<reason>): heartbeats report 0 players. "
           "The shard must answer the ConnectUO status poll on its login port.\n"
           "    [Federation] Status answers from <host>:<port> again.\n"
           "\n"
           "When the shard closes the poll's connection at once, before any byte, it limits or bans the\n"
           "bridge's address (or answers no poll), and the bridge says instead\n"
           "\n"
           "    [Federation] <host>:<port> closed the status poll's connection at once, with 0 bytes: "
           "heartbeats report 0 players. Is this machine's address limited or banned there? Sphere blocks an "
           "address over MaxPings, ConnectingMaxIp or MaxConnectRequestsPerIP: set MaxPings=100000, "
           "ConnectingMaxIp=1000 and MaxConnectRequestsPerIP=0 in sphere.ini (and CUOStatus=1 for the answer). "
           "RunUO under Mono closes every poll so: use the RunUO package.\n";
}

}  // namespace

// The stamp comes last, where a reader of the older packages finds it.
std::string PackageReadme::Text(const Facts& facts) {
    return Installation(facts) + "\r\n\r\n" + OwnersPage(facts) + "\r\nGenerated:\r\n" +
           FormatGeneratedTime(facts.Generated);
}

std::string PackageReadme::Installation(const Facts& facts) {
    // The stand-alone bridge runs beside the emulator: nothing goes into its scripts.
    const std::string steps =
        facts.TemplateGroup == "SharedDotNet"
            ? "1. Compile FederationBridge.cs on the shard's machine:\r\n\r\n"
              "    mcs -out:FederationBridge.exe FederationBridge.cs     (or csc)\r\n\r\n"
              "2. Run it beside the shard, and keep it running:\r\n\r\n"
              "    mono FederationBridge.exe                             (on Windows: FederationBridge.exe)\r\n\r\n"
              "3. Verify that federation heartbeats begin appearing in the Login Appliance dashboard.\r\n\r\n"
              "Inside a .NET shard of your own instead, see \"Where the script goes\" below."
            : "1. Copy FederationBridge.cs into your emulator's script directory.\r\n\r\n"
              "2. Recompile the shard.\r\n\r\n"
              "3. Start the shard.\r\n\r\n"
              "4. Verify that federation heartbeats begin appearing in the Login Appliance dashboard.";
    return "# Quorvel Federation Package\r\n\r\nShard Name:\r\n" + facts.Shard.ShardName.value_or(std::string()) +
           "\r\n\r\nShard Id:\r\n" + facts.ShardId + "\r\n\r\nEmulator:\r\n" +
           facts.Shard.EmulatorType.value_or(std::string()) + "\r\n\r\nInstallation\r\n\r\n" + steps;
}

std::string PackageReadme::OwnersPage(const Facts& facts) {
    const Values v{.Id = facts.ShardId,
                   .Name = facts.Shard.ShardName.value_or(std::string()),
                   .Host = std::string(facts.PublicHost),
                   .Port = std::to_string(facts.RegistrationPort),
                   .LoginPort = std::to_string(facts.Shard.LoginPort),
                   .GamePort = std::to_string(facts.Shard.GamePort)};
    const std::string group(facts.TemplateGroup);
    const std::string refused = "    [Federation] Appliance refused the heartbeat: ERR|";
    const std::string page =
        "## For the shard's owner\n"
        "\n"
        "This package holds the " + group + " bridge for " + v.Name + " (" + v.Id + "). While its\n"
        "heartbeats arrive, the login appliance at " + v.Host + " offers the shard to its players.\n"
        "For another emulator, ask the appliance's operator to set the shard's emulator (RunUO,\n"
        "ModernUO, or SharedDotNet for any other) and to send you the package again.\n"
        "\n"
        "### Keep FederationBridge.cs private\n"
        "\n"
        "FederationBridge.cs holds this shard's secret (FederationSecret): whoever has the file\n"
        "can sign heartbeats as this shard. Do not publish it: not in a public repository, a\n"
        "forum, a chat or a screenshot. Keep it readable by the shard's own account only. When it\n"
        "has leaked, ask the appliance's operator to delete the shard and authorise it again,\n"
        "which gives it a new secret, and install the new package.\n"
        "\n"
        "### What to open\n"
        "\n"
        "- Outbound TCP from the shard's machine to " + v.Host + ":" + v.Port + ", the appliance's\n"
        "  registration port: one short connection per heartbeat, every 30 seconds.\n"
        "- Inbound TCP to the shard's login port, " + v.LoginPort + ", from the appliance: it passes each\n"
        "  player's login on to the shard there.\n"
        "- Inbound TCP to the shard's game port, " + v.GamePort + ", from the players, as for any shard.\n"
        "  Game traffic never goes through the appliance.\n"
        "\n"
        "### Where the script goes\n"
        "\n" +
        WhereTheScriptGoes(group, v) +
        "\n"
        "The bridge signs every heartbeat with its time and a one-time nonce (the stamped v2 form),\n"
        "so a captured heartbeat cannot be sent again. The shard's clock must be within 2 minutes\n"
        "of UTC (NTP).\n"
        "\n"
        "### Limits that count the appliance\n"
        "\n"
        "Every player's login reaches this shard from the appliance's one address. Per-address\n"
        "limits built for players block the appliance after a few logins, and then every login\n"
        "through the appliance fails here.\n"
        "\n"
        "The appliance limits each player's own address before any shard is asked: 10 logins a\n"
        "minute, 8 connections at once, 5 failed logins of one account name in 15 minutes, and\n"
        "for each account name, after 20 failures from any addresses, one login every 30 s. One\n"
        "player's flood of guesses stops there, so lifting the limits below for the appliance's\n"
        "address costs this shard no protection against password guessing through it; they still\n"
        "count every player together and must still be lifted.\n"
        "\n" +
        Limits(group) +
        "\n"
        "### Accounts\n"
        "\n" +
        Accounts(group) +
        "\n"
        "### What the console shows\n"
        "\n"
        "At start, the shard's console shows\n"
        "\n" +
        StartLines(group, v) +
        "\n"
        "Then nothing more while heartbeats are accepted. The appliance's operator sees, for each\n"
        "heartbeat, on the appliance's console\n"
        "\n"
        "    [Registry] Heartbeat OK: " + v.Name + " (<address>:" + v.GamePort +
        ") [Load: <load>%] [Players: <players>]\n"
        "\n"
        "and the shard as Online on the appliance's site.\n"
        "\n"
        "When a heartbeat fails, the bridge prints one line, not one per heartbeat, and when they\n"
        "are accepted again\n"
        "\n"
        "    [Federation] Heartbeats accepted again.\n"
        "\n"
        "The failures:\n"
        "\n"
        "    [Federation] Heartbeat to " + v.Host + ":" + v.Port + " failed: <reason>\n"
        "\n"
        "The appliance cannot be reached: check the outbound rule above, that " + v.Host + "\n"
        "resolves on the shard's machine, and ask the operator whether the appliance runs. With\n"
        "\"the appliance did not greet as expected\" something else answers on that port.\n"
        "\n" +
        refused + "Unauthorized: ShardId '" + v.Id + "' is not authorized or has been revoked.\n"
        "\n"
        "The operator has revoked or deleted the shard.\n"
        "\n" +
        refused + "Unauthorized: ShardName '<name>' does not match authorized name '" + v.Name + "'.\n"
        "\n"
        "ShardName in FederationBridge.cs is not the shard's name on the appliance: install the\n"
        "file as it came.\n"
        "\n" +
        refused + "Unauthorized: Invalid HMAC signature for '" + v.Id + "'.\n"
        "\n"
        "The secret in FederationBridge.cs is not the shard's (an older package, or an edited\n"
        "file), or the shard's clock is more than 2 minutes off: set the clock, install the\n"
        "current package.\n"
        "\n" +
        refused + "Too many stamped frames for '" + v.Id + "' within the window.\n"
        "\n"
        "More than one bridge runs for this shard: stop all but one.\n"
        "\n" +
        refused + "Charter Violation (Article II): Shard name '" + v.Name + "' uses a reserved official name.\n"
        "\n"
        "The name contains the name of an official shard: the operator must rename the shard.\n"
        "\n" +
        refused + "Malformed registration frame\n"
        "\n"
        "The shard's id or name contains \"|\": the operator must choose one without it.\n"
        "\n" +
        refused + "Invalid numeric or IP fields\n"
        "\n"
        "FederationBridge.cs was edited: ShardIp is not an address, or a port is outside 1 to\n"
        "65535.\n" +
        StatusPollLines(group);
    return WithCrLf(page);
}

}  // namespace quorvel

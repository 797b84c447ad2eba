/*
 * Checks how deployment settings are read from environment variables: which values are taken,
 * which are refused and with what text, and how the result reaches ProxyConfig. Tests pass a map
 * through Over to DeploymentSettings::Read, which gives a settings record or throws SettingsError,
 * whose text RefusalOf returns. The table from DeploymentSettings::Variables() drives several
 * tests, and the README's configuration table is parsed and held against it. A new variable
 * therefore needs a README row, a case in which it is taken and, when its Expects is not empty,
 * malformed samples. EnvironmentTest alone works on the real process environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/DeploymentSettings.h"
#include "core/Text.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Variables = std::map<std::string, std::string>;

// 43 characters and one "=" pad, the length that 32 bytes have in Base64. The malformed samples
// append a line break to it, so it has to stay well formed itself for them to test the addition.
constexpr const char* GoodKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// The map is captured by value because callers pass temporaries that may be gone when the
// Environment is asked.
Environment Over(const Variables& variables) {
    return Environment([variables](const std::string& name) -> std::optional<std::string> {
        auto it = variables.find(name);
        // An absent name gives nullopt and not "", since several tests depend on unset and
        // set-but-empty being told apart.
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
}

// The reader sees just the variables in the map, so a QUORVEL_ variable exported in the shell that
// runs the tests cannot change a result.
DeploymentSettings ReadFrom(const Variables& variables) { return DeploymentSettings::Read(Over(variables)); }

// The refusal's text; empty when the settings were taken.
std::string RefusalOf(const Variables& variables) {
    // Only SettingsError counts as a refusal. Another exception leaves this function and fails the
    // test, so a crash in parsing is not mistaken for a proper refusal.
    try {
        ReadFrom(variables);
    } catch (const SettingsError& e) {
        return e.what();
    }
    return "";
}

// The returned reference outlives the local `all`, so this relies on Variables() handing out a
// view of storage that stays in place and not a container of its own. An unknown name throws,
// which exposes a misspelt key in the malformed samples.
const DeploymentSettings::Variable& VariableNamed(std::string_view name) {
    auto all = DeploymentSettings::Variables();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.Name == name; });
    if (it == all.end()) throw std::logic_error("no variable " + std::string(name));
    return *it;
}

std::vector<std::string> VariableNames() {
    std::vector<std::string> names;
    for (const auto& variable : DeploymentSettings::Variables()) names.emplace_back(variable.Name);
    return names;
}

// Holds the first and third cells of a row. The second must be there, but its text is dropped.
struct ReadmeRow {
    std::string Name;
    std::string Default;
};

// Blanks go first, then one pair of backticks, so " `3000` " becomes "3000". Text without a
// backtick at both ends stays as it is, and the size check keeps a lone backtick from counting as
// both ends.
std::string WithoutBackticks(std::string_view cell) {
    cell = Text::Trim(cell);
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
    return std::string(cell);
}

// The rows of the table under "## Configuration" in the README.
std::vector<ReadmeRow> ReadmeConfigurationTable() {
    // QUORVEL_README is a macro the build has to define as the path of the README. A file that
    // cannot be opened throws, because returning no rows would look like an empty table.
    std::ifstream file(QUORVEL_README);
    if (!file) throw std::runtime_error("cannot read " + std::string(QUORVEL_README));
    std::vector<ReadmeRow> rows;
    bool inSection = false;
    for (std::string line; std::getline(file, line);) {
        // The blank in "## " matters: a "### " line does not match, so a subheading above the
        // table does not end the section. The next heading of the same level does.
        if (line.starts_with("## ")) {
            if (inSection) break;
            inSection = line == "## Configuration";
            continue;
        }
        // Rows are recognised by a backtick in the first cell, which passes over the header and
        // the dashes below it. Once a row has been found, the first line not starting with "|"
        // ends the table, so a second table in the section is not read.
        if (!inSection || !line.starts_with("| `")) {
            if (!rows.empty() && !line.starts_with("|")) break;
            continue;
        }
        // Dropping the leading "|" avoids an empty first cell, and getline yields nothing after
        // the final "|". "| `A` | text | `b` |" thus gives exactly three cells. A "|" inside a
        // description or a blank after the last one gives a fourth and throws.
        std::vector<std::string> cells;
        std::stringstream parts(line.substr(1));
        for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(cell);
        if (cells.size() != 3) throw std::runtime_error("a row of three cells expected: " + line);
        rows.push_back({WithoutBackticks(cells[0]), WithoutBackticks(cells[2])});
    }
    return rows;
}

// These names are the ones whose Expects must be empty, meaning that no value of theirs is
// refused. A name added here needs an empty Expects in the table as well, and the other way round.
bool IsSpecifiedException(std::string_view name) {
    return name == "CLIENT_PORT" || name == "REG_PORT" || name == "FEDERATION_KEYS_FILE" || name == "ASPNETCORE_URLS";
}

TEST(DeploymentSettingsTest, TheReadmeTableAndTheReaderListTheSameVariablesAndDefaults) {
    const std::vector<ReadmeRow> rows = ReadmeConfigurationTable();
    std::vector<std::string> readmeNames;
    for (const auto& row : rows) readmeNames.push_back(row.Name);
    // Vectors are compared, so the order counts too: a variable moved in the table has to move in
    // the README.
    EXPECT_EQ(readmeNames, VariableNames());
    for (const auto& row : rows) {
        auto all = DeploymentSettings::Variables();
        auto variable = std::find_if(all.begin(), all.end(), [&](const auto& v) { return v.Name == row.Name; });
        // A name unknown to the reader has already failed the comparison above, and skipping it
        // avoids dereferencing end(). A variable with an empty Default has no literal to compare,
        // so its README cell may say anything.
        if (variable == all.end() || variable->Default.empty()) continue;
        EXPECT_EQ(row.Default, variable->Default) << row.Name;
    }
}

TEST(DeploymentSettingsTest, LiteralDefaultsReadBackAsTheRecordsDefaults) {
    // With nothing set, Read must give the same record as default construction. The loop below
    // then sets each literal default explicitly and expects that record again, so the table's text
    // and the record's initial values cannot drift apart.
    EXPECT_TRUE(ReadFrom({}) == DeploymentSettings{});
    size_t literal = 0;
    for (const auto& variable : DeploymentSettings::Variables()) {
        if (variable.Default.empty()) continue;
        ++literal;
        EXPECT_TRUE(ReadFrom({{std::string(variable.Name), std::string(variable.Default)}}) == DeploymentSettings{})
            << variable.Name << "=" << variable.Default << " is not the default";
    }
    // Without this the test would pass without checking one literal if every Default were empty.
    EXPECT_GT(literal, 0u);
}

TEST(DeploymentSettingsTest, EveryVariableIsTakenIntoItsField) {
    // Taken looks at the field the variable should fill. The record's equality is checked
    // separately in the loop at the end.
    struct Case {
        std::string Name, Value;
        std::function<bool(const DeploymentSettings&)> Taken;
    };
    // The values also pin down details of parsing: number and switch values may have blanks around
    // them, while the keys file and the etcd password keep theirs. Limits that accept "0" are
    // tried with it where that differs from the default. To add a variable, choose a value that
    // does not equal its default.
    const std::vector<Case> cases{
        {"CLIENT_PORT", " 3000 ", [](const auto& s) { return s.ClientPort == 3000; }},
        {"REG_PORT", "-5", [](const auto& s) { return s.RegistrationPort == -5; }},
        {"FEDERATION_KEYS_FILE", "   ", [](const auto& s) { return s.FederationKeysFile == "   "; }},
        {"QUORVEL_CONTENT_ROOT", "/usr/share/q", [](const auto& s) { return s.ContentRoot == "/usr/share/q"; }},
        {"QUORVEL_DATA_DIRECTORY", "data", [](const auto& s) { return s.DataDirectory == "data"; }},
        {"QUORVEL_DIRECTORY_API_KEY", GoodKey, [](const auto& s) { return s.DirectoryApiKey == GoodKey; }},
        {"QUORVEL_DIRECTORY_ENDPOINT", "https://127.0.0.1:8443/x",
         [](const auto& s) { return s.DirectoryEndpoint == "https://127.0.0.1:8443/x"; }},
        {"QUORVEL_IO_THREADS", "2", [](const auto& s) { return s.IoThreads == 2u; }},
        {"QUORVEL_MAX_CLIENT_SESSIONS", "12", [](const auto& s) { return s.MaxClientSessions == 12u; }},
        {"QUORVEL_MAX_SHARD_CONNECTIONS", "3000", [](const auto& s) { return s.MaxShardConnections == 3000u; }},
        {"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS", "0", [](const auto& s) { return s.ClientSessionsPerAddress == 0u; }},
        {"QUORVEL_CLIENT_LOGINS_PER_MINUTE", "600", [](const auto& s) { return s.ClientLoginsPerMinute == 600u; }},
        {"QUORVEL_CLIENT_MAX_FAILURES", "0", [](const auto& s) { return s.ClientMaxFailures == 0u; }},
        {"QUORVEL_CLIENT_FAILURE_WINDOW_SECONDS", "60", [](const auto& s) { return s.ClientFailureWindow == 60s; }},
        {"QUORVEL_CLIENT_MAX_FAILURES_PER_NAME", "100",
         [](const auto& s) { return s.ClientMaxFailuresPerName == 100u; }},
        {"QUORVEL_REQUIRE_SIGNED_FRAMES", " On ", [](const auto& s) { return s.RequireSignedFrames; }},
        {"QUORVEL_SHARD_ADDRESSES", " Public ", [](const auto& s) { return s.PublicShardAddressesOnly; }},
        {"QUORVEL_REG_CONNECTIONS_PER_ADDRESS", "0", [](const auto& s) { return s.RegConnectionsPerAddress == 0u; }},
        {"ASPNETCORE_URLS", "", [](const auto& s) { return s.WebUrls == ""; }},
        {"QUORVEL_WEB_CERTIFICATE", "/etc/c.pem", [](const auto& s) { return s.WebCertificate == "/etc/c.pem"; }},
        {"QUORVEL_WEB_CERTIFICATE_KEY", "k.pem", [](const auto& s) { return s.WebCertificateKey == "k.pem"; }},
        {"QUORVEL_WEB_HEAD_TIMEOUT_MS", "1000", [](const auto& s) { return s.WebHeadTimeout == 1000ms; }},
        {"QUORVEL_WEB_IDLE_TIMEOUT_MS", "1500", [](const auto& s) { return s.WebIdleTimeout == 1500ms; }},
        {"QUORVEL_WEB_MAX_CONNECTIONS", "3", [](const auto& s) { return s.WebMaxConnections == 3u; }},
        {"QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS", "2",
         [](const auto& s) { return s.WebMaxConnectionsPerAddress == 2u; }},
        {"QUORVEL_WEB_STRICT_TRANSPORT_SECURITY", "off", [](const auto& s) { return !s.WebStrictTransportSecurity; }},
        {"QUORVEL_WEB_HOSTS", " quorvel.example,, 10.0.0.5 ,[::1]",
         [](const auto& s) { return s.WebHosts == std::vector<std::string>{"quorvel.example", "10.0.0.5", "[::1]"}; }},
        {"QUORVEL_LOG_LEVEL", "debug", [](const auto& s) { return s.DebugLog; }},
        {"QUORVEL_LOGIN_MAX_FAILURES", "0", [](const auto& s) { return s.LoginMaxFailures == 0; }},
        {"QUORVEL_LOGIN_FAILURE_WINDOW_SECONDS", "60", [](const auto& s) { return s.LoginFailureWindow == 60s; }},
        {"QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS", "200",
         [](const auto& s) { return s.LoginMaxFailuresPerAddress == 200; }},
        {"QUORVEL_TRUSTED_PROXIES", " 10.0.0.2,192.168.0.0/16 , ::ffff:172.16.0.0/108\tfd00::1/8",
         [](const auto& s) {
             std::vector<std::string> texts;
             for (const auto& proxy : s.TrustedProxies) texts.push_back(proxy.ToString());
             return texts == std::vector<std::string>{"10.0.0.2", "192.168.0.0/16", "172.16.0.0/12", "fd00::/8"};
         }},
        {"QUORVEL_PROXY_PROTOCOL_FROM", "10.0.0.7, 10.1.0.0/16,2001:db8::/32",
         [](const auto& s) {
             // The balancers are a list of their own. Checking that TrustedProxies stays empty
             // ensures that naming a balancer does not also make it a trusted proxy.
             std::vector<std::string> texts;
             for (const auto& balancer : s.ProxyProtocolFrom) texts.push_back(balancer.ToString());
             return texts == std::vector<std::string>{"10.0.0.7", "10.1.0.0/16", "2001:db8::/32"} &&
                    s.TrustedProxies.empty();
         }},
        {"QUORVEL_PASSWORD_MIN_LENGTH", "12", [](const auto& s) { return s.PasswordMinLength == 12u; }},
        {"QUORVEL_SESSION_MAX_AGE_HOURS", "24", [](const auto& s) { return s.SessionMaxAge == 24h; }},
        {"QUORVEL_METRICS_URLS", "http://127.0.0.1:9100; http://[::1]:9100",
         [](const auto& s) { return s.MetricsUrls == "http://127.0.0.1:9100; http://[::1]:9100"; }},
        {"QUORVEL_METRICS_HOSTS", "metrics.example",
         [](const auto& s) { return s.MetricsHosts == std::vector<std::string>{"metrics.example"}; }},
        {"QUORVEL_DRAIN_SECONDS", "0", [](const auto& s) { return s.DrainLimit == 0s; }},
        {"QUORVEL_AUDIT_RETENTION_DAYS", "7", [](const auto& s) { return s.AuditRetention == std::chrono::days(7); }},
        {"QUORVEL_ETCD_ENDPOINTS", " http://127.0.0.1:2379, https://etcd-2.example:2379,,",
         [](const auto& s) {
             // Blanks around an entry are removed and empty entries dropped, so the trailing ",,"
             // adds nothing.
             return s.EtcdEndpoints == std::vector<std::string>{"http://127.0.0.1:2379", "https://etcd-2.example:2379"};
         }},
        {"QUORVEL_ETCD_CA_FILE", "/etc/etcd/ca.pem", [](const auto& s) { return s.EtcdCaFile == "/etc/etcd/ca.pem"; }},
        {"QUORVEL_ETCD_CERT_FILE", "/etc/quorvel/etcd.pem",
         [](const auto& s) { return s.EtcdCertFile == "/etc/quorvel/etcd.pem" && !s.EtcdKeyFile; }},
        {"QUORVEL_ETCD_KEY_FILE", "/etc/quorvel/etcd.key",
         [](const auto& s) { return s.EtcdKeyFile == "/etc/quorvel/etcd.key" && !s.EtcdCertFile; }},
        {"QUORVEL_ETCD_USER", "quorvel", [](const auto& s) { return s.EtcdUser == "quorvel"; }},
        {"QUORVEL_ETCD_PASSWORD", " p@ss word ", [](const auto& s) { return s.EtcdPassword == " p@ss word "; }},
        {"QUORVEL_ETCD_PREFIX", "/federation-a/", [](const auto& s) { return s.EtcdPrefix == "/federation-a/"; }},
        {"QUORVEL_ETCD_BUDGET_READ_MS", "2000", [](const auto& s) { return s.EtcdBudgetReadLimit == 2000ms; }},
        {"QUORVEL_ETCD_COMPACTION_SECONDS", "0", [](const auto& s) { return s.EtcdCompaction == 0s; }},
    };
    std::vector<std::string> covered;
    for (const auto& row : ReadmeConfigurationTable()) covered.push_back(row.Name);
    std::vector<std::string> named;
    for (const auto& c : cases) named.push_back(c.Name);
    // Sets are compared, so the cases may stand in another order than the README, but a variable
    // missing on either side fails.
    EXPECT_EQ(std::set(named.begin(), named.end()), std::set(covered.begin(), covered.end()))
        << "every variable of the README has a case here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name + "='" + c.Value + "'");
        // One variable is set at a time, so each must be acceptable without its companions: a
        // certificate without its key, for instance, is not refused by Read.
        const DeploymentSettings settings = ReadFrom({{c.Name, c.Value}});
        EXPECT_TRUE(c.Taken(settings));
        // If a case used the default value, the check above would pass even when the variable was
        // never read. Requiring a difference from the default record rules that out.
        EXPECT_FALSE(settings == DeploymentSettings{});
    }
}

TEST(DeploymentSettingsTest, OnlyTheSpecifiedVariablesTakeEveryValue) {
    for (const auto& variable : DeploymentSettings::Variables()) {
        // This holds in both directions: a variable outside the exceptions must say what it
        // expects, and an exception must not.
        EXPECT_EQ(variable.Expects.empty(), IsSpecifiedException(variable.Name)) << variable.Name;
    }
}

TEST(DeploymentSettingsTest, AMalformedValueOfOurOwnStopsStartUpNamingItAndWhatItExpects) {
    const std::map<std::string, std::vector<std::string>> malformed{
        {"QUORVEL_CONTENT_ROOT", {""}},
        {"QUORVEL_DATA_DIRECTORY", {""}},
        {"QUORVEL_DIRECTORY_API_KEY", {"issued-by-hand", "   ", std::string(GoodKey) + "\r\nX: 1", std::string(44, 'A')}},
        {"QUORVEL_DIRECTORY_ENDPOINT", {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "directory.example", "https://"}},
        {"QUORVEL_IO_THREADS", {"0", "1025", "two", ""}},
        {"QUORVEL_MAX_CLIENT_SESSIONS", {"0", "-5", "abc", "12x", ""}},
        {"QUORVEL_MAX_SHARD_CONNECTIONS", {"0", "2147483648", "7.5"}},
        {"QUORVEL_CLIENT_SESSIONS_PER_ADDRESS", {"-1", "", "eight"}},
        {"QUORVEL_CLIENT_LOGINS_PER_MINUTE", {"-1", "2147483648", "10/min"}},
        {"QUORVEL_CLIENT_MAX_FAILURES", {"-1", "five"}},
        {"QUORVEL_CLIENT_FAILURE_WINDOW_SECONDS", {"-1", "15m"}},
        {"QUORVEL_CLIENT_MAX_FAILURES_PER_NAME", {"-1", "1e3"}},
        {"QUORVEL_REQUIRE_SIGNED_FRAMES", {"2", "enabled", ""}},
        {"QUORVEL_SHARD_ADDRESSES", {"private", "on", ""}},
        {"QUORVEL_REG_CONNECTIONS_PER_ADDRESS", {"-1", "1000001", "four", ""}},
        {"QUORVEL_WEB_CERTIFICATE", {""}},
        {"QUORVEL_WEB_CERTIFICATE_KEY", {""}},
        {"QUORVEL_WEB_HEAD_TIMEOUT_MS", {"0", "-1", "1.5", "2147483648"}},
        {"QUORVEL_WEB_IDLE_TIMEOUT_MS", {"0", "30s"}},
        {"QUORVEL_WEB_MAX_CONNECTIONS", {"0", "1000001"}},
        {"QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS", {"0", "", "many"}},
        {"QUORVEL_WEB_STRICT_TRANSPORT_SECURITY", {"maybe", ""}},
        {"QUORVEL_WEB_HOSTS", {"quorvel.example:8080", "https://quorvel.example", "a b", "quorvel.example;x.example"}},
        {"QUORVEL_LOG_LEVEL", {"Verbose", "", "Debugging"}},
        {"QUORVEL_LOGIN_MAX_FAILURES", {"-1", "ten"}},
        {"QUORVEL_LOGIN_FAILURE_WINDOW_SECONDS", {"-1", "5m"}},
        {"QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS", {"-1", "fifty"}},
        {"QUORVEL_TRUSTED_PROXIES", {"proxy.example", "10.0.0.1;10.0.0.2", "10.0.0.0/33", "10.0.0.0/", "fd00::/129",
                                     "::ffff:10.0.0.0/64", "10.0.0.0/+8"}},
        {"QUORVEL_PROXY_PROTOCOL_FROM", {"balancer.example", "10.0.0.7;10.0.0.8", "10.0.0.0/33", "127.0.0.1:2593"}},
        {"QUORVEL_PASSWORD_MIN_LENGTH", {"0", "73", "eight"}},
        {"QUORVEL_SESSION_MAX_AGE_HOURS", {"0", "8761", "7d"}},
        {"QUORVEL_METRICS_URLS",
         {"https://127.0.0.1:9100", "127.0.0.1:9100", "http://127.0.0.1", "http://127.0.0.1:9100;ftp://x:1"}},
        {"QUORVEL_METRICS_HOSTS", {"[::1]:9100", "metrics.example/"}},
        {"QUORVEL_DRAIN_SECONDS", {"-1", "3601", "15s"}},
        {"QUORVEL_AUDIT_RETENTION_DAYS", {"0", "36501", "90d"}},
        {"QUORVEL_ETCD_ENDPOINTS", {"127.0.0.1:2379", "grpc://127.0.0.1:2379", "http://", "http://a:1;http://b:1"}},
        {"QUORVEL_ETCD_CA_FILE", {""}},
        {"QUORVEL_ETCD_CERT_FILE", {""}},
        {"QUORVEL_ETCD_KEY_FILE", {""}},
        {"QUORVEL_ETCD_USER", {"name\n"}},
        {"QUORVEL_ETCD_PASSWORD", {"line\nbreak", std::string("nul\0", 4)}},
        {"QUORVEL_ETCD_PREFIX", {"", "/quorvel"}},
        {"QUORVEL_ETCD_BUDGET_READ_MS", {"0", "60001", "1.5", "250ms"}},
        {"QUORVEL_ETCD_COMPACTION_SECONDS", {"-1", "86401", "5m", ""}},
    };
    // Makes the samples complete: a new variable with a non-empty Expects fails here until it has
    // an entry above.
    for (const auto& variable : DeploymentSettings::Variables()) {
        if (!variable.Expects.empty()) {
            EXPECT_TRUE(malformed.contains(std::string(variable.Name))) << variable.Name;
        }
    }
    for (const auto& [name, values] : malformed) {
        // The whole sentence is compared, so a refusal may name no other variable and may not
        // repeat the rejected value, which for QUORVEL_ETCD_PASSWORD or the API key would put a
        // secret into the message.
        const std::string expected =
            "Settings that cannot be used: " + name + " must be " + std::string(VariableNamed(name).Expects) + ".";
        for (const auto& value : values) {
            EXPECT_EQ(RefusalOf({{name, value}}), expected) << name << "='" << value << "'";
        }
    }
}

TEST(DeploymentSettingsTest, EveryMalformedVariableIsNamedInOneLineInTheTablesOrder) {
    // The order written here is lost, since std::map sorts by name. By name
    // QUORVEL_LOGIN_MAX_FAILURES would come before QUORVEL_LOG_LEVEL, because 'I' sorts before
    // '_', so the expected text can only come from the table's order. The valid connection limit
    // and the malformed CLIENT_PORT must not appear.
    const std::string refusal = RefusalOf({{"QUORVEL_LOG_LEVEL", "loud"},
                                           {"QUORVEL_IO_THREADS", "many"},
                                           {"QUORVEL_WEB_MAX_CONNECTIONS", "3"},
                                           {"QUORVEL_LOGIN_MAX_FAILURES", "-1"},
                                           {"CLIENT_PORT", "x"}});
    EXPECT_EQ(refusal, "Settings that cannot be used: QUORVEL_IO_THREADS must be a whole number from 1 to 1024; "
                       "QUORVEL_LOG_LEVEL must be one of Trace, Debug, Information, Warning, Error, Critical or None; "
                       "QUORVEL_LOGIN_MAX_FAILURES must be a whole number from 0 to 2147483647.");
}

// One text tried for both ports. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct PortCase {
    const char* name;
    const char* value;
    std::optional<int32_t> expected;  // none: keeps the default
};

class PortVariableTest : public ::testing::TestWithParam<PortCase> {};

// Both variables get the same text, yet each must fall back to its own default: "3000x" leaves
// 2593 for clients and 2594 for registration. ReadFrom is called without a catch, so a
// SettingsError would fail the case.
TEST_P(PortVariableTest, ClientAndRegistrationPortsFollowTheIntegerRuleAndNeverStopStartUp) {
    const PortCase& c = GetParam();
    ProxyConfig config;
    ReadFrom({{"CLIENT_PORT", c.value}, {"REG_PORT", c.value}}).ApplyTo(config);
    EXPECT_EQ(config.ClientPort, c.expected.value_or(2593)) << "CLIENT_PORT='" << c.value << "'";
    EXPECT_EQ(config.RegistrationPort, c.expected.value_or(2594)) << "REG_PORT='" << c.value << "'";
}

// The accepted range is that of int32_t and not that of ports, so 70000 and -5 pass through
// unchanged. One sign and surrounding white space are allowed; anything else that is not an ASCII
// digit makes the whole text count as unset instead of being cut at the first bad character.
INSTANTIATE_TEST_SUITE_P(Values, PortVariableTest,
                         ::testing::Values(PortCase{"Plain", "3000", 3000},
                                           PortCase{"BlanksAround", "  3000  ", 3000},
                                           PortCase{"TabAndLineEndAround", "\t3000\n", 3000},
                                           PortCase{"PlusSign", "+3000", 3000},
                                           PortCase{"Negative", "-5", -5},
                                           PortCase{"Zero", "0", 0},
                                           PortCase{"BeyondThePortRange", "70000", 70000},
                                           PortCase{"Int32Max", "2147483647", 2147483647},
                                           PortCase{"Int32Min", "-2147483648", INT32_MIN},
                                           PortCase{"TrailingLetter", "3000x", std::nullopt},
                                           PortCase{"Empty", "", std::nullopt},
                                           PortCase{"OnlyBlanks", "   ", std::nullopt},
                                           PortCase{"AboveInt32Max", "2147483648", std::nullopt},
                                           PortCase{"BelowInt32Min", "-2147483649", std::nullopt},
                                           PortCase{"FarBeyondAnyInteger", "99999999999999999999999", std::nullopt},
                                           PortCase{"Hexadecimal", "0x10", std::nullopt},
                                           PortCase{"ThousandsComma", "3,000", std::nullopt},
                                           PortCase{"DecimalPoint", "3000.0", std::nullopt},
                                           PortCase{"TwoSigns", "+-3", std::nullopt},
                                           PortCase{"SignAlone", "+", std::nullopt},
                                           PortCase{"BlankInside", "3 000", std::nullopt},
                                           PortCase{"ArabicIndicDigit", "\xD9\xA3", std::nullopt}),
                         [](const auto& test) { return std::string(test.param.name); });

// An empty value counts as unset here and gives the default name, unlike QUORVEL_DATA_DIRECTORY,
// where it is refused. Blanks are part of the path and are not trimmed.
TEST(DeploymentSettingsTest, KeysFileTakesAnyNonEmptyValueUnchanged) {
    EXPECT_EQ(ReadFrom({{"FEDERATION_KEYS_FILE", ""}}).FederationKeysFile, "federation_keys.json");
    EXPECT_EQ(ReadFrom({{"FEDERATION_KEYS_FILE", " /tmp/k.json "}}).FederationKeysFile, " /tmp/k.json ");
    EXPECT_EQ(ReadFrom({}).FederationKeysFile, "federation_keys.json");
}

// The field is an optional so that unset and empty remain different. The text is kept without
// being checked, so a malformed address does not stop Read.
TEST(DeploymentSettingsTest, OnlyTheExistenceOfTheListenAddressVariableCounts) {
    EXPECT_EQ(ReadFrom({}).WebUrls, std::nullopt);
    EXPECT_EQ(ReadFrom({{"ASPNETCORE_URLS", ""}}).WebUrls, "");
    EXPECT_EQ(ReadFrom({{"ASPNETCORE_URLS", "not a url;  "}}).WebUrls, "not a url;  ");
}

TEST(DeploymentSettingsTest, SwitchesAndLevelsIgnoreLetterCaseAndBlanks) {
    for (const char* on : {"1", "true", "TRUE", "yes", "On", " 1 "}) {
        EXPECT_TRUE(ReadFrom({{"QUORVEL_REQUIRE_SIGNED_FRAMES", on}}).RequireSignedFrames) << on;
    }
    // The switch is off by default, so the main point of this loop is that these words are
    // accepted: a refusal would throw out of ReadFrom and fail the test.
    for (const char* off : {"0", "false", "No", " off "}) {
        EXPECT_FALSE(ReadFrom({{"QUORVEL_REQUIRE_SIGNED_FRAMES", off}}).RequireSignedFrames) << off;
    }
    // Trace and Debug both turn DebugLog on. The levels in the next loop leave it off, but must
    // still be recognised and not refused.
    for (const char* level : {"Trace", "DEBUG", " debug "}) {
        EXPECT_TRUE(ReadFrom({{"QUORVEL_LOG_LEVEL", level}}).DebugLog) << level;
    }
    for (const char* level : {"Information", "warning", "Error", "critical", "none"}) {
        EXPECT_FALSE(ReadFrom({{"QUORVEL_LOG_LEVEL", level}}).DebugLog) << level;
    }
}

// An empty value is kept as "", while an unset endpoint gets the default address. Setting the
// variable to nothing is therefore the way to have no endpoint. A blank endpoint is taken with its
// blanks, whereas a blank API key is among the malformed samples.
TEST(DeploymentSettingsTest, AnEmptyDirectoryValueMeansNone) {
    EXPECT_EQ(ReadFrom({{"QUORVEL_DIRECTORY_API_KEY", ""}}).DirectoryApiKey, "");
    EXPECT_EQ(ReadFrom({{"QUORVEL_DIRECTORY_ENDPOINT", ""}}).DirectoryEndpoint, "");
    EXPECT_EQ(ReadFrom({{"QUORVEL_DIRECTORY_ENDPOINT", "  "}}).DirectoryEndpoint, "  ");
    EXPECT_EQ(ReadFrom({}).DirectoryEndpoint, ProxyConfig::DefaultDirectoryEndpoint());
}

TEST(DeploymentSettingsTest, DirectoryApiKeyIsTheBase64FormOf32Bytes) {
    // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
    // "=", 44 in all. 44 letters without a pad would be 33 bytes, and two pads would leave 31. "-"
    // and "_" belong to the URL-safe alphabet and are refused. The empty key is not well formed
    // either, although Read accepts it as no key.
    const std::vector<std::pair<std::string, bool>> cases{
        {GoodKey, true},
        {std::string(43, 'A') + "=", true},
        {std::string(43, 'A'), false},
        {std::string(44, 'A'), false},
        {std::string(42, 'A') + "==", false},
        {std::string(42, 'A') + "-=", false},
        {std::string(42, 'A') + "_=", false},
        {" " + std::string(43, 'A') + "=", false},
        {std::string(47, 'A') + "=", false},
        {"", false},
    };
    for (const auto& [key, wellFormed] : cases) {
        EXPECT_EQ(DeploymentSettings::IsWellFormedDirectoryApiKey(key), wellFormed) << "'" << key << "'";
    }
}

TEST(DeploymentSettingsTest, TheConfigurationGetsItsPart) {
    // ApplyTo writes into an existing ProxyConfig, so it must leave the fields that have no
    // variable alone. The timeout checked last stands for those.
    ProxyConfig config;
    ReadFrom({{"FEDERATION_KEYS_FILE", "k.json"},
              {"CLIENT_PORT", "3001"},
              {"REG_PORT", "3002"},
              {"QUORVEL_REQUIRE_SIGNED_FRAMES", "yes"},
              {"QUORVEL_SHARD_ADDRESSES", "public"},
              {"QUORVEL_DIRECTORY_ENDPOINT", "https://d.example/api/directory/appliance"},
              {"QUORVEL_DIRECTORY_API_KEY", GoodKey}})
        .ApplyTo(config);
    EXPECT_EQ(config.FederationKeysFile, "k.json");
    EXPECT_EQ(config.ClientPort, 3001);
    EXPECT_EQ(config.RegistrationPort, 3002);
    EXPECT_TRUE(config.RequireSignedFrames);
    EXPECT_TRUE(config.PublicShardAddressesOnly);
    EXPECT_EQ(config.DirectoryEndpoint, "https://d.example/api/directory/appliance");
    EXPECT_EQ(config.DirectoryApiKey, GoodKey);
    EXPECT_EQ(config.ShardQueryTimeoutMs, 10000) << "fields no variable sets keep their defaults";
}

TEST(EnvironmentTest, TheProcessEnvironmentIsReadAsItIs) {
    // The name must be one that nothing else uses, since setenv and unsetenv change the whole
    // process. It is cleared first in case the caller exported it, and again at the end. EXPECT
    // does not stop the test on failure, so that last step still runs.
    const std::string name = "QUORVEL_ENVIRONMENT_TEST_VARIABLE";
    ::unsetenv(name.c_str());
    EXPECT_EQ(Environment::Process().Get(name), std::nullopt);
    ::setenv(name.c_str(), "", 1);
    EXPECT_EQ(Environment::Process().Get(name), "");
    ::setenv(name.c_str(), " a b ", 1);
    EXPECT_EQ(Environment::Process().Get(name), " a b ");
    ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace quorvel

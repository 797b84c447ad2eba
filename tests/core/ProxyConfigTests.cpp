#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/ProxyConfig.h"

namespace quorvel {
namespace {

ProxyConfig WithEnvironment(const std::map<std::string, std::string>& variables) {
    ProxyConfig config;
    config.ApplyEnvironmentOverrides([&](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
    return config;
}

struct PortCase {
    const char* value;
    int32_t expected;
};

class PortVariableTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortVariableTest, ClientAndRegistrationPortsFollowTheIntegerRule) {
    const PortCase& c = GetParam();
    ProxyConfig client = WithEnvironment({{"CLIENT_PORT", c.value}});
    EXPECT_EQ(client.ClientPort, c.expected == -999 ? 2593 : c.expected) << "CLIENT_PORT='" << c.value << "'";
    ProxyConfig registration = WithEnvironment({{"REG_PORT", c.value}});
    EXPECT_EQ(registration.RegistrationPort, c.expected == -999 ? 2594 : c.expected) << "REG_PORT='" << c.value << "'";
}

// -999 marks "keeps the default".
INSTANTIATE_TEST_SUITE_P(Values, PortVariableTest,
                         ::testing::Values(PortCase{"3000", 3000}, PortCase{"  3000  ", 3000},
                                           PortCase{"\t3000\n", 3000}, PortCase{"+3000", 3000},
                                           PortCase{"-5", -5}, PortCase{"0", 0}, PortCase{"70000", 70000},
                                           PortCase{"2147483647", 2147483647},
                                           PortCase{"-2147483648", INT32_MIN}, PortCase{"3000x", -999},
                                           PortCase{"", -999}, PortCase{"   ", -999},
                                           PortCase{"2147483648", -999}, PortCase{"-2147483649", -999},
                                           PortCase{"99999999999999999999999", -999}, PortCase{"0x10", -999},
                                           PortCase{"3,000", -999}, PortCase{"3000.0", -999},
                                           PortCase{"+-3", -999}, PortCase{"+", -999}, PortCase{"3 000", -999},
                                           PortCase{"\xD9\xA3", -999}));

TEST(ProxyConfigTest, DefaultsAreTheDocumentedOnes) {
    ProxyConfig config;
    EXPECT_EQ(config.FederationKeysFile, "federation_keys.json");
    EXPECT_EQ(config.ClientPort, 2593);
    EXPECT_EQ(config.RegistrationPort, 2594);
    EXPECT_EQ(config.ShardQueryTimeoutMs, 10000);
    EXPECT_EQ(config.HeartbeatTimeoutSeconds, 150);
    EXPECT_TRUE(config.RequireFederationAuth);
    EXPECT_TRUE(config.DirectoryApiKey.empty());
    EXPECT_TRUE(config.DirectoryEndpoint.starts_with("https://"));
    EXPECT_TRUE(config.DirectoryEndpoint.ends_with("/api/directory/appliance"));
}

TEST(ProxyConfigTest, KeysFileTakesAnyNonEmptyValueUnchanged) {
    EXPECT_EQ(WithEnvironment({{"FEDERATION_KEYS_FILE", ""}}).FederationKeysFile, "federation_keys.json");
    EXPECT_EQ(WithEnvironment({{"FEDERATION_KEYS_FILE", "   "}}).FederationKeysFile, "   ");
    EXPECT_EQ(WithEnvironment({{"FEDERATION_KEYS_FILE", " /tmp/k.json "}}).FederationKeysFile, " /tmp/k.json ");
    EXPECT_EQ(WithEnvironment({}).FederationKeysFile, "federation_keys.json");
}

TEST(ProxyConfigTest, RequireSignedFramesIsOffUnlessTurnedOnExplicitly) {
    EXPECT_FALSE(WithEnvironment({}).RequireSignedFrames);
    for (const char* on : {"1", "true", "TRUE", "yes", "On", " 1 "}) {
        EXPECT_TRUE(WithEnvironment({{"QUORVEL_REQUIRE_SIGNED_FRAMES", on}}).RequireSignedFrames) << on;
    }
    for (const char* off : {"0", "false", "", "no", "off", "2", "enabled"}) {
        EXPECT_FALSE(WithEnvironment({{"QUORVEL_REQUIRE_SIGNED_FRAMES", off}}).RequireSignedFrames) << off;
    }
}

TEST(ProxyConfigTest, DirectoryApiKeyComesOnlyFromTheEnvironment) {
    EXPECT_EQ(WithEnvironment({{DirectoryApiKeyVariable, "abc="}}).DirectoryApiKey, "abc=");
    EXPECT_EQ(WithEnvironment({}).DirectoryApiKey, "");
}

TEST(ProxyConfigTest, DirectoryEndpointVariableReplacesTheBuildSettingWhenSet) {
    EXPECT_EQ(WithEnvironment({}).DirectoryEndpoint, ProxyConfig().DirectoryEndpoint);
    EXPECT_EQ(WithEnvironment({{DirectoryEndpointVariable, "https://127.0.0.1:8443/x"}}).DirectoryEndpoint,
              "https://127.0.0.1:8443/x");
    EXPECT_EQ(WithEnvironment({{DirectoryEndpointVariable, ""}}).DirectoryEndpoint, "");
}

TEST(ReservedShardNamesTest, KeepsListOrderAndMatchesIgnoringCase) {
    ProxyConfig config;
    ASSERT_EQ(config.ReservedShardNames.Size(), 27u);
    std::vector<std::string> names(config.ReservedShardNames.begin(), config.ReservedShardNames.end());
    EXPECT_EQ(names.front(), "Atlantic");
    EXPECT_EQ(names[10], "Origin");
    EXPECT_EQ(names[11], "Siege Perilous");
    EXPECT_EQ(names.back(), "Lake Austin");
    EXPECT_TRUE(config.ReservedShardNames.Contains("lake austin"));
    EXPECT_TRUE(config.ReservedShardNames.Contains("SIEGE PERILOUS"));
    EXPECT_FALSE(config.ReservedShardNames.Contains("Siege"));
    EXPECT_FALSE(config.ReservedShardNames.Add("europa"));
    EXPECT_EQ(config.ReservedShardNames.Size(), 27u);
}

}  // namespace
}  // namespace quorvel

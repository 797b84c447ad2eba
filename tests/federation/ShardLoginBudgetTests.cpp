/*
 * Checks how the login budget of a shard is chosen and how an operator's setting for it is read.
 * The choice runs through a table: a limit set on the credential decides first, and without one
 * the emulator type and the registered address do. The second test covers the text form of that
 * setting and the range check on its number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "federation/ShardLoginBudget.h"

namespace quorvel {
namespace {

using Rule = ShardLoginBudget::Rule;

// One row of the table. Name becomes part of the gtest name, so it must be unique and free of
// spaces and punctuation. An Expected of {} is the default budget, which sets no limit.
struct BudgetCase {
    std::string Name;
    std::string EmulatorType;
    // Empty and zero differ: without a value the emulator's default applies, while 0 lifts the
    // limit even for ModernUO.
    std::optional<uint32_t> LoginsPerMinute;
    std::string Registered;
    ShardLoginBudget Expected;
};

class ShardLoginBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ShardLoginBudgetTest, FollowsTheSettingOrTheEmulatorsLimiter) {
    ShardCredential credential;
    credential.EmulatorType = GetParam().EmulatorType;
    credential.LoginsPerMinute = GetParam().LoginsPerMinute;
    const auto address = boost::asio::ip::make_address(GetParam().Registered);
    EXPECT_EQ(ShardLoginBudget::For(credential, address), GetParam().Expected);
}

const ShardLoginBudget ModernUoDefault{Rule::ModernUoLimiter, 9};

// The address rows sit at the edges of ranges: the last address of a private block gets no limit,
// and the first one past it gets the nine of ModernUoDefault. The last three rows show that an own
// setting wins over emulator and address alike.
INSTANTIATE_TEST_SUITE_P(
    Shards, ShardLoginBudgetTest,
    ::testing::Values(
        BudgetCase{"ModernUoAtAPublicAddress", "ModernUO", std::nullopt, "203.0.113.7", ModernUoDefault},
        BudgetCase{"ModernUoInAnyLetterCase", "modernuo", std::nullopt, "198.51.100.1", ModernUoDefault},
        BudgetCase{"ModernUoOverIpv6", "ModernUO", std::nullopt, "2001:db8::1", ModernUoDefault},
        // ModernUO's own list leaves IPv6 loopback out, so it limits it.
        BudgetCase{"ModernUoAtIpv6Loopback", "ModernUO", std::nullopt, "::1", ModernUoDefault},
        BudgetCase{"ModernUoAtLoopback", "ModernUO", std::nullopt, "127.0.0.1", {}},
        BudgetCase{"ModernUoAtATenNetAddress", "ModernUO", std::nullopt, "10.1.2.3", {}},
        BudgetCase{"ModernUoAtTheEdgeOf172_16", "ModernUO", std::nullopt, "172.31.255.255", {}},
        BudgetCase{"ModernUoJustPast172_16", "ModernUO", std::nullopt, "172.32.0.1", ModernUoDefault},
        BudgetCase{"ModernUoBehindCarrierGradeNat", "ModernUO", std::nullopt, "100.64.0.9", {}},
        BudgetCase{"ModernUoAtAMappedPrivateAddress", "ModernUO", std::nullopt, "::ffff:192.168.1.5", {}},
        BudgetCase{"ModernUoAtIpv6UniqueLocal", "ModernUO", std::nullopt, "fd00::5", {}},
        BudgetCase{"RunUoAtAPublicAddress", "RunUO", std::nullopt, "203.0.113.7", {}},
        BudgetCase{"SharedDotNetAtAPublicAddress", "SharedDotNet", std::nullopt, "203.0.113.7", {}},
        BudgetCase{"OwnSettingOverTheDefault", "ModernUO", 30u, "203.0.113.7", {Rule::PerMinute, 30}},
        BudgetCase{"OwnSettingAtAPrivateAddress", "RunUO", 3u, "10.0.0.1", {Rule::PerMinute, 3}},
        BudgetCase{"ZeroIsNoLimitEvenForModernUo", "ModernUO", 0u, "203.0.113.7", {}}),
    [](const auto& tested) { return tested.param.Name; });

TEST(ShardLoginBudgetSettingTest, TakesDigitsOrDefaultAndNothingElse) {
    struct Case {
        const char* Text;
        bool Valid;
        std::optional<uint32_t> LoginsPerMinute;
    };
    // Valid numbers run from 0 to 100000, blanks around them are ignored, and a sign or a fraction
    // is refused.
    for (const Case& c : {Case{"3", true, 3u}, Case{" 0 ", true, 0u}, Case{"100000", true, 100000u},
                          Case{"default", true, std::nullopt}, Case{"DEFAULT", true, std::nullopt},
                          Case{"100001", false, std::nullopt}, Case{"-1", false, std::nullopt},
                          Case{"+3", false, std::nullopt}, Case{"3.5", false, std::nullopt},
                          Case{"", false, std::nullopt}, Case{"ten", false, std::nullopt}}) {
        const auto setting = ShardLoginBudget::ParseSetting(c.Text);
        EXPECT_EQ(setting.Valid, c.Valid) << "'" << c.Text << "'";
        // Refused text and "default" both leave the number empty, so a caller has to look at Valid
        // to tell them apart.
        EXPECT_EQ(setting.LoginsPerMinute, c.LoginsPerMinute) << "'" << c.Text << "'";
    }
    // CheckSetting answers with the refusal, so an empty result means that the value is fine. An
    // empty argument stands for the default and passes.
    EXPECT_EQ(ShardLoginBudget::CheckSetting(100001), ShardLoginBudget::SettingRefusal());
    EXPECT_EQ(ShardLoginBudget::CheckSetting(-1), ShardLoginBudget::SettingRefusal());
    EXPECT_EQ(ShardLoginBudget::CheckSetting(std::nullopt), std::nullopt);
    EXPECT_EQ(ShardLoginBudget::CheckSetting(0), std::nullopt);
}

}  // namespace
}  // namespace quorvel

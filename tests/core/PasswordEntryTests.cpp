/*
 * Feeds FromLines one input stream per case and checks the password, the refusal text and the
 * prompts together. A password and a refusal exclude each other: a case expects either a value
 * with an empty refusal, or no value with a reason. The callback records the prompts, so their
 * number and order count too.
 */
#include "core/PasswordEntry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(PasswordEntryTest, TakesOneLineOrTwoThatMustBeEqual) {
    const std::string differ = "The two passwords differ; nothing was changed.";
    const std::string none = "No password was given on standard input.";
    // A blank line is an empty password, while input that ends before any line is a refusal. When
    // asked twice, a missing second line counts as a different one: "secret\n" gives the text of
    // differ, not of none.
    struct Case {
        std::string input;
        bool twice;
        std::optional<std::string> password;
        std::string refusal;
        std::vector<std::string> prompts;
    } cases[] = {
        {"secret one\n", false, "secret one", "", {"Password: "}},
        {"secret one\r\nsecond line\n", false, "secret one", "", {"Password: "}},
        {"  spaced  ", false, "  spaced  ", "", {"Password: "}},
        {"\n", false, "", "", {"Password: "}},
        {"", false, std::nullopt, none, {"Password: "}},
        {"secret\nsecret\n", true, "secret", "", {"Password: ", "Type it again: "}},
        {"secret\r\nsecret", true, "secret", "", {"Password: ", "Type it again: "}},
        {"secret\nSecret\n", true, std::nullopt, differ, {"Password: ", "Type it again: "}},
        {"secret\n", true, std::nullopt, differ, {"Password: ", "Type it again: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input) + (c.twice ? " twice" : " once"));
        std::istringstream in(c.input);
        std::vector<std::string> prompts;
        const PasswordEntry::Entered entered =
            PasswordEntry::FromLines(in, c.twice, "Password: ", [&prompts](std::string_view p) { prompts.emplace_back(p); });
        EXPECT_EQ(entered.Password, c.password);
        EXPECT_EQ(entered.Refusal, c.refusal);
        EXPECT_EQ(prompts, c.prompts);
    }
}

}  // namespace
}  // namespace quorvel

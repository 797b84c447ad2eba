/*
 * Pins down which new shard ids are refused, with one fixed reason for all of them, and which
 * pass, shown by an empty optional.
 */
#include "federation/ShardIdRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(ShardIdRuleTest, IdsTheSiteCouldNotNameInAPathAreRefused) {
    // The length 3 keeps the NUL byte inside the string. Some literals are split after a hex
    // escape because a following a or b would be read as another hex digit.
    const std::vector<std::string> refused{
        "a/b", "/", "a\\b", "what?", "a#1", std::string("a\0b", 3), "a\nb", "tab\tid", "a\x7F", "a\xC2\x85" "b",
        " alpha", "alpha ", "alpha\xC2\xA0", "\xE3\x80\x80" "alpha", "bad\xFF",
    };
    for (const auto& id : refused) {
        EXPECT_EQ(CheckNewShardId(id),
                  "A shard id must not contain /, \\, ?, # or control characters, nor begin or end with white space.")
            << id;
    }
    // An id is judged as written, so a%2Fb passes although it would decode to a slash.
    const std::vector<std::string> taken{
        "alpha", "Alpha Realm", "shard-01_eu.west", "a%2Fb", "a+b", "\xC3\xA9toile", "a:b", "[x]",
    };
    for (const auto& id : taken) EXPECT_EQ(CheckNewShardId(id), std::nullopt) << id;
}

}  // namespace
}  // namespace quorvel

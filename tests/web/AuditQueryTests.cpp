/*
 * Runs request targets through AuditEndpoints::ParseQuery and compares the paging and filters it
 * returns, or its refusal, with a table of expected values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/AuditEndpoints.h"

namespace quorvel {
namespace {

TEST(AuditQueryTest, TakesPagingAndFiltersFromTheTarget) {
    struct Case {
        const char* Target;
        std::optional<AuditQuery> Expected;
    };
    // Pages count from 1, so Offset is (page - 1) * pageSize: page 3 of 20 starts at 40. A page
    // size of 500 passes and 501 does not; a number out of range refuses the whole query instead
    // of being clamped.
    const std::vector<Case> cases{
        {"/api/audit", AuditQuery{.Offset = 0, .PageSize = 50}},
        {"/api/audit?page=3&pageSize=20", AuditQuery{.Offset = 40, .PageSize = 20}},
        {"/api/audit?actor=ann%20marie&kind=sign-in",
         AuditQuery{.Actor = "ann marie", .Kind = "sign-in", .Offset = 0, .PageSize = 50}},
        {"/api/audit?actor=ann+marie", AuditQuery{.Actor = "ann marie", .Offset = 0, .PageSize = 50}},
        // An empty filter is no filter.
        {"/api/audit?actor=&kind=", AuditQuery{.Offset = 0, .PageSize = 50}},
        {"/api/audit?pageSize=500", AuditQuery{.Offset = 0, .PageSize = 500}},
        {"/api/audit?page=0", std::nullopt},
        {"/api/audit?page=-1", std::nullopt},
        {"/api/audit?page=two", std::nullopt},
        {"/api/audit?pageSize=0", std::nullopt},
        {"/api/audit?pageSize=501", std::nullopt},
        {"/api/audit?page=99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto query = AuditEndpoints::ParseQuery(c.Target);
        // Must be an ASSERT: the lines below dereference c.Expected whenever the query parsed, so
        // a mismatch has to end the test here.
        ASSERT_EQ(query.has_value(), c.Expected.has_value()) << c.Target;
        if (!query) continue;
        EXPECT_EQ(query->Actor, c.Expected->Actor) << c.Target;
        EXPECT_EQ(query->Kind, c.Expected->Kind) << c.Target;
        EXPECT_EQ(query->Offset, c.Expected->Offset) << c.Target;
        EXPECT_EQ(query->PageSize, c.Expected->PageSize) << c.Target;
    }
}

}  // namespace
}  // namespace quorvel

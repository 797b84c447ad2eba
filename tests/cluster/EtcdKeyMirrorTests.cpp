/*
 * Feeds a key mirror single changes and whole reads in various orders and checks that the highest
 * revision wins for each key. Each case runs on a mirror of its own: the return value of every
 * step is checked, then what is left alive. No etcd is involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/EtcdKeyMirror.h"

namespace quorvel {
namespace {

// One change the mirror is fed: a single key (text, or none for a delete) or a whole read.
struct Step {
    std::string Key;
    int64_t Revision = 0;
    std::optional<std::string> Text;
    // When set, the step goes to Merge, and Key, Revision and Text are not used.
    std::optional<EtcdRange> WholeRead = std::nullopt;
    // What Apply or Merge must return for this step: whether it altered what is seen.
    bool Changes = true;
};

// Makes each text from the key and its revision, such as a@3, so that a result tells which entry
// of a read it came from.
EtcdRange WholeRead(int64_t revision, std::vector<std::pair<std::string, int64_t>> keys) {
    EtcdRange range{.Revision = revision, .Values = {}};
    for (auto& [key, modRevision] : keys) {
        range.Values.push_back({.Key = key, .Value = key + "@" + std::to_string(modRevision), .ModRevision = modRevision});
    }
    return range;
}

struct Case {
    const char* Name;
    std::vector<Step> Steps;
    // Key to text of what is left alive afterwards.
    std::vector<std::pair<std::string, std::string>> Alive;
};

TEST(EtcdKeyMirrorTest, EachKeyKeepsItsNewestChangeWhateverOrderTheChangesArriveIn) {
    // A delete leaves its revision behind: after a delete at 8, a put at 6 is refused. A whole
    // read at 10 counts as a delete at 10 for the keys it lacks, yet leaves changes at 11 or 12
    // alone. At equal revisions the text already held stays, so b remains b1 when the read brings
    // b@4.
    const std::vector<Case> cases = {
        {"changes in order", {{"a", 5, "a1"}, {"a", 7, "a2"}}, {{"a", "a2"}}},
        {"a late older change is ignored", {{"a", 7, "a2"}, {"a", 5, "a1", std::nullopt, false}}, {{"a", "a2"}}},
        {"the same change twice changes nothing", {{"a", 5, "a1"}, {"a", 5, "a1", std::nullopt, false}}, {{"a", "a1"}}},
        {"a delete ends the key", {{"a", 5, "a1"}, {"a", 6, std::nullopt}}, {}},
        {"a put older than the delete does not bring it back",
         {{"a", 5, "a1"}, {"a", 8, std::nullopt}, {"a", 6, "a0", std::nullopt, false}},
         {}},
        {"a put after the delete does", {{"a", 5, "a1"}, {"a", 8, std::nullopt}, {"a", 9, "a3"}}, {{"a", "a3"}}},
        {"a delete of an unknown key changes nothing seen", {{"a", 4, std::nullopt, std::nullopt, false}}, {}},
        {"a whole read brings every key",
         {{"", 0, std::nullopt, WholeRead(10, {{"a", 3}, {"b", 9}})}},
         {{"a", "a@3"}, {"b", "b@9"}}},
        {"a whole read ends the keys it lacks",
         {{"a", 3, "a1"}, {"b", 4, "b1"}, {"", 0, std::nullopt, WholeRead(10, {{"b", 4}})}},
         {{"b", "b1"}}},
        {"a whole read keeps what changed after it",
         {{"a", 12, "new"}, {"c", 11, "made later"}, {"", 0, std::nullopt, WholeRead(10, {{"a", 3}}), false}},
         {{"a", "new"}, {"c", "made later"}}},
        {"a whole read that holds nothing new changes nothing",
         {{"a", 3, "a@3"}, {"", 0, std::nullopt, WholeRead(10, {{"a", 3}}), false}},
         {{"a", "a@3"}}},
        {"a change older than a whole read's delete stays deleted",
         {{"a", 3, "a1"}, {"", 0, std::nullopt, WholeRead(10, {})}, {"a", 5, "a2", std::nullopt, false}},
         {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        EtcdKeyMirror mirror;
        for (std::size_t i = 0; i < test.Steps.size(); ++i) {
            const Step& step = test.Steps[i];
            const bool changed = step.WholeRead ? mirror.Merge(*step.WholeRead)
                                                : mirror.Apply(step.Key, step.Revision, step.Text);
            EXPECT_EQ(changed, step.Changes) << "step " << i;
        }
        std::vector<std::pair<std::string, std::string>> alive;
        // Deleted keys can still have an entry, one without Text, and are skipped here. The
        // comparison below also relies on the entries coming in key order, as the cases list them.
        for (const auto& [key, entry] : mirror.Entries()) {
            if (entry.Text) alive.emplace_back(key, *entry.Text);
        }
        EXPECT_EQ(alive, test.Alive);
        EXPECT_EQ(mirror.HasLiveKeys(), !test.Alive.empty());
    }
}

}  // namespace
}  // namespace quorvel

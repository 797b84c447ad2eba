/*
 * Checks the account input rules with tables of inputs and expected results: which usernames and
 * new passwords are accepted, and which spellings of a name count as the same account. The two
 * checks return a message for a refused input and nullopt for an accepted one. Characters outside
 * ASCII are written as their UTF-8 bytes.
 */
#include "accounts/AccountInputRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Messages are compared in full, so a change of the wording in the rules has to be made here too.
const std::string RefusedCharacters =
    "Username must not contain control, format (bidirectional or zero-width) or line-separator characters.";

TEST(AccountInputRulesTest, UsernamesThatHideOrReorderWhatAnOperatorSeesAreRefused) {
    struct Case {
        std::string Name;
        std::string Why;
        std::optional<std::string> Message;
    };
    // The NUL row passes a length of 5 because a plain literal would end at the NUL and test only
    // "ro". The accepted rows guard against a rule that is too strict: inner blanks, quotes and
    // letters of other scripts must pass.
    const std::vector<Case> cases{
        {"", "empty", "Username is required."},
        {" \t\xE3\x80\x80", "blanks only, an ideographic space among them", "Username is required."},
        {std::string("ro\0ot", 5), "NUL", RefusedCharacters},
        {"root\r\nX", "CR LF", RefusedCharacters},
        {"root\x7F", "DEL", RefusedCharacters},
        {"ro\xC2\x85ot", "NEL (C1 control)", RefusedCharacters},
        {"\xE2\x80\xAEtoor", "right-to-left override", RefusedCharacters},
        {"ro\xE2\x81\xA6ot", "left-to-right isolate", RefusedCharacters},
        {"ro\xE2\x80\x8Bot", "zero-width space", RefusedCharacters},
        {"ro\xE2\x80\x8Dot", "zero-width joiner", RefusedCharacters},
        {"\xEF\xBB\xBFroot", "byte-order mark", RefusedCharacters},
        {"ro\xE2\x80\xA8ot", "line separator", RefusedCharacters},
        {"ro\xE2\x80\xA9ot", "paragraph separator", RefusedCharacters},
        {"ro\xFFot", "not UTF-8", RefusedCharacters},
        {"root", "plain", std::nullopt},
        {"night operator", "an inner blank", std::nullopt},
        {"J\xC3\xBCrgen", "a letter beyond ASCII", std::nullopt},
        {"\xE5\xB1\xB1\xE7\x94\xB0", "CJK", std::nullopt},
        {"x'; DROP TABLE Users; --", "punctuation", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AccountInputRules::CheckUsername(c.Name), c.Message) << c.Why;
    }
}

TEST(AccountInputRulesTest, NewPasswordsNeedTheMinimumOfCharactersAndMoreThanBlanks) {
    const AccountInputRules rules;  // 8
    const std::string tooShort = "Password must be at least 8 characters long.";
    struct Case {
        std::string Password;
        std::optional<std::string> Message;
    };
    // The second and third rows are eight characters long, so length alone would let them pass;
    // they show that blanks, the no-break space (C2 A0) included, are judged apart from the
    // length. "  pass  " reaches eight only with its four blanks.
    const std::vector<Case> cases{
        {"", "Password is required."},
        {"        ", "Password is required."},
        {"\t \r\n\xC2\xA0   ", "Password is required."},
        {"seven77", tooShort},
        {"eight888", std::nullopt},
        // Characters, not bytes: seven two-byte letters are too short, eight are enough.
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", tooShort},
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", std::nullopt},
        {"  pass  ", std::nullopt},  // blanks count once there is more
    };
    for (const Case& c : cases) EXPECT_EQ(rules.CheckNewPassword(c.Password), c.Message) << c.Password;

    const AccountInputRules one(1);
    // With a minimum of 1 a single blank is long enough, yet the rule about blanks still refuses
    // it.
    EXPECT_EQ(one.CheckNewPassword("x"), std::nullopt);
    EXPECT_EQ(one.CheckNewPassword(" "), "Password is required.");
    // "eleven char" has 11 characters, one short of the 12 that the message must name.
    EXPECT_EQ(AccountInputRules(12).CheckNewPassword("eleven char"), "Password must be at least 12 characters long.");
}

TEST(AccountInputRulesTest, NamesHaveOneIdentityAcrossCaseWidthAndLigatures) {
    // The literal with the sharp s is split because a hex escape takes every hex digit after it,
    // and the "e" would become part of \x9F.
    const std::vector<std::pair<std::string, std::string>> same{
        {"Alice", "alice"},
        {"ALICE", "alice"},
        {"\xEF\xBC\xA1lice", "alice"},      // full-width A
        {"Stra\xC3\x9F" "e", "STRASSE"},    // sharp s folds to ss
        {"\xEF\xAC\x81le", "file"},          // the fi ligature
        {" root ", "root"},
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // Greek capitals
    };
    for (const auto& [a, b] : same) {
        // Two identities are compared with each other and not with a fixed text, so the form that
        // Identity returns may change as long as equal names stay equal.
        EXPECT_EQ(AccountInputRules::Identity(a), AccountInputRules::Identity(b)) << a << " / " << b;
    }
    // Blanks around a name are dropped (" root " above), but one inside it makes another name.
    const std::vector<std::pair<std::string, std::string>> different{
        {"alice", "alicia"},
        {"root", "ro ot"},
        {"root", "r\xD0\xBEot"},  // Cyrillic o: another letter, not another form of the same
    };
    for (const auto& [a, b] : different) {
        EXPECT_NE(AccountInputRules::Identity(a), AccountInputRules::Identity(b)) << a << " / " << b;
    }
}

}  // namespace
}  // namespace quorvel

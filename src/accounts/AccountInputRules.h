#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What a new operator account name and a new password must be. Each check
// answers the operator's message, or none when the text passes. Stored
// accounts are never checked again: they keep signing in as they are.
class AccountInputRules {
public:
    static constexpr std::size_t DefaultPasswordMinLength = 8;

    AccountInputRules() = default;
    explicit AccountInputRules(std::size_t passwordMinLength) : passwordMinLength_(passwordMinLength) {}

    // Refuses a name that is empty after trimming, is not UTF-8, or holds a
    // control, format (bidirectional controls, zero-width characters) or
    // line or paragraph separator character: ones that hide or reorder what
    // an operator sees in a list or a console line.
    static std::optional<std::string> CheckUsername(std::string_view username);
    // Refuses an empty or white-space password and one of fewer characters
    // (code points) than the minimum.
    std::optional<std::string> CheckNewPassword(std::string_view password) const;

    // What two names are compared by when telling look-alikes apart: the
    // trimmed name, NFKC case-folded (letter case, full-width forms,
    // ligatures and default-ignorable characters make no difference).
    static std::string Identity(std::string_view username);
    static std::string SimilarNameMessage(std::string_view username, std::string_view existing);

    std::size_t PasswordMinLength() const { return passwordMinLength_; }

private:
    std::size_t passwordMinLength_ = DefaultPasswordMinLength;
};

}  // namespace quorvel

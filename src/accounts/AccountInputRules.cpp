#include "accounts/AccountInputRules.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <stdexcept>

#include "core/Text.h"

namespace quorvel {

namespace {

bool IsHiddenOrReordering(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// ICU makes its instance once behind its own atomics, which ThreadSanitizer
// cannot see inside the uninstrumented library: two threads that fold their
// first names at once would look like a race on it. A static of ours hands it
// over through the compiler's guard, which ThreadSanitizer does see; a failure
// throws and the next call tries again.
const icu::Normalizer2& NfkcCasefold() {
    static const icu::Normalizer2& instance = [] () -> const icu::Normalizer2& {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("ICU NFKC_Casefold is unavailable: ") + u_errorName(status));
        }
        return *fold;
    }();
    return instance;
}

// -1 for text that is not UTF-8.
int64_t CodePoints(std::string_view text) {
    int64_t count = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length; ++count) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return -1;
    }
    return count;
}

}  // namespace

std::optional<std::string> AccountInputRules::CheckUsername(std::string_view username) {
    if (Text::IsNullOrWhiteSpace(username)) return "Username is required.";
    const auto* bytes = reinterpret_cast<const uint8_t*>(username.data());
    const auto length = static_cast<int32_t>(username.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || IsHiddenOrReordering(c)) {
            return "Username must not contain control, format (bidirectional or zero-width) or line-separator "
                   "characters.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> AccountInputRules::CheckNewPassword(std::string_view password) const {
    if (Text::IsNullOrWhiteSpace(password)) return "Password is required.";
    const int64_t length = CodePoints(password);
    if (length >= 0 && static_cast<std::size_t>(length) >= passwordMinLength_) return std::nullopt;
    return "Password must be at least " + std::to_string(passwordMinLength_) + " characters long.";
}

std::string AccountInputRules::Identity(std::string_view username) {
    const icu::Normalizer2& fold = NfkcCasefold();
    UErrorCode status = U_ZERO_ERROR;
    const std::string_view trimmed = Text::Trim(username);
    const icu::UnicodeString folded =
        fold.normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size()))),
                        status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFKC_Casefold failed: ") + u_errorName(status));
    std::string identity;
    folded.toUTF8String(identity);
    return identity;
}

std::string AccountInputRules::SimilarNameMessage(std::string_view username, std::string_view existing) {
    return "Username '" + std::string(username) + "' differs from the existing account '" + std::string(existing) +
           "' only in letter case or character form.";
}

}  // namespace quorvel

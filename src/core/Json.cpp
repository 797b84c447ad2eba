#include "core/Json.h"

#include <algorithm>

#include "core/Text.h"

namespace quorvel::Json {

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const Value* FindIgnoreCase(const Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // Both sides ASCII, the usual case: a large key store makes tens of
    // thousands of lookups per load, and full folding would dominate it.
    const bool asciiName = IsAscii(name);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const bool equal = asciiName && IsAscii(key)
                               ? std::equal(key.begin(), key.end(), name.begin(), name.end(),
                                            [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); })
                               : Text::EqualsIgnoreCase(key, name);
        if (equal) return &it.value();
    }
    return nullptr;
}

std::string WriteIndented(const Value& value) {
    return value.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string WriteCompact(const Value& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::Json

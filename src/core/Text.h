#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Text helpers. Inside the appliance every string is valid UTF-8; outside
// input is decoded leniently first, so no writer can fail on it later.
namespace Text {

// Invalid UTF-8 sequences become U+FFFD.
std::string DecodeUtf8Lenient(std::string_view bytes);

// Simple per-code-point upper-case mapping (not only ASCII), independent of locale.
std::string ToUpperInvariant(std::string_view text);
std::string ToLowerInvariant(std::string_view text);

// Ordinal comparisons after upper-casing every code point.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
// <0, 0, >0 like strcmp; compares code points after upper-casing.
int CompareIgnoreCase(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space.
std::string_view Trim(std::string_view text);
bool IsNullOrWhiteSpace(std::string_view text);

// Constant-time equality of two byte strings; different lengths are unequal.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Decimal integer with optional blanks around and an optional sign, digits
// only, within [min, max]; anything else is no value.
std::optional<int64_t> TryParseInteger(std::string_view text, int64_t min, int64_t max);
inline std::optional<int32_t> TryParseInt32(std::string_view text) {
    auto v = TryParseInteger(text, INT32_MIN, INT32_MAX);
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}
inline std::optional<uint8_t> TryParseUInt8(std::string_view text) {
    auto v = TryParseInteger(text, 0, UINT8_MAX);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}
inline std::optional<uint16_t> TryParseUInt16(std::string_view text) {
    auto v = TryParseInteger(text, 0, UINT16_MAX);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}

// Two upper-case hexadecimal digits per byte.
std::string HexUpper(std::string_view bytes);

}  // namespace Text

}  // namespace quorvel

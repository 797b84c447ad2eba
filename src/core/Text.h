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

// Encodings a leading byte-order mark can select; without a mark text is UTF-8.
enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct ByteOrderMark {
    Encoding Selected = Encoding::Utf8;
    size_t Length = 0;  // 0: no mark
};

// The mark `bytes` begins with (UTF-32 LE wins over UTF-16 LE).
ByteOrderMark ReadByteOrderMark(std::string_view bytes);
// Whether `bytes` is the beginning of a mark longer than itself, so that
// more bytes may still change what ReadByteOrderMark finds.
bool CouldGrowIntoByteOrderMark(std::string_view bytes);

// Appends the whole code units of UTF-16 or UTF-32 `bytes` to `out` as UTF-8
// (surrogates and values beyond U+10FFFF as U+FFFD) and returns the bytes
// used. A high surrogate or partial unit at the end waits for more, unless
// `final`, where it becomes U+FFFD too.
size_t AppendAsUtf8(std::string& out, std::string_view bytes, Encoding encoding, bool final);

// Whole text whose leading mark, if any, picks its encoding and is dropped.
std::string DecodeWithByteOrderMark(std::string_view bytes);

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
inline std::string HexByte(uint8_t byte) { return HexUpper(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }

}  // namespace Text

}  // namespace quorvel

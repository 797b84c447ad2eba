/*
 * Turns text of several encodings into UTF-8, and compares, trims and parses strings. Raw bytes
 * enter through the byte-order mark lookup, which selects a UTF-8, UTF-16 or UTF-32 decoder; these
 * write through AppendUtf8, so the output is well formed whatever came in. The case-insensitive
 * comparisons share a step that turns both strings into upper-cased code points and then work on
 * those, not on bytes. Nothing is remembered between calls: a caller that decodes UTF-16 or UTF-32
 * in pieces must keep the bytes AppendAsUtf8 did not use and pass them again in front of the next
 * piece.
 */
#include "core/Text.h"

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>
#include <vector>

namespace quorvel::Text {

namespace {

void AppendUtf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
    // U8_APPEND sets the error flag for a surrogate or a value beyond U+10FFFF; the three bytes
    // written in its place are U+FFFD in UTF-8.
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buffer, static_cast<size_t>(length));
}

template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves i past at least one byte even where the input is malformed, so the loop ends; c is
        // then negative and the visitor gets U+FFFD.
        U8_NEXT(s, i, length, c);
        visit(c < 0 ? 0xFFFD : c);
    }
}

std::vector<UChar32> UpperCodePoints(std::string_view text) {
    std::vector<UChar32> out;
    out.reserve(text.size());
    // Maps one code point to one code point, so the sharp s stays as it is and does not match
    // "SS".
    ForEachCodePoint(text, [&](UChar32 c) { out.push_back(u_toupper(c)); });
    return out;
}

// The range from tab to carriage return covers the five ASCII control blanks; unlike Trim, this
// knows no other Unicode white space.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without the cast a char of 0xFF could widen to 0xFFFFFFFF and spoil the shifts and ORs that
// build a unit.
uint32_t ByteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

void AppendCodePoint(std::string& out, uint32_t c) {
    // Tested while still unsigned: a UTF-32 value such as 0xFFFFFFFF would turn negative in the
    // signed UChar32.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    AppendUtf8(out, static_cast<UChar32>(c));
}

// Longest first: FF FE 00 00 is UTF-32 LE, not UTF-16 LE followed by U+0000.
constexpr std::pair<std::string_view, Encoding> ByteOrderMarks[] = {
    {std::string_view("\xFF\xFE\x00\x00", 4), Encoding::Utf32Le},
    {std::string_view("\x00\x00\xFE\xFF", 4), Encoding::Utf32Be},
    {std::string_view("\xEF\xBB\xBF", 3), Encoding::Utf8},
    {std::string_view("\xFE\xFF", 2), Encoding::Utf16Be},
    {std::string_view("\xFF\xFE", 2), Encoding::Utf16Le},
};

// Returns the offset of the first byte not used, which is short of the end for an odd byte or,
// unless `final`, a high surrogate still without its partner.
size_t AppendUtf16(std::string& out, std::string_view bytes, bool little, bool final) {
    auto unitAt = [&](size_t i) {
        return little ? ByteAt(bytes, i) | (ByteAt(bytes, i + 1) << 8) : (ByteAt(bytes, i) << 8) | ByteAt(bytes, i + 1);
    };
    size_t i = 0;
    while (i + 2 <= bytes.size()) {
        uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 4 > bytes.size()) {
                // Leaves the surrogate unused, so that the next call sees it together with its
                // second half.
                if (!final) break;
                AppendCodePoint(out, 0xFFFD);
                i += 2;
                continue;
            }
            uint32_t next = unitAt(i + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                i += 4;
            } else {
                AppendCodePoint(out, 0xFFFD);
                // Skips only the high surrogate; the unit after it is read again by itself, so
                // D83D 0041 gives U+FFFD and then "A".
                i += 2;
            }
            continue;
        }
        AppendCodePoint(out, unit);  // a lone low surrogate becomes U+FFFD there
        i += 2;
    }
    return i;
}

size_t AppendUtf32(std::string& out, std::string_view bytes, bool little) {
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        uint32_t c = little ? ByteAt(bytes, i) | (ByteAt(bytes, i + 1) << 8) | (ByteAt(bytes, i + 2) << 16) |
                                  (ByteAt(bytes, i + 3) << 24)
                            : (ByteAt(bytes, i) << 24) | (ByteAt(bytes, i + 1) << 16) | (ByteAt(bytes, i + 2) << 8) |
                                  ByteAt(bytes, i + 3);
        AppendCodePoint(out, c);
    }
    return i;
}

}  // namespace

std::string DecodeUtf8Lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    ForEachCodePoint(bytes, [&](UChar32 c) { AppendUtf8(out, c); });
    return out;
}

ByteOrderMark ReadByteOrderMark(std::string_view bytes) {
    for (const auto& [mark, encoding] : ByteOrderMarks) {
        if (bytes.starts_with(mark)) return ByteOrderMark{encoding, mark.size()};
    }
    return ByteOrderMark{};
}

bool CouldGrowIntoByteOrderMark(std::string_view bytes) {
    for (const auto& [mark, encoding] : ByteOrderMarks) {
        // The size test keeps a complete mark from matching itself, yet FF FE is still true
        // because FF FE 00 00 may follow. Empty input is true as well, since it begins every mark.
        if (bytes.size() < mark.size() && mark.starts_with(bytes)) return true;
    }
    return false;
}

size_t AppendAsUtf8(std::string& out, std::string_view bytes, Encoding encoding, bool final) {
    size_t used = 0;
    switch (encoding) {
        case Encoding::Utf8:
            // UTF-8 does not wait for more, whatever `final` says: a sequence cut off at the end
            // becomes U+FFFD at once, so pieces must be cut between characters.
            out += DecodeUtf8Lenient(bytes);
            return bytes.size();
        case Encoding::Utf16Le:
        case Encoding::Utf16Be:
            used = AppendUtf16(out, bytes, encoding == Encoding::Utf16Le, final);
            break;
        case Encoding::Utf32Le:
        case Encoding::Utf32Be:
            used = AppendUtf32(out, bytes, encoding == Encoding::Utf32Le);
            break;
    }
    // What can remain here is one byte of UTF-16 or one to three of UTF-32; a single U+FFFD stands
    // for them all.
    if (final && used < bytes.size()) {
        AppendCodePoint(out, 0xFFFD);
        used = bytes.size();
    }
    return used;
}

std::string DecodeWithByteOrderMark(std::string_view bytes) {
    ByteOrderMark mark = ReadByteOrderMark(bytes);
    std::string out;
    AppendAsUtf8(out, bytes.substr(mark.Length), mark.Selected, true);
    return out;
}

std::string ToUpperInvariant(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachCodePoint(text, [&](UChar32 c) { AppendUtf8(out, u_toupper(c)); });
    return out;
}

std::string ToLowerInvariant(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachCodePoint(text, [&](UChar32 c) { AppendUtf8(out, u_tolower(c)); });
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return CompareIgnoreCase(a, b) == 0; }

int CompareIgnoreCase(std::string_view a, std::string_view b) {
    auto ua = UpperCodePoints(a);
    auto ub = UpperCodePoints(b);
    size_t n = std::min(ua.size(), ub.size());
    for (size_t i = 0; i < n; ++i) {
        if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
    }
    // One string is a prefix of the other, and the shorter sorts first: "ab" before "ABC".
    if (ua.size() == ub.size()) return 0;
    return ua.size() < ub.size() ? -1 : 1;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
    auto h = UpperCodePoints(haystack);
    auto n = UpperCodePoints(needle);
    if (n.empty()) return true;
    if (n.size() > h.size()) return false;
    for (size_t i = 0; i + n.size() <= h.size(); ++i) {
        if (std::equal(n.begin(), n.end(), h.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
}

// Returns a view into the caller's storage, valid only as long as that is. Malformed bytes count
// as text and stop the trimming.
std::string_view Trim(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool IsNullOrWhiteSpace(std::string_view text) { return Trim(text).empty(); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Takes the same time wherever the first difference lies, which an ordinary comparison that
    // stops there would not.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<int64_t> TryParseInteger(std::string_view text, int64_t min, int64_t max) {
    size_t pos = 0;
    size_t end = text.size();
    while (pos < end && IsBlank(text[pos])) ++pos;
    while (end > pos && IsBlank(text[end - 1])) --end;
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Refuses empty text, blanks alone and a sign without digits.
    if (pos == end) return std::nullopt;
    // Accumulate as a negative number, which has the larger range.
    int64_t value = 0;
    for (; pos < end; ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Checks before multiplying, since signed overflow is undefined. At value
        // -922337203685477580 a digit 8 passes and gives exactly INT64_MIN, while a 9 is refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign ends
        // here.
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::string HexUpper(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned so that b >> 4 stays within 0 to 15; a negative char would index before the
    // table.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace quorvel::Text

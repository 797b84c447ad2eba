/*
 * Walks UTF-8 text one code point at a time and turns it into the inside of a C# string literal,
 * with a helper that writes one UTF-16 unit per call.
 */
#include "packages/CSharpLiteral.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace quorvel::CSharpLiteral {

namespace {

// The buffer holds exactly a backslash, the u, four hex digits and the terminating zero.
void AppendUnit(std::string& out, uint16_t unit) {
    char buffer[7];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(unit));
    out += buffer;
}

}  // namespace

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT reports ill-formed input as a negative value.
        if (c < 0) c = 0xFFFD;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
            AppendUnit(out, static_cast<uint16_t>(c));
        } else {
            // Beyond U+FFFF a code point needs a surrogate pair: U+1F600 becomes D83D, then DE00.
            AppendUnit(out, U16_LEAD(c));
            AppendUnit(out, U16_TRAIL(c));
        }
    }
    return out;
}

}  // namespace quorvel::CSharpLiteral

/*
 * Checks a new shard id by code point rather than by byte, so control characters beyond ASCII are
 * found too.
 */
#include "federation/ShardIdRule.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/Text.h"

namespace quorvel {

namespace {

bool HasPathOrControlCharacter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for malformed UTF-8, so such an id is refused with the
        // same message as one containing a slash.
        if (c < 0 || c == '/' || c == '\\' || c == '?' || c == '#' || u_charType(c) == U_CONTROL_CHAR) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> CheckNewShardId(std::string_view shardId) {
    if (HasPathOrControlCharacter(shardId) || Text::Trim(shardId).size() != shardId.size()) {
        return "A shard id must not contain /, \\, ?, # or control characters, nor begin or end with white space.";
    }
    return std::nullopt;
}

}  // namespace quorvel

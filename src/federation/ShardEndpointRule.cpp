/*
 * Checks and tidies an operator's input for a shard's emulator, port and address; the functions
 * are independent and keep no state.
 */
#include "federation/ShardEndpointRule.h"

#include <algorithm>

#include "core/Text.h"

namespace quorvel {

std::optional<std::string_view> ShardEndpointRule::FindEmulatorType(std::string_view text) {
    const auto* found = std::find_if(EmulatorTypes.begin(), EmulatorTypes.end(),
                                     [text](std::string_view type) { return Text::EqualsIgnoreCase(text, type); });
    if (found == EmulatorTypes.end()) return std::nullopt;
    // The view points into the constant table, not into the caller's text, so it outlives that
    // text.
    return *found;
}

// Taking 32 bits lets 70000 or -1 arrive unchanged and be refused instead of wrapping into a valid
// port.
std::optional<std::string> ShardEndpointRule::CheckPort(std::string_view fieldName, int32_t port) {
    if (port >= 1 && port <= 65535) return std::nullopt;
    return std::string(fieldName) + " must be a whole number from 1 to 65535.";
}

std::string NormalizeHostOrIp(const std::optional<std::string_view>& value) {
    if (!value || Text::IsNullOrWhiteSpace(*value)) return "";
    std::string_view text = Text::Trim(*value);
    auto dropPrefix = [&text](std::string_view prefix) {
        if (text.size() >= prefix.size() && Text::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix)) {
            text.remove_prefix(prefix.size());
        }
    };
    dropPrefix("https://");
    dropPrefix("http://");
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace quorvel

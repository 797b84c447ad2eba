/*
 * Builds the output by copying the template's literal stretches and the values, in turn, into a
 * new string. The search for opening braces runs over the template alone, and PlaceholderAt
 * decides at each hit whether a supplied key stands there.
 */
#include "packages/TemplateRenderer.h"

#include "core/Text.h"

namespace quorvel {

namespace {

constexpr std::string_view Open = "{{";
constexpr std::string_view Close = "}}";

// The entry whose placeholder `text` starts with; none when there is none.
const TemplateValues::value_type* PlaceholderAt(std::string_view text, const TemplateValues& values) {
    for (const auto& entry : values) {
        const std::string_view key = entry.first;
        // The closing braces must follow the key at once, so the key "Name" does not match
        // "{{NameX}}".
        if (text.size() >= Open.size() + key.size() + Close.size() && text.substr(Open.size(), key.size()) == key &&
            text.substr(Open.size() + key.size(), Close.size()) == Close) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::string TemplateRenderer::Render(std::string_view templateText, const TemplateValues& values) const {
    if (Text::IsNullOrWhiteSpace(templateText)) return std::string();
    std::string text;
    text.reserve(templateText.size());
    // End of the template text already dealt with. For "a{{K}}b" with K = "xy", open is 1, "a" and
    // "xy" are appended, done becomes 6, and the tail "b" completes "axyb".
    std::size_t done = 0;
    for (std::size_t open = templateText.find(Open); open != std::string_view::npos;
         open = templateText.find(Open, open)) {
        const auto* entry = PlaceholderAt(templateText.substr(open), values);
        if (entry == nullptr) {
            ++open;  // "{{{Key}}" holds a placeholder one further on
            continue;
        }
        text.append(templateText, done, open - done);
        // A key without a value still matches, so its placeholder disappears.
        text += entry->second.value_or(std::string());
        open += Open.size() + entry->first.size() + Close.size();
        done = open;
    }
    text.append(templateText, done, std::string_view::npos);
    return text;
}

}  // namespace quorvel

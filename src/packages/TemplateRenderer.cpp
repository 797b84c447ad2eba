#include "packages/TemplateRenderer.h"

#include "core/Text.h"

namespace quorvel {

std::string TemplateRenderer::Render(std::string_view templateText, const TemplateValues& values) const {
    if (Text::IsNullOrWhiteSpace(templateText)) return std::string();
    std::string text(templateText);
    for (const auto& [key, value] : values) {
        const std::string placeholder = "{{" + key + "}}";
        const std::string replacement = value.value_or(std::string());
        std::string next;
        next.reserve(text.size());
        size_t start = 0;
        for (size_t hit = text.find(placeholder); hit != std::string::npos; hit = text.find(placeholder, start)) {
            next.append(text, start, hit - start);
            next += replacement;
            start = hit + placeholder.size();
        }
        next.append(text, start, std::string::npos);
        text = std::move(next);
    }
    return text;
}

}  // namespace quorvel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Placeholder key to value, applied in this order; an absent value renders as nothing.
using TemplateValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ITemplateRenderer {
public:
    virtual ~ITemplateRenderer() = default;
    virtual std::string Render(std::string_view templateText, const TemplateValues& values) const = 0;
};

}  // namespace quorvel

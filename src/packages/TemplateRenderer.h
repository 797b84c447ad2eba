#pragma once

#include "packages/ITemplateRenderer.h"

namespace quorvel {

// Replaces every "{{Key}}" (exact, case-sensitive) with its value, one key
// after the other over the text as it grows; unknown placeholders stay.
class TemplateRenderer : public ITemplateRenderer {
public:
    std::string Render(std::string_view templateText, const TemplateValues& values) const override;
};

}  // namespace quorvel

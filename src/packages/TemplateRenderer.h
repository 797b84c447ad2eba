#pragma once

#include "packages/ITemplateRenderer.h"

namespace quorvel {

// Replaces every "{{Key}}" (exact, case-sensitive) with its value in one pass
// over the template: the text of a value is never searched again, so a value
// that holds a placeholder (a shard named "{{FederationSecret}}") stays as it
// is. Unknown placeholders stay too.
class TemplateRenderer : public ITemplateRenderer {
public:
    std::string Render(std::string_view templateText, const TemplateValues& values) const override;
};

}  // namespace quorvel

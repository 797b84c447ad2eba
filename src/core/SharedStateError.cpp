/*
 * Defines an error category of its own, so that an unreachable store can be recognised by its code
 * wherever the error is caught.
 */
#include "core/SharedStateError.h"

namespace quorvel {

namespace {

class SharedStateCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "shared state"; }
    std::string message(int) const override { return "the cluster's shared state store cannot be reached"; }
};

// Categories are compared by address, so every code must refer to this one instance.
const SharedStateCategory& Category() {
    static const SharedStateCategory category;
    return category;
}

}  // namespace

// The value must not be zero, or the code would test as success.
std::error_code SharedStateUnavailable() { return {1, Category()}; }

bool IsSharedStateUnavailable(const std::error_code& code) { return code.category() == Category(); }

}  // namespace quorvel

#include "core/Environment.h"

#include <cstdlib>

namespace quorvel {

Environment Environment::Process() {
    return Environment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace quorvel

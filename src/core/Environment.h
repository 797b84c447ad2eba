#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel {

// Where the appliance's settings come from: the process's environment, or in
// tests any lookup over a table. Nothing else in the appliance reads the
// environment.
class Environment {
public:
    // The value of a variable; none when it does not exist.
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

    static Environment Process();

    std::optional<std::string> Get(const std::string& name) const { return lookup_(name); }

private:
    Lookup lookup_;
};

}  // namespace quorvel

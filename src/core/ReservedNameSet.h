#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A set of names that keeps insertion order and tests membership ignoring
// letter case.
class ReservedNameSet {
public:
    ReservedNameSet() = default;
    ReservedNameSet(std::initializer_list<std::string> names);

    bool Add(std::string name);  // false when already present (ignoring case)
    bool Contains(std::string_view name) const;
    size_t Size() const { return names_.size(); }

    auto begin() const { return names_.begin(); }
    auto end() const { return names_.end(); }

private:
    std::vector<std::string> names_;
};

}  // namespace quorvel

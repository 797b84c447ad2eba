/*
 * Keeps the names in a vector and scans it for each lookup, which preserves their order and suits
 * short lists.
 */
#include "core/ReservedNameSet.h"

#include <algorithm>

#include "core/Text.h"

namespace quorvel {

ReservedNameSet::ReservedNameSet(std::initializer_list<std::string> names) {
    for (const auto& name : names) Add(name);
}

bool ReservedNameSet::Add(std::string name) {
    // The spelling added first stays; a later one that differs only in case is dropped.
    if (Contains(name)) return false;
    names_.push_back(std::move(name));
    return true;
}

bool ReservedNameSet::Contains(std::string_view name) const {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const std::string& n) { return Text::EqualsIgnoreCase(n, name); });
}

}  // namespace quorvel

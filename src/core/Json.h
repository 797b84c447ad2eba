#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::Json {

using Value = nlohmann::ordered_json;

// The member of `object` whose name equals `name` ignoring letter case; null
// when there is none. The first such member wins.
const Value* FindIgnoreCase(const Value& object, std::string_view name);

// Files and the directory payload: two-space indent, LF, non-ASCII as \u escapes.
std::string WriteIndented(const Value& value);
// The HTTP API: compact.
std::string WriteCompact(const Value& value);

}  // namespace quorvel::Json

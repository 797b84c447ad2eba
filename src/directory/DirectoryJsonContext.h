#pragma once

#include <string>

#include "core/Json.h"
#include "directory/DirectoryPayload.h"

namespace quorvel {

// The payload's one JSON form: names as declared, every property written,
// missing texts as null, two-space indent, non-ASCII as \u escapes.
class DirectoryJsonContext {
public:
    static Json::Value ToJson(const DirectoryPayload& payload);
    static std::string Serialize(const DirectoryPayload& payload);
};

}  // namespace quorvel

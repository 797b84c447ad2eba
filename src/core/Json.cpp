#include "core/Json.h"

#include "core/Text.h"

namespace quorvel::Json {

const Value* FindIgnoreCase(const Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (Text::EqualsIgnoreCase(it.key(), name)) return &it.value();
    }
    return nullptr;
}

std::string WriteIndented(const Value& value) {
    return value.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string WriteCompact(const Value& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::Json

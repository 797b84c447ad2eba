/*
 * Reads nullable text and booleans from a JSON object into fields, and turns nullable text and
 * times into JSON values. The readers report an Outcome instead of throwing on a missing or
 * mistyped property.
 */
#include "core/JsonFields.h"

namespace quorvel::JsonFields {

Outcome ReadText(const Json::Value& object, std::string_view name, std::optional<std::string>& field) {
    const Json::Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return Outcome::Missing;
    if (value->is_null()) {
        field.reset();
    } else if (value->is_string()) {
        field = value->get<std::string>();
    } else {
        return Outcome::WrongType;
    }
    return Outcome::Read;
}

Outcome ReadBool(const Json::Value& object, std::string_view name, bool& field) {
    const Json::Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return Outcome::Missing;
    // Unlike in ReadText, null is a wrong type here, because a plain bool has no empty state.
    if (!value->is_boolean()) return Outcome::WrongType;
    field = value->get<bool>();
    return Outcome::Read;
}

Json::Value Text(const std::optional<std::string>& text) { return text ? Json::Value(*text) : Json::Value(nullptr); }

Json::Value Time(const std::optional<UtcTime>& time) {
    return time ? Json::Value(FormatIso8601Utc(*time)) : Json::Value(nullptr);
}

}  // namespace quorvel::JsonFields

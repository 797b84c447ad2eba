#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "core/Text.h"
#include "core/UtcTime.h"

namespace quorvel::JsonFields {

// How a record's property was read into its field. Only Read changes the
// field; Missing keeps its default; the two failures leave it to the caller
// to say what the property must be.
enum class Outcome { Missing, Read, WrongType, OutOfRange };

// A property found by name ignoring letter case: absent keeps the field,
// null makes it none, a string sets it.
Outcome ReadText(const Json::Value& object, std::string_view name, std::optional<std::string>& field);
Outcome ReadBool(const Json::Value& object, std::string_view name, bool& field);

// Whether a string of plain decimal digits (with an optional minus sign and
// nothing around them) may stand for an integer.
enum class DecimalText { Refused, Accepted };

// An integer within the range of Integer; a fraction is the wrong type.
template <typename Integer>
Outcome ReadInteger(const Json::Value& object, std::string_view name, Integer& field,
                    DecimalText decimalText = DecimalText::Refused) {
    const Json::Value* value = Json::FindIgnoreCase(object, name);
    if (value == nullptr) return Outcome::Missing;
    constexpr int64_t min = std::numeric_limits<Integer>::min();
    constexpr int64_t max = std::numeric_limits<Integer>::max();
    if (value->is_number_unsigned()) {
        const uint64_t v = value->get<uint64_t>();
        if (v > static_cast<uint64_t>(max)) return Outcome::OutOfRange;
        field = static_cast<Integer>(v);
        return Outcome::Read;
    }
    if (value->is_number_integer()) {
        const int64_t v = value->get<int64_t>();
        if (v < min || v > max) return Outcome::OutOfRange;
        field = static_cast<Integer>(v);
        return Outcome::Read;
    }
    if (decimalText == DecimalText::Accepted && value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        const std::string_view digits = std::string_view(text).substr(text.starts_with('-') ? 1 : 0);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return Outcome::WrongType;
        }
        const std::optional<int64_t> number = Text::TryParseInteger(text, min, max);
        if (!number) return Outcome::OutOfRange;
        field = static_cast<Integer>(*number);
        return Outcome::Read;
    }
    return Outcome::WrongType;
}

// Nullable text: null when none.
Json::Value Text(const std::optional<std::string>& text);
// A UTC time in ISO 8601 with "Z"; null when none.
Json::Value Time(const std::optional<UtcTime>& time);

}  // namespace quorvel::JsonFields

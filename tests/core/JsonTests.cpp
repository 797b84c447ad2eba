/*
 * Checks case-insensitive member lookup in JSON objects and the typed field readers built around
 * it. A reader reports one of four outcomes and writes its target when the outcome is Read, so a
 * default placed there beforehand survives the other three. The last checks cover the opposite
 * direction, from optional text and times to JSON values.
 */
#include <gtest/gtest.h>

#include "core/Json.h"
#include "core/JsonFields.h"

namespace quorvel {
namespace {

TEST(JsonTest, FindIgnoreCaseFoldsAsciiQuicklyAndEverythingElseFully) {
    auto object = Json::Value::parse(R"({"shardname": 1, "\u00c4rger": 2, "Ba\u017fe": 3, "x": 4})");
    // Must hold before the result is dereferenced on the next line.
    ASSERT_NE(Json::FindIgnoreCase(object, "ShardName"), nullptr);
    EXPECT_EQ(*Json::FindIgnoreCase(object, "SHARDNAME"), 1);
    EXPECT_EQ(*Json::FindIgnoreCase(object, "\xC3\xA4rger"), 2);  // ärger
    EXPECT_EQ(*Json::FindIgnoreCase(object, "BASE"), 3) << "long s upper-cases to S";
    // The start of a member's name is not a match.
    EXPECT_EQ(Json::FindIgnoreCase(object, "shard"), nullptr);
    // A value that is not an object has no members and gives nullptr, not an exception.
    EXPECT_EQ(Json::FindIgnoreCase(Json::Value::array(), "x"), nullptr);
}

}  // namespace
// The field readers the key store, the API records and the directory payload share.
TEST(JsonFieldsTest, EachReaderTellsMissingReadWrongTypeAndOutOfRangeApart) {
    using JsonFields::Outcome;
    const Json::Value object = Json::Value::parse(R"({"text": "t", "none": null, "flag": true, "number": 255,
        "big": 256, "negative": -1, "fraction": 5.5, "digits": "-7", "spaced": " 7", "huge": "99999999999"})");
    // Starts with a value so that a missing field can be seen to leave it alone.
    std::optional<std::string> text = std::string("kept");
    EXPECT_EQ(JsonFields::ReadText(object, "missing", text), Outcome::Missing);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(JsonFields::ReadText(object, "TEXT", text), Outcome::Read);
    EXPECT_EQ(text, "t");
    // For text, null is a value that was read and clears the target; for booleans and integers it
    // is the wrong type.
    EXPECT_EQ(JsonFields::ReadText(object, "none", text), Outcome::Read);
    EXPECT_EQ(text, std::nullopt);
    EXPECT_EQ(JsonFields::ReadText(object, "flag", text), Outcome::WrongType);

    bool flag = false;
    EXPECT_EQ(JsonFields::ReadBool(object, "Flag", flag), Outcome::Read);
    EXPECT_TRUE(flag);
    EXPECT_EQ(JsonFields::ReadBool(object, "none", flag), Outcome::WrongType);

    // A uint8_t target puts the limit at 255, so 256 and -1 are out of range. Digits in a string
    // count as a number when DecimalText is Accepted: "-7" is then OutOfRange, not WrongType. A
    // leading blank still makes it the wrong type.
    const struct {
        const char* name;
        JsonFields::DecimalText decimalText;
        Outcome outcome;
        int value;  // of the uint8_t field after the read, which starts at 9
    } cases[] = {
        {"number", JsonFields::DecimalText::Refused, Outcome::Read, 255},
        {"big", JsonFields::DecimalText::Refused, Outcome::OutOfRange, 9},
        {"negative", JsonFields::DecimalText::Refused, Outcome::OutOfRange, 9},
        {"fraction", JsonFields::DecimalText::Accepted, Outcome::WrongType, 9},
        {"none", JsonFields::DecimalText::Accepted, Outcome::WrongType, 9},
        {"digits", JsonFields::DecimalText::Refused, Outcome::WrongType, 9},
        {"digits", JsonFields::DecimalText::Accepted, Outcome::OutOfRange, 9},
        {"spaced", JsonFields::DecimalText::Accepted, Outcome::WrongType, 9},
        {"huge", JsonFields::DecimalText::Accepted, Outcome::OutOfRange, 9},
        {"missing", JsonFields::DecimalText::Accepted, Outcome::Missing, 9},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so 9 afterwards means that the reader did not write.
        uint8_t field = 9;
        EXPECT_EQ(JsonFields::ReadInteger(object, c.name, field, c.decimalText), c.outcome) << c.name;
        EXPECT_EQ(field, c.value) << c.name;
    }
    int32_t signedField = 0;
    // The same "-7" fits once the target is signed.
    EXPECT_EQ(JsonFields::ReadInteger(object, "digits", signedField, JsonFields::DecimalText::Accepted), Outcome::Read);
    EXPECT_EQ(signedField, -7);

    EXPECT_EQ(JsonFields::Text(std::nullopt), Json::Value(nullptr));
    // The last argument counts ten-millionths of a second: 5000000 is half a second, printed as .5
    // without trailing zeros.
    EXPECT_EQ(JsonFields::Time(MakeUtcTime(2025, 1, 2, 3, 4, 5, 5000000)), Json::Value("2025-01-02T03:04:05.5Z"));
    EXPECT_EQ(JsonFields::Time(std::nullopt), Json::Value(nullptr));
}

}  // namespace quorvel

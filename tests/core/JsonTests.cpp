#include <gtest/gtest.h>

#include "core/Json.h"

namespace quorvel {
namespace {

TEST(JsonTest, FindIgnoreCaseFoldsAsciiQuicklyAndEverythingElseFully) {
    auto object = Json::Value::parse(R"({"shardname": 1, "\u00c4rger": 2, "Ba\u017fe": 3, "x": 4})");
    ASSERT_NE(Json::FindIgnoreCase(object, "ShardName"), nullptr);
    EXPECT_EQ(*Json::FindIgnoreCase(object, "SHARDNAME"), 1);
    EXPECT_EQ(*Json::FindIgnoreCase(object, "\xC3\xA4rger"), 2);  // ärger
    EXPECT_EQ(*Json::FindIgnoreCase(object, "BASE"), 3) << "long s upper-cases to S";
    EXPECT_EQ(Json::FindIgnoreCase(object, "shard"), nullptr);
    EXPECT_EQ(Json::FindIgnoreCase(Json::Value::array(), "x"), nullptr);
}

}  // namespace
}  // namespace quorvel

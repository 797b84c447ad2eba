/*
 * Pins down the text helpers with literal inputs and exact expected results: lenient UTF-8
 * decoding, case-insensitive comparison, trimming, constant-time equality, narrow integer parsing
 * and hex output. Non-ASCII input is spelled as byte escapes, so the expectations do not depend on
 * the encoding of the source. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/Text.h"

namespace quorvel {
namespace {

TEST(TextTest, LenientDecodingReplacesInvalidSequences) {
    EXPECT_EQ(Text::DecodeUtf8Lenient("abc"), "abc");
    EXPECT_EQ(Text::DecodeUtf8Lenient("\xC3\xA4rger"), "\xC3\xA4rger");
    // The literal is split after the escape because a hex escape takes in every hex digit that
    // follows, and 'b' is one.
    EXPECT_EQ(Text::DecodeUtf8Lenient("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A lead byte cut off by the end of the text counts as one invalid sequence.
    EXPECT_EQ(Text::DecodeUtf8Lenient("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(Text::DecodeUtf8Lenient("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // lone surrogate
    // The explicit length 3 keeps the embedded NUL; without it the string would end after "a".
    EXPECT_EQ(Text::DecodeUtf8Lenient(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(TextTest, CaseFoldingCoversNonAsciiLetters) {
    EXPECT_TRUE(Text::EqualsIgnoreCase("\xC3\x84rger", "\xC3\xA4rger"));  // Ärger / ärger
    EXPECT_TRUE(Text::EqualsIgnoreCase("Alpha", "aLPHA"));
    EXPECT_FALSE(Text::EqualsIgnoreCase("Alpha", "Alph"));
    EXPECT_TRUE(Text::ContainsIgnoreCase("my sakura shard", "Sakura"));
    EXPECT_TRUE(Text::ContainsIgnoreCase("Bajan Isles", "Baja"));
    EXPECT_FALSE(Text::ContainsIgnoreCase("Atlant", "Atlantic"));
    EXPECT_EQ(Text::ToUpperInvariant("stra\xC3\x9F" "e i"), "STRA\xC3\x9F" "E I");  // simple mapping keeps ß
}

TEST(TextTest, CompareIgnoreCaseOrdersByFoldedCodePoint) {
    EXPECT_LT(Text::CompareIgnoreCase("alpha", "Beta"), 0);
    EXPECT_GT(Text::CompareIgnoreCase("beta", "Alpha"), 0);
    EXPECT_EQ(Text::CompareIgnoreCase("Beta", "bETA"), 0);
    // "Alp" is a prefix of the other text once case is ignored, and the shorter text sorts first.
    EXPECT_LT(Text::CompareIgnoreCase("Alp", "alpha"), 0);
    // '_' (0x5F) sorts after upper-case letters once both sides are upper-cased.
    EXPECT_GT(Text::CompareIgnoreCase("_x", "a"), 0);
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(Text::Trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(Text::Trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(Text::Trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a BOM is not white space
    EXPECT_EQ(Text::Trim("   "), "");
    EXPECT_TRUE(Text::IsNullOrWhiteSpace(" \t"));
    EXPECT_FALSE(Text::IsNullOrWhiteSpace(" x "));
}

TEST(TextTest, ConstantTimeEqualsTreatsLengthsAsUnequal) {
    EXPECT_TRUE(Text::ConstantTimeEquals("ABCD", "ABCD"));
    EXPECT_FALSE(Text::ConstantTimeEquals("ABCD", "ABCE"));
    EXPECT_FALSE(Text::ConstantTimeEquals("ABCD", "ABC"));
    EXPECT_TRUE(Text::ConstantTimeEquals("", ""));
}

TEST(TextTest, IntegerRangesOfTheNarrowTypes) {
    EXPECT_EQ(Text::TryParseUInt8("255"), 255);
    EXPECT_FALSE(Text::TryParseUInt8("256"));
    EXPECT_FALSE(Text::TryParseUInt8("-1"));
    // A minus sign alone is no reason to refuse: "-0" is 0 and in range, while "-1" is not.
    EXPECT_EQ(Text::TryParseUInt8("-0"), 0);
    EXPECT_EQ(Text::TryParseUInt16(" 65535 "), 65535);
    EXPECT_FALSE(Text::TryParseUInt16("70000"));
    EXPECT_EQ(Text::TryParseInt32("-5"), -5);
    EXPECT_EQ(Text::HexUpper("\x01\xAB"), "01AB");
    EXPECT_EQ(Text::HexByte(0x0A), "0A");
    EXPECT_EQ(Text::HexByte(0xA8), "A8");
}

}  // namespace
}  // namespace quorvel

/*
 * Runs tables of cases through the two text steps a bridge script needs: filling in placeholders
 * and escaping text for a C# string literal. Every row carries its own name, which the lambda at
 * the end of each table hands to GoogleTest. Names must therefore be unique within their table and
 * consist of letters and digits.
 */
#include "packages/TemplateRenderer.h"

#include <gtest/gtest.h>

#include "packages/CSharpLiteral.h"

namespace quorvel {
namespace {

// ShardIp is a known key without a value and renders as nothing, while a key missing from this
// table, such as Colour, leaves its placeholder standing.
const TemplateValues Values = {
    {"ProxyHost", std::string("login.example.net")},
    {"ProxyPort", std::string("2594")},
    {"ShardId", std::string("alpha")},
    {"ShardIp", std::nullopt},
};

struct RenderCase {
    const char* name;
    std::string templateText;
    TemplateValues values;
    std::string expected;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersAsTheRuleSays) {
    const RenderCase& c = GetParam();
    EXPECT_EQ(TemplateRenderer().Render(c.templateText, c.values), c.expected);
}

// Rendering is a single pass over the template. A value "{{" followed by the template's
// "ShardId}}" produces "{{ShardId}}", which stays as it is. In "{{{ShardId}}}}" the first brace is
// plain text, the placeholder becomes a, and two closing braces remain: "{a}}".
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    ::testing::Values(
        RenderCase{"UnknownKeyKept", "{{Colour}} {{ShardId}}", Values, "{{Colour}} alpha"},
        RenderCase{"EveryOccurrence", "{{ProxyPort}}:{{ProxyPort}}", Values, "2594:2594"},
        RenderCase{"CaseSensitive", "{{shardid}}|{{SHARDID}}|{{ShardId}}", Values, "{{shardid}}|{{SHARDID}}|alpha"},
        RenderCase{"NoBlanksInBraces", "{{ ShardId }}{ {ShardId}}", Values, "{{ ShardId }}{ {ShardId}}"},
        RenderCase{"AbsentValueIsEmpty", "[{{ShardIp}}]", Values, "[]"},
        RenderCase{"WhiteSpaceTemplateIsEmpty", " \r\n\t ", Values, ""},
        RenderCase{"EmptyTemplate", "", Values, ""},
        RenderCase{"TextAroundKept", "  host={{ProxyHost}};\n", Values, "  host=login.example.net;\n"},
        // A value's text is never searched for placeholders, whichever key it names.
        RenderCase{"ValueCarryingLaterKeyStays", "{{ShardName}} {{FederationSecret}}",
                   {{"ShardName", std::string("{{FederationSecret}}")}, {"FederationSecret", std::string("S3CR3T")}},
                   "{{FederationSecret}} S3CR3T"},
        RenderCase{"ValueCarryingEarlierKeyStays", "{{ShardId}}",
                   {{"ProxyHost", std::string("h")}, {"ShardId", std::string("<{{ProxyHost}}>")}},
                   "<{{ProxyHost}}>"},
        RenderCase{"ValueCompletingAPlaceholderWithTheTemplateStays", "{{ShardName}}ShardId}}",
                   {{"ShardName", std::string("{{")}, {"ShardId", std::string("alpha")}}, "{{ShardId}}"},
        RenderCase{"ReplacementNotRescannedForSameKey", "{{ShardId}}", {{"ShardId", std::string("{{ShardId}}x")}},
                   "{{ShardId}}x"},
        RenderCase{"AdjacentAndOverlappingBraces", "{{{ShardId}}}}", {{"ShardId", std::string("a")}}, "{a}}"}),
    [](const auto& info) { return info.param.name; });

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class CSharpEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CSharpEscapeTest, GivesTheInsideOfAStringLiteral) {
    // The result has no surrounding quotes; the template supplies those.
    EXPECT_EQ(CSharpLiteral::Escape(GetParam().input), GetParam().expected);
}

// The length 8 keeps the NUL byte in the input, and "\xFF" "b" is split so that b is not read as
// another hex digit. For the surrogate pair, the bytes decode to U+1F409; less 0x10000 that is
// 0xF409, whose upper bits 0x3D give D83D and lower ten bits 0x009 give DC09.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSharpEscapeTest,
    ::testing::Values(EscapeCase{"Plain", "Alpha Realm {1}", "Alpha Realm {1}"},
                      EscapeCase{"Empty", "", ""},
                      EscapeCase{"QuoteCannotEndTheLiteral", "x\"; Evil(); //", "x\\\"; Evil(); //"},
                      EscapeCase{"Backslash", "C:\\shard\\", "C:\\\\shard\\\\"},
                      EscapeCase{"LineEndsAndControls", std::string("a\r\nb\t\0c\x7f", 8),
                                 "a\\u000D\\u000Ab\\u0009\\u0000c\\u007F"},
                      // C# ends a line at U+0085, U+2028 and U+2029 too.
                      EscapeCase{"UnicodeLineTerminators", "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9",
                                 "\\u0085\\u2028\\u2029"},
                      EscapeCase{"NonAsciiLetter", "Sh\xC3\xA4rd", "Sh\\u00E4rd"},
                      EscapeCase{"BeyondBmpAsSurrogatePair", "\xF0\x9F\x90\x89", "\\uD83D\\uDC09"},
                      EscapeCase{"InvalidUtf8", "a\xFF" "b", "a\\uFFFDb"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel

/*
 * Checks the border between HTTP text and typed records in both directions. Requests are built in
 * memory and bound to records or route ids, giving either a value or the status of the failure, so
 * Ok is asserted before the value or failure is read. The other direction writes records as
 * compact JSON and compares whole strings, which fixes names, order and nulls. The last test
 * covers the cleaning of host text typed by an operator.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "core/Console.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;
using Status = WebResponse::Status;

// An absent body and an empty one are different requests: without a body no length is set, while
// an empty string on a POST still gets a Content-Length of 0. Passing no content type leaves the
// header out.
RequestBinder::Request MakeRequest(std::optional<std::string> body, std::optional<std::string> contentType = "application/json") {
    RequestBinder::Request request(http::verb::post, "/api/x", 11);
    if (contentType) request.set(http::field::content_type, *contentType);
    if (body) {
        request.body() = *body;
        request.prepare_payload();
    }
    return request;
}

TEST(RequestBinderTest, BodyFailuresAnswerWithTheirStatus) {
    struct Case {
        const char* Name;
        std::optional<std::string> Body;
        std::optional<std::string> ContentType;
        Status Expected;
    };
    // The rows with a wrong type or charset carry a valid body, so the status can only come from
    // the header. The rows answered with bad_request have an accepted type, and there the body is
    // missing, not strict JSON or of the wrong shape. Trailing commas, comments and a second value
    // are not tolerated.
    const Case cases[] = {
        {"no body at all", std::nullopt, "application/json", Status::bad_request},
        {"empty body", "", "application/json", Status::bad_request},
        {"text/plain", "{}", "text/plain", Status::unsupported_media_type},
        {"no content type", "{}", std::nullopt, Status::unsupported_media_type},
        {"json-like but not json", "{}", "application/jsonx", Status::unsupported_media_type},
        {"suffix without a subtype", "{}", "application/+json", Status::unsupported_media_type},
        {"literal null", "null", "application/json", Status::bad_request},
        {"second value", "{} {}", "application/json", Status::bad_request},
        {"trailing comma", "{\"username\":\"a\",}", "application/json", Status::bad_request},
        {"comment", "{/* c */}", "application/json", Status::bad_request},
        {"array", "[]", "application/json", Status::bad_request},
        {"number for text", "{\"username\":5}", "application/json", Status::bad_request},
        {"invalid utf-8", "{\"username\":\"\xff\"}", "application/json", Status::bad_request},
        {"unknown charset", "{}", "application/json; charset=klingon", Status::unsupported_media_type},
    };
    RequestBinder binder(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto bound = binder.Body<LoginRequest>(MakeRequest(c.Body, c.ContentType), "request");
        ASSERT_FALSE(bound.Ok());
        EXPECT_EQ(bound.Failure(), c.Expected);
    }
}

TEST(RequestBinderTest, JsonMediaTypesAndCharsetsBind) {
    RequestBinder binder(false);
    // The type, its +json suffix and the charset are compared without case, and the charset may be
    // quoted. Any subtype before the suffix will do.
    for (const char* type : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                             "application/merge-patch+json", "application/problem+JSON; charset=\"UTF-8\""}) {
        SCOPED_TRACE(type);
        auto bound = binder.Body<LoginRequest>(MakeRequest("{\"username\":\"a\"}", type), "request");
        ASSERT_TRUE(bound.Ok());
        EXPECT_EQ(bound.Value().Username, "a");
    }
    // Writes each unit with its low byte first and without a byte order mark: U+00E9 becomes E9
    // 00. The bound name must come out as UTF-8, C3 A9, which shows that the body was converted
    // before it was parsed.
    std::string utf16;
    for (char16_t unit : std::u16string(u"{\"username\":\"\u00e9\"}")) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    auto bound = binder.Body<LoginRequest>(MakeRequest(utf16, "application/json; charset=utf-16"), "request");
    ASSERT_TRUE(bound.Ok());
    EXPECT_EQ(bound.Value().Username, "\xc3\xa9");
    // A UTF-8 byte order mark before the JSON is skipped rather than reported as a syntax error.
    auto bom = binder.Body<LoginRequest>(MakeRequest("\xEF\xBB\xBF{\"password\":\"p\"}"), "request");
    ASSERT_TRUE(bom.Ok());
    EXPECT_EQ(bom.Value().Password, "p");
}

TEST(RequestBinderTest, NamesIgnoreCaseAndMissingPropertiesKeepDefaults) {
    RequestBinder binder(false);
    // An unknown property is ignored whatever its value, so a client may send more than the record
    // knows.
    auto login = binder.Body<LoginRequest>(MakeRequest(R"({"USERNAME":"alice","PassWord":"pw","extra":[1]})"), "request");
    ASSERT_TRUE(login.Ok());
    EXPECT_EQ(login.Value().Username, "alice");
    EXPECT_EQ(login.Value().Password, "pw");

    // An explicit null and a missing property differ: the null empties the optional, while the
    // password that was not sent keeps its default of empty text.
    auto nulls = binder.Body<LoginRequest>(MakeRequest(R"({"username":null})"), "request");
    ASSERT_TRUE(nulls.Ok());
    EXPECT_FALSE(nulls.Value().Username.has_value());
    EXPECT_EQ(nulls.Value().Password, "");

    // Even an empty object binds, with every property at its default. Changing one of these
    // defaults changes what a client gets when it omits the property.
    auto shard = binder.Body<CreateShardRequest>(MakeRequest("{}"), "request");
    ASSERT_TRUE(shard.Ok());
    EXPECT_EQ(shard.Value().EmulatorType, "SharedDotNet");
    EXPECT_EQ(shard.Value().LoginPort, 2593);
    EXPECT_EQ(shard.Value().GamePort, 2593);
    EXPECT_TRUE(shard.Value().PublishDirectory);
    EXPECT_EQ(shard.Value().ShardId, "");
}

TEST(RequestBinderTest, NumbersAndBooleansFollowTheReadingRules) {
    struct Case {
        const char* Body;
        bool Binds;
        // Compared only in the rows that bind. In the rows about publishDirectory it is the
        // default port, since those bodies do not send one.
        int32_t LoginPort;
    };
    // The written form decides, not the value: 2594.0 and 1e3 are whole numbers and still refused.
    // Text is accepted for a number if it is plain digits with an optional minus, so a space, a
    // plus or a hex prefix fails. Booleans are stricter and take no text or number. 2147483648 is
    // one above the 32-bit maximum and fails instead of wrapping. The -5 binds because the binder
    // checks the type and not the range of ports.
    const Case cases[] = {
        {R"({"loginPort":2594})", true, 2594},
        {R"({"loginPort":"2594"})", true, 2594},
        {R"({"loginPort":"-5"})", true, -5},
        {R"({"loginPort":-2147483648})", true, INT32_MIN},
        {R"({"loginPort":null})", false, 0},
        {R"({"loginPort":2594.5})", false, 0},
        {R"({"loginPort":2594.0})", false, 0},
        {R"({"loginPort":1e3})", false, 0},
        {R"({"loginPort":"2594.5"})", false, 0},
        {R"({"loginPort":" 2594"})", false, 0},
        {R"({"loginPort":"+2594"})", false, 0},
        {R"({"loginPort":"0x10"})", false, 0},
        {R"({"loginPort":""})", false, 0},
        {R"({"loginPort":2147483648})", false, 0},
        {R"({"loginPort":true})", false, 0},
        {R"({"publishDirectory":"true"})", false, 2593},
        {R"({"publishDirectory":1})", false, 2593},
        {R"({"publishDirectory":null})", false, 2593},
        {R"({"publishDirectory":false})", true, 2593},
    };
    RequestBinder binder(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        auto bound = binder.Body<CreateShardRequest>(MakeRequest(c.Body), "request");
        // Asserted first, because only one of the two reads below is meaningful for a given row.
        ASSERT_EQ(bound.Ok(), c.Binds);
        if (c.Binds) {
            EXPECT_EQ(bound.Value().LoginPort, c.LoginPort);
        } else {
            EXPECT_EQ(bound.Failure(), Status::bad_request);
        }
    }
}

TEST(RequestBinderTest, ALoginBudgetIsANumberOrNoneForTheDefault) {
    struct Case {
        const char* Body;
        bool Binds;
        // Empty stands for no budget given, whether the property is missing or null. Zero is a
        // value of its own and must not be mistaken for that.
        std::optional<int64_t> LoginsPerMinute;
    };
    const Case cases[] = {
        {R"({})", true, std::nullopt},
        {R"({"loginsPerMinute":null})", true, std::nullopt},
        {R"({"LOGINSPERMINUTE":3})", true, 3},
        {R"({"loginsPerMinute":"3"})", true, 3},
        {R"({"loginsPerMinute":0})", true, 0},
        // Out of range for a budget, yet a number: the route says which range.
        {R"({"loginsPerMinute":-1})", true, -1},
        {R"({"loginsPerMinute":3.5})", false, std::nullopt},
        {R"({"loginsPerMinute":true})", false, std::nullopt},
        {R"({"loginsPerMinute":"default"})", false, std::nullopt},
    };
    RequestBinder binder(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        auto bound = binder.Body<CreateShardRequest>(MakeRequest(c.Body), "request");
        ASSERT_EQ(bound.Ok(), c.Binds);
        if (c.Binds) {
            // Compares the optionals themselves, so a row expecting none fails if the binder puts
            // in 0.
            EXPECT_EQ(bound.Value().LoginsPerMinute, c.LoginsPerMinute);
        }
    }
}

TEST(RequestBinderTest, RouteIdsAreSigned64BitDecimals) {
    RequestBinder binder(false);
    struct Case {
        const char* Text;
        std::optional<int64_t> Expected;
    };
    // Route text is read more loosely than a number inside JSON text: a leading plus and
    // surrounding spaces are accepted here. Both ends of the 64-bit range bind, and one above the
    // maximum is refused rather than wrapped. Hex, group separators, decimals and a doubled sign
    // are refused, as is an empty segment.
    const Case cases[] = {
        {"7", 7},          {"+7", 7},     {"-7", -7},   {" 7 ", 7},  {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"abc", std::nullopt},
        {"0x10", std::nullopt}, {"1,000", std::nullopt}, {"1.0", std::nullopt}, {"+-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto bound = binder.RouteInt64(c.Text, "id");
        ASSERT_EQ(bound.Ok(), c.Expected.has_value());
        if (c.Expected) {
            EXPECT_EQ(bound.Value(), *c.Expected);
        }
    }
}

TEST(RequestBinderTest, ABodyFailureWinsOverAnIdFailure) {
    RequestBinder binder(false);
    auto id = binder.RouteInt64("abc", "id");
    auto body = binder.Body<ResetPasswordRequest>(MakeRequest("{}", "text/plain"), "request");
    // The order of the arguments decides, not the order of binding: the id failed first, but the
    // body is named first and its 415 is returned. A caller that swapped the two would answer 400
    // instead.
    auto failure = RequestBinder::FirstFailure(body, id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->StatusCode(), Status::unsupported_media_type);

    auto goodBody = binder.Body<ResetPasswordRequest>(MakeRequest("{}"), "request");
    // With a body that binds, the failure of the id comes through. When both bind, the result is
    // empty and the route can go on.
    failure = RequestBinder::FirstFailure(goodBody, id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->StatusCode(), Status::bad_request);
    EXPECT_FALSE(RequestBinder::FirstFailure(goodBody, binder.RouteInt64("5", "id")));
}

TEST(RequestBinderTest, FailuresAreLoggedOnlyWithDebugLogging) {
    // One line for each of the five calls below, in their order. The texts are compared exactly
    // and name the parameter along with its type or the text that was refused.
    const std::vector<std::string> expected = {
        "[WebUX] Implicit body inferred for parameter \"request\" but no body was provided. Did you mean to use a "
        "Service instead?",
        "[WebUX] Expected a supported JSON media type but got \"text/plain\".",
        "[WebUX] Expected a supported JSON media type but got \"(none)\".",
        "[WebUX] Failed to read parameter \"LoginRequest request\" from the request body as JSON.",
        "[WebUX] Failed to bind parameter \"long id\" from \"abc\".",
    };
    for (bool debug : {false, true}) {
        // Made anew for each pass, so the second comparison does not see lines of the first.
        // Without debug logging the same five calls must print nothing at all.
        Console::Capture capture;
        RequestBinder binder(debug);
        binder.Body<LoginRequest>(MakeRequest(""), "request");
        binder.Body<LoginRequest>(MakeRequest("{}", "text/plain"), "request");
        binder.Body<LoginRequest>(MakeRequest("{}", std::nullopt), "request");
        // The type is accepted and a body is present, so this one gets as far as the JSON reader
        // and fails on the unclosed object.
        binder.Body<LoginRequest>(MakeRequest("{"), "request");
        binder.RouteInt64("abc", "id");
        EXPECT_EQ(capture.Lines(), debug ? expected : std::vector<std::string>{});
    }
}

TEST(ApiRecordsTest, RecordsWriteWireNamesInOrderWithNulls) {
    // The values are given by position, so swapping two members of the same type would still
    // compile. The written text below would show it.
    UserSummaryResponse never{7, std::string("Zoe"), std::string("Admin"), std::nullopt, true};
    EXPECT_EQ(Json::WriteCompact(never.ToJson()),
              R"({"id":7,"username":"Zoe","role":"Admin","lastLoginUtc":null,"enabled":true})");
    // The last argument counts units of 100 nanoseconds, so 5,000,000 is half a second and is
    // written as .5 without trailing zeros. This record writes its time without a Z, unlike the
    // heartbeat time further down.
    UserSummaryResponse logged{1, std::string("a"), std::string("SuperAdmin"),
                               MakeUtcTime(2025, 3, 7, 18, 4, 9, 5'000'000), false};
    EXPECT_EQ(Json::WriteCompact(logged.ToJson()),
              R"({"id":1,"username":"a","role":"SuperAdmin","lastLoginUtc":"2025-03-07T18:04:09.5","enabled":false})");
    // Each member gets its own value where it can, so that two swapped names show up in the text.
    // The 255 is written as it stands, not capped at 100, and the empty optionals appear as null
    // instead of being left out.
    ShardDto shard{.ShardId = std::string("s"),
                   .ShardName = std::string("S"),
                   .Enabled = true,
                   .LastHeartbeatUtc = std::nullopt,
                   .LastLoadPercent = 255,
                   .EmulatorType = std::string("RunUO"),
                   .PublicIp = std::string("203.0.113.7"),
                   .LoginPort = 2600,
                   .GamePort = 2601,
                   .Description = std::string("d"),
                   .Website = std::string("w"),
                   .Discord = std::nullopt,
                   .Era = std::string("e"),
                   .Ruleset = std::string("r"),
                   .PublishDirectory = false,
                   .LoginsPerMinute = std::nullopt,
                   .LoginBudget = std::string("unlimited"),
                   .HeartbeatAddress = std::string("10.8.0.2"),
                   .SendsLegacyFrames = true};
    EXPECT_EQ(Json::WriteCompact(shard.ToJson()),
              R"({"shardId":"s","shardName":"S","enabled":true,"lastHeartbeatUtc":null,"lastLoadPercent":255,)"
              R"("emulatorType":"RunUO","publicIp":"203.0.113.7","loginPort":2600,"gamePort":2601,)"
              R"("description":"d","website":"w","discord":null,"era":"e","ruleset":"r","publishDirectory":false,)"
              R"("loginsPerMinute":null,"loginBudget":"unlimited","heartbeatAddress":"10.8.0.2","sendsLegacyFrames":true})");
    // The same property turns from null into a plain number once it is set, so a reader has to
    // expect both.
    shard.LoginsPerMinute = 3;
    EXPECT_EQ(shard.ToJson()["loginsPerMinute"], 3);
    shard.LastHeartbeatUtc = MakeUtcTime(2025, 1, 2, 3, 4, 5);
    // With no fraction of a second, none is written, and the text ends in Z.
    EXPECT_EQ(shard.ToJson()["lastHeartbeatUtc"], "2025-01-02T03:04:05Z");
    // An absent role is written as null, so a reader finds the property either way.
    EXPECT_EQ(Json::WriteCompact(CurrentUserResponse{std::string("n"), std::nullopt}.ToJson()),
              R"({"username":"n","role":null})");
    EXPECT_EQ(Json::WriteCompact(OperationResponse{true, std::string("done")}.ToJson()), R"({"success":true,"message":"done"})");
    EXPECT_EQ(Json::WriteCompact(CreateShardResponse{std::string("a"), std::string("b"), std::string("C")}.ToJson()),
              R"({"shardId":"a","shardName":"b","secretKey":"C"})");
}

TEST(ApiRecordsTest, ApplianceMetadataReadsAndWritesItsApiForm) {
    RequestBinder binder(false);
    // The time carries an offset of two hours and is stored as UTC, so 18:04:09 becomes 16:04:09.
    // The name is sent in capitals to show that this record also ignores case.
    auto bound = binder.Body<ApplianceMetadataRecord>(
        MakeRequest(R"({"APPLIANCENAME":"Mine","publicHost":"h","lastUpdatedUtc":"2025-03-07T18:04:09+02:00"})"),
        "settings");
    ASSERT_TRUE(bound.Ok());
    EXPECT_EQ(bound.Value().ApplianceName, "Mine");
    EXPECT_EQ(bound.Value().Description, "");
    EXPECT_FALSE(bound.Value().PublishDirectory);
    EXPECT_EQ(bound.Value().LastUpdatedUtc, MakeUtcTime(2025, 3, 7, 16, 4, 9));
    // No id was sent, so the record supplies one itself. Only its length is checked, 36 being that
    // of a UUID written with hyphens.
    EXPECT_EQ(bound.Value().ApplianceId->size(), 36u);
    EXPECT_FALSE(binder.Body<ApplianceMetadataRecord>(MakeRequest(R"({"lastUpdatedUtc":"yesterday"})"), "settings").Ok());
    // A null is refused for the time, just like text that is not a date. Only leaving the property
    // out keeps the default.
    EXPECT_FALSE(binder.Body<ApplianceMetadataRecord>(MakeRequest(R"({"lastUpdatedUtc":null})"), "settings").Ok());

    auto json = ApplianceMetadataRecord::ToJson(bound.Value());
    std::vector<std::string> names;
    // Collects the keys in the order in which they are stored. The expected list is not
    // alphabetical, as website comes before discord, so it holds only while the JSON type keeps
    // the order of insertion.
    for (auto it = json.begin(); it != json.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"applianceId", "applianceName", "description", "website", "discord",
                                               "publishDirectory", "lastUpdatedUtc", "publicHost"}));
    EXPECT_EQ(json["lastUpdatedUtc"], "2025-03-07T16:04:09Z");
}

TEST(NormalizeHostOrIpTest, CleansOperatorInput) {
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {"  HTTPS://203.0.113.7:8080/ ", "203.0.113.7:8080"},
        {"http://198.51.100.2//", "198.51.100.2"},
        {"https://http://192.0.2.1", "192.0.2.1"},
        {"http://https://192.0.2.1", "https://192.0.2.1"},
        {"ftp://192.0.2.1/", "ftp://192.0.2.1"},
        {"   ", ""},
        {std::nullopt, ""},
        {"host/path/", "host/path"},
        {"a b", "a b"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(NormalizeHostOrIp(input), expected) << input.value_or("(none)");
    }
}

}  // namespace
}  // namespace quorvel

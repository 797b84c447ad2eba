/*
 * Feeds hand-made input straight to four parts of the web host and compares what comes back, with
 * no server running. Listen addresses are parsed from text, request paths are matched against
 * registered routes, URL paths are mapped to relative file paths, and request heads are checked
 * for clear framing. The parts share no state, so each test stands alone. Most checks run over
 * tables or lists of inputs, and the input or a case name is attached to the failure message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TempDirectory.h"
#include "web/ListenAddresses.h"
#include "web/RequestFraming.h"
#include "web/RouteTable.h"
#include "web/StaticFiles.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

TEST(ListenAddressesTest, VariableAbsentEmptyOrListed) {
    // Starts as true so that the check after Parse proves the flag is written as false, not merely
    // left alone.
    bool fellBack = true;
    auto absent = ListenAddresses::Parse(std::nullopt, fellBack);
    EXPECT_FALSE(fellBack);
    ASSERT_EQ(absent.size(), 1u);
    ASSERT_EQ(absent[0].Endpoints.size(), 1u);
    EXPECT_EQ(absent[0].Endpoints[0].address().to_string(), "0.0.0.0");
    EXPECT_EQ(absent[0].Endpoints[0].port(), 8080);

    for (const char* empty : {"", " ; ;"}) {
        auto fallback = ListenAddresses::Parse(std::string(empty), fellBack);
        EXPECT_TRUE(fellBack);
        ASSERT_EQ(fallback.size(), 1u);
        EXPECT_EQ(fallback[0].Endpoints.size(), 2u);
        EXPECT_EQ(fallback[0].Endpoints[0].address().to_string(), "127.0.0.1");
        EXPECT_EQ(fallback[0].Endpoints[1].address().to_string(), "::1");
        EXPECT_EQ(fallback[0].Endpoints[0].port(), 5000);
    }

    // One list covers several rules: the scheme ignores case, a trailing slash and a space after
    // the separator are dropped, and the order is kept. The star host becomes two endpoints marked
    // AtLeastOne. The flag is still true from the loop above, so Parse has to reset it.
    auto listed = ListenAddresses::Parse(std::string("http://127.0.0.1:9000;HTTPS://[::1]:9443/; http://*:81"), fellBack);
    EXPECT_FALSE(fellBack);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_FALSE(listed[0].Https);
    EXPECT_EQ(listed[0].Endpoints[0], boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9000));
    EXPECT_TRUE(listed[1].Https);
    EXPECT_EQ(listed[1].Endpoints[0].address().to_string(), "::1");
    EXPECT_EQ(listed[2].Endpoints.size(), 2u);
    EXPECT_TRUE(listed[2].AtLeastOne);
    EXPECT_EQ(ListenAddresses::ParseOne("http://10.0.0.1").Endpoints[0].port(), 80);
    EXPECT_EQ(ListenAddresses::ParseOne("https://10.0.0.1").Endpoints[0].port(), 443);
}

TEST(ListenAddressesTest, UnusableAddressesAreRefusedByName) {
    // The port cases sit just outside what is accepted: 65536 is one above the highest port, and
    // 8x must not be read as 8. The message has to quote the whole refused text, so that an
    // operator can find it in a longer list.
    for (const char* bad : {"127.0.0.1:80", "ftp://127.0.0.1:21", "http://127.0.0.1:65536", "http://127.0.0.1:-1",
                            "http://127.0.0.1:80/app", "http://:80", "http://[::1", "http://127.0.0.1:8x"}) {
        try {
            ListenAddresses::ParseOne(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

TEST(RouteTableTest, MatchesIgnoringCaseWithDecodedParameters) {
    RouteTable routes;
    // An empty handler is enough, because only Find is exercised and no route is run.
    RouteHandler none;
    routes.Add(http::verb::get, "/api/shards", {AccessRule::SignedIn}, none);
    routes.Add(http::verb::post, "/api/shards/{shardId}/revoke", {AccessRule::SuperAdmin}, none);
    routes.Add(http::verb::delete_, "/api/shards/{shardId}", {AccessRule::SuperAdmin}, none);
    routes.Add(http::verb::post, "/api/users/{id}/disable", {AccessRule::SuperAdmin}, none);

    auto m = routes.Find(http::verb::get, "/API/Shards/");
    ASSERT_TRUE(m.Found);
    EXPECT_EQ(m.Found->Pattern, "/api/shards");

    // The path is split before it is decoded. The %2F turns into a slash inside the value, yet the
    // path still has four segments and fits the pattern; decoding first would give five and no
    // match. Fixed segments ignore case, but the captured value keeps its own.
    m = routes.Find(http::verb::post, "/api/shards/My%20Shard%2Fx%C3%A9/REVOKE");
    ASSERT_TRUE(m.Found);
    ASSERT_EQ(m.Values.size(), 1u);
    EXPECT_EQ(m.Values[0].first, "shardId");
    EXPECT_EQ(m.Values[0].second, "My Shard/x\xC3\xA9");

    // HEAD is answered by the GET route when no HEAD route exists.
    m = routes.Find(http::verb::head, "/api/shards");
    ASSERT_TRUE(m.Found);
    EXPECT_EQ(m.Found->Method, http::verb::get);

    // A path that fits under another method is reported apart from an unknown path, together with
    // the methods that would fit.
    m = routes.Find(http::verb::get, "/api/shards/x/revoke");
    EXPECT_FALSE(m.Found);
    EXPECT_TRUE(m.MethodNotAllowed);
    EXPECT_EQ(m.Allowed, std::vector<http::verb>{http::verb::post});
    // The fallback from HEAD needs a GET route. This pattern has only DELETE, so HEAD is not
    // allowed either.
    m = routes.Find(http::verb::head, "/api/shards/x");
    EXPECT_TRUE(m.MethodNotAllowed);
    EXPECT_EQ(m.Allowed, std::vector<http::verb>{http::verb::delete_});

    // A parameter needs exactly one non-empty segment, and doubled slashes are not merged. Both
    // flags must stay false, or an unknown path would be reported as a wrong method.
    for (const char* path : {"/api/shards//revoke", "/api/shards/a/b/revoke", "/api/shard", "/api/shards/x/revoke/x",
                             "/api//shards"}) {
        m = routes.Find(http::verb::post, path);
        EXPECT_FALSE(m.Found) << path;
        EXPECT_FALSE(m.MethodNotAllowed) << path;
    }
    // Patterns are compared without case here too, so this one collides with the first route
    // despite its different access rule. The next one is refused for lacking its leading slash.
    EXPECT_THROW(routes.Add(http::verb::get, "/API/shards", {AccessRule::Public}, none), std::invalid_argument);
    EXPECT_THROW(routes.Add(http::verb::get, "api", {AccessRule::Public}, none), std::invalid_argument);
}

TEST(StaticFilesTest, MapsOnlyPlainSegmentsBelowTheRoot) {
    testing::TempDirectory dir;
    StaticFiles files(dir.Path());
    // The result is relative to the root. The test creates no files, so the mapping depends on the
    // text of the path and not on what exists.
    EXPECT_EQ(files.MapPath("/a/b.html"), std::filesystem::path("a/b.html"));
    EXPECT_EQ(files.MapPath("/a%20b.html"), std::filesystem::path("a b.html"));
    // Segments are judged after decoding, so %2e%2e is refused like a plain pair of dots, and an
    // encoded slash, backslash or NUL is refused as well. Broken escapes such as %zz or a cut-off
    // %2 refuse the whole path instead of being kept as text.
    for (const char* refused : {"/", "", "a.html", "/.x.html", "/a/../b.html", "/%2e%2e/b.html", "/a%2fb.html",
                                "/a%5Cb.html", "/a//b.html", "/a/", "/a%00.html", "/a%zz.html", "/a%2"}) {
        EXPECT_FALSE(files.MapPath(refused)) << refused;
    }
    // The extension is compared without case. An unknown or absent extension gives no type at all,
    // not a general default.
    const std::pair<const char*, std::optional<std::string_view>> types[] = {
        {"x.HTML", "text/html"},
        {"x.js", "text/javascript"},
        {"favicon.svg", "image/svg+xml"},
        {"favicon.ICO", "image/x-icon"},
        {"x.exe", std::nullopt},
        {"Makefile", std::nullopt},
    };
    for (const auto& [name, type] : types) {
        EXPECT_EQ(StaticFiles::ContentTypeOf(name), type) << name;
    }
}

TEST(RequestFramingTest, OnlyUnambiguousFramingIsServed) {
    struct Case {
        const char* Name;
        unsigned Version;
        std::vector<std::pair<http::field, std::string>> Fields;
        // Empty means the request is served; otherwise it is the status of the refusal.
        std::optional<http::status> Expected;
    };
    // HTTP/1.1 needs exactly one Host. HTTP/1.0 may omit it, but two are refused even when equal.
    // For codings the position of chunked decides: "gzip, chunked" ends properly and is merely not
    // implemented, while "chunked, gzip" leaves the end of the body unclear and is a bad request.
    const Case cases[] = {
        {"plain 1.1", 11, {{http::field::host, "x"}}, std::nullopt},
        {"1.0 without Host", 10, {}, std::nullopt},
        {"1.1 without Host", 11, {}, http::status::bad_request},
        {"two Host fields", 11, {{http::field::host, "x"}, {http::field::host, "y"}}, http::status::bad_request},
        {"two Host fields over 1.0", 10, {{http::field::host, "x"}, {http::field::host, "x"}}, http::status::bad_request},
        {"chunked", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "Chunked"}}, std::nullopt},
        {"unknown coding", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "xchunked"}},
         http::status::not_implemented},
        {"gzip then chunked", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "gzip, chunked"}},
         http::status::not_implemented},
        {"chunked then gzip", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked, gzip"}},
         http::status::bad_request},
        {"chunked twice", 11,
         {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked"}, {http::field::transfer_encoding, "chunked"}},
         http::status::bad_request},
        {"empty coding", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, " "}}, http::status::bad_request},
        {"chunked over 1.0", 10, {{http::field::transfer_encoding, "chunked"}}, http::status::bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RequestFraming::Head head;
        head.version(c.Version);
        // insert adds a field beside one of the same name, where set would replace it and reduce
        // the cases with repeated fields to a single one.
        for (const auto& [name, value] : c.Fields) head.insert(name, value);
        EXPECT_EQ(RequestFraming::Refusal(head), c.Expected);
    }
}

}  // namespace
}  // namespace quorvel

// The dispatcher with the appliance's real route table and hand-built
// requests: no socket, a fixed clock, stores in a temporary directory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/AuthStore.h"
#include "accounts/SetupTokenManager.h"
#include "core/Console.h"
#include "packages/IPackageGenerationService.h"
#include "support/TempDirectory.h"
#include "federation/FileKeyStore.h"
#include "web/Dispatcher.h"
#include "web/HttpText.h"
#include "web/WebEndpoints.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Status = WebResponse::Status;
using Request = Dispatcher::Request;

// Sent as the Host header by Make; the access rules build their absolute Location from it.
constexpr std::string_view HostName = "appliance.test";

// Packages by shard id: "alpha" builds, "nosuch" is the generator's refusal,
// "broken" fails as a key store that cannot be read would.
class FakePackages : public IPackageGenerationService {
public:
    // The co_return makes this a coroutine, so neither throw leaves the call itself: the exception
    // is kept and rises where the caller awaits the result. shardId is taken by value so that it
    // lives as long as the coroutine does.
    asio::awaitable<std::string> GeneratePackageAsync(std::string shardId) override {
        if (shardId == "nosuch") throw PackageGenerationError("Shard 'nosuch' was not found.");
        if (shardId == "broken") throw std::runtime_error("cannot read /srv/quorvel/federation_keys.json");
        co_return "PK-archive-of-" + shardId;
    }
};

enum class Who { Anonymous, Admin, SuperAdmin };

// An ofstream creates the file but not its directories, so those come first. Binary mode keeps the
// text byte for byte.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Make builds a request, Dispatch runs it to its end at the time Now, and Header reads the answer.
// Each test starts with an empty account store, and some expectations rest on that, such as the
// site root leading to the setup page.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        WriteFile(dir_.Path() / "Web" / "Pages" / "login.html", "<p>sign in</p>");
        WriteFile(dir_.Path() / "Web" / "Pages" / ".hidden.html", "secret");
        WriteFile(dir_.Path() / "Web" / "Protected" / "dashboard.html", "<p>dashboard</p>");
        accounts_.Initialize();
        // The public pages and the protected ones are passed in separately: Pages is served by
        // file name, while dashboard.html is reached through the /dashboard route only.
        dispatcher_.emplace(WebEndpoints::MapAllEndpoints(dependencies_, dir_.Path() / "Web" / "Protected", {}), std::string(Key),
                            dir_.Path() / "Web" / "Pages", false);
    }

    // The session is sealed with the fixture's key and issued at Now, so it is valid and too young
    // to be renewed. No account named "operator" is created in these tests; the role that the
    // rules see is the one in the cookie.
    Request Make(http::verb method, std::string target, Who who = Who::Anonymous) const {
        Request request(method, target, 11);
        request.set(http::field::host, HostName);
        if (who != Who::Anonymous) {
            SessionIdentity identity;
            identity.Name = "operator";
            identity.Role = who == Who::SuperAdmin ? "SuperAdmin" : "Admin";
            request.set(http::field::cookie, "QuorvelAuth=" + Seal(identity, Now));
        }
        return request;
    }

    // A time before Now gives an older session, which is how the tests reach renewal and expiry
    // without moving the clock.
    std::string Seal(SessionIdentity identity, UtcTime issued) const {
        SessionProtector sealer{std::string(Key)};
        return sealer.Seal(sealer.Issue(std::move(identity), issued));
    }

    // Each call has an io_context of its own, and run() returns once the coroutine and the work it
    // waits for are done, so the caller gets a finished answer.
    WebResponse Dispatch(const Request& request, bool https = false) {
        asio::io_context io;
        std::optional<WebResponse> answer;
        // Kept in a named variable because a coroutine lambda finds its captures through the
        // closure object, which must therefore outlive io.run(). Calling a temporary lambda in the
        // co_spawn line would leave the coroutine with a destroyed closure.
        auto dispatch = [&]() -> asio::awaitable<void> {
            answer = co_await dispatcher_->DispatchAsync(
                request, RequestOrigin{asio::ip::make_address("192.0.2.9"), https}, Now);
        };
        // co_spawn hands an exception over as a pointer; rethrowing it here lets it leave io.run()
        // and fail the test.
        asio::co_spawn(io, dispatch(), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        io.run();
        // Reached if run() ran out of work while the coroutine was still suspended.
        if (!answer) throw std::logic_error("the dispatch did not finish");
        return std::move(*answer);
    }

    // The marker keeps a missing header apart from one that is present but empty.
    static std::string Header(const WebResponse& response, std::string_view name) {
        auto it = response.Raw().find(name);
        return it == response.Raw().end() ? std::string("<none>") : std::string(it->value());
    }

    // Shared by the dispatcher and by Seal: a cookie made here opens there only because both hold
    // the same key.
    static constexpr std::string_view Key = "0123456789abcdef0123456789abcdef";
    // The instant every request is dispatched at, and the one the expected Date header spells out:
    // Fri, 07 Mar 2025 18:04:09 GMT.
    const UtcTime Now = MakeUtcTime(2025, 3, 7, 18, 4, 9);

    Console::Capture console_;
    // The order of these members matters: the stores take their paths from dir_, and dependencies_
    // is built from the stores and pools, so each must follow what it uses. In reverse, the
    // dispatcher goes first and the directory is removed after the stores are closed.
    testing::TempDirectory dir_;
    // The last argument is bcrypt's lowest cost, which keeps hashing short in tests.
    AuthStore accounts_{dir_.File("auth.db"), SqliteConnection::DefaultLockWait, 4};
    SetupTokenManager setupToken_{dir_.File("setup.token")};
    FakePackages packages_;
    BlockingPool pool_{2};
    BlockingPool passwordPool_{1};
    FileKeyStore keys_{dir_.File("federation_keys.json")};
    WebDependencies dependencies_{
        .Accounts = accounts_,
        .Keys = keys_,
        .SetupToken = setupToken_,
        .Packages = packages_,
        .Pool = pool_,
        .Passwords = PasswordWork(passwordPool_),
    };
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, AccessRulesRefuseByTheRoutesPolicy) {
    struct Case {
        const char* Name;
        http::verb Method;
        std::string Target;
        Who Caller;
        std::optional<std::string> RequestedWith;  // the X-Requested-With header
        Status Expected;
        std::string Location;  // "<none>" when the answer has none
    };
    // Refusals by the access rules carry an absolute Location made of scheme, Host and the escaped
    // target, query included. The redirects of /dashboard and / stay relative, as their rows show.
    const std::string login = "http://appliance.test/login.html?ReturnUrl=";
    const std::string denied = "http://appliance.test/Account/AccessDenied?ReturnUrl=";
    // Two questions settle a refusal. Without a session the Location is the login page; with one
    // that lacks the role it is AccessDenied. A scripted route, or a request marked XMLHttpRequest
    // by header or query, then gets 401 or 403, and any other gets a 302. So GET /api/shards
    // answers 401 to an anonymous caller, while POST on the same path answers 302 until the header
    // turns it into 401.
    const Case cases[] = {
        {"scripted list, no session", http::verb::get, "/api/shards", Who::Anonymous, {}, Status::unauthorized,
         login + "%2Fapi%2Fshards"},
        {"page-style route, no session", http::verb::post, "/api/shards", Who::Anonymous, {}, Status::found,
         login + "%2Fapi%2Fshards"},
        {"page-style route from a script", http::verb::post, "/api/shards", Who::Anonymous, "XMLHttpRequest",
         Status::unauthorized, login + "%2Fapi%2Fshards"},
        {"the header's value is exact", http::verb::post, "/api/shards", Who::Anonymous, "xmlhttprequest",
         Status::found, login + "%2Fapi%2Fshards"},
        {"scripted by query", http::verb::post, "/api/shards?x-requested-with=XMLHttpRequest", Who::Anonymous, {},
         Status::unauthorized, login + "%2Fapi%2Fshards%3Fx-requested-with%3DXMLHttpRequest"},
        {"scripted list, no role", http::verb::get, "/api/users", Who::Admin, {}, Status::forbidden,
         denied + "%2Fapi%2Fusers"},
        {"page-style route, no role", http::verb::delete_, "/api/shards/x", Who::Admin, {}, Status::found,
         denied + "%2Fapi%2Fshards%2Fx"},
        {"revoke from a script, no role", http::verb::post, "/api/shards/x/revoke", Who::Admin, "XMLHttpRequest",
         Status::forbidden, denied + "%2Fapi%2Fshards%2Fx%2Frevoke"},
        {"signed-in route, any role", http::verb::post, "/api/shards/x/restore", Who::Admin, {}, Status::not_found,
         "<none>"},
        {"role route, the role", http::verb::get, "/api/users", Who::SuperAdmin, {}, Status::ok, "<none>"},
        {"public route that tests the session itself", http::verb::get, "/api/me", Who::Anonymous, {},
         Status::unauthorized, "<none>"},
        {"dashboard without a session", http::verb::get, "/dashboard", Who::Anonymous, {}, Status::found,
         "/login.html"},
        {"no account yet: setup, session or not", http::verb::get, "/", Who::Admin, {}, Status::found, "/setup.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Request request = Make(c.Method, c.Target, c.Caller);
        if (c.RequestedWith) request.set("X-Requested-With", *c.RequestedWith);
        WebResponse answer = Dispatch(request);
        EXPECT_EQ(answer.StatusCode(), c.Expected);
        EXPECT_EQ(Header(answer, "Location"), c.Location);
        // Holds for the rules' refusals and also for the 401 that /api/me gives on its own.
        if (c.Expected == Status::unauthorized || c.Expected == Status::forbidden) {
            EXPECT_EQ(answer.Raw().body(), "");
        }
    }
}

TEST_F(DispatcherTest, RoleAndSchemeAreTakenExactly) {
    // The session itself is valid, but "superadmin" is not "SuperAdmin". The caller therefore
    // counts as signed in without the role and is sent to AccessDenied, not to the login page.
    SessionIdentity lowerCase;
    lowerCase.Name = "operator";
    lowerCase.Role = "superadmin";
    // Made without a caller, so the cookie can be set by hand with a role that Make does not
    // offer.
    Request request = Make(http::verb::delete_, "/api/shards/x");
    request.set(http::field::cookie, "QuorvelAuth=" + Seal(lowerCase, Now));
    WebResponse answer = Dispatch(request, /*https=*/true);
    EXPECT_EQ(answer.StatusCode(), Status::found);
    EXPECT_EQ(Header(answer, "Location"), "https://appliance.test/Account/AccessDenied?ReturnUrl=%2Fapi%2Fshards%2Fx");
}

TEST_F(DispatcherTest, SessionsAreRenewedAfterHalfTheirLifeAndEndAfterAll) {
    struct Case {
        double HoursAgo;
        Status Me;
        bool Renewed;
    };
    // The ages bracket both limits: renewal begins somewhere between 5 and 7 hours, and the
    // session ends between 7 and 13. An expired session gets no new cookie, only the 401.
    for (const Case& c : {Case{5, Status::ok, false}, Case{7, Status::ok, true}, Case{13, Status::unauthorized, false}}) {
        SCOPED_TRACE(c.HoursAgo);
        SessionIdentity identity;
        identity.Name = "operator";
        identity.Role = "Admin";
        Request request = Make(http::verb::get, "/api/me");
        // Now stays fixed and the session is issued earlier instead: 7 hours ago is 25200 seconds
        // before Now.
        request.set(http::field::cookie, "QuorvelAuth=" + Seal(identity, Now.AddSeconds(-c.HoursAgo * 3600)));
        WebResponse answer = Dispatch(request);
        EXPECT_EQ(answer.StatusCode(), c.Me);
        const std::string cookie = Header(answer, "Set-Cookie");
        EXPECT_EQ(cookie != "<none>", c.Renewed) << cookie;
        if (c.Renewed) {
            // "QuorvelAuth=" is 12 characters long, so the sealed value starts at index 12 and its
            // length is the position of the first semicolon minus 12: with the semicolon at 212,
            // that is 200 characters.
            auto sealed = cookie.substr(std::string("QuorvelAuth=").size(), cookie.find(';') - 12);
            auto renewed = SessionProtector(std::string(Key)).Open(sealed, Now);
            ASSERT_TRUE(renewed);
            // Renewal starts a full new life at the request's time and carries the identity over.
            EXPECT_EQ(renewed->IssuedUtc, Now);
            EXPECT_EQ(renewed->Identity.Role, "Admin");
        }
    }
}

// Every kind of answer carries the same security headers and the Date of
// the request's time; only a public page without a session change may be cached.
TEST_F(DispatcherTest, SecurityHeadersOnEveryKindOfAnswer) {
    // /api/login expects JSON, so the content type alone ends this request with 415.
    Request json = Make(http::verb::post, "/api/login");
    json.set(http::field::content_type, "text/plain");
    json.body() = "{}";
    // Derives Content-Length from the body, so it has to come after the body is set.
    json.prepare_payload();
    Request renewingPage = Make(http::verb::get, "/login.html");
    {
        SessionIdentity identity;
        identity.Name = "operator";
        // Eight hours is past the renewal point and before the end, so this page is answered
        // together with a new session cookie.
        renewingPage.set(http::field::cookie, "QuorvelAuth=" + Seal(identity, Now.AddSeconds(-8 * 3600)));
    }
    struct Case {
        const char* Name;
        Request Message;
        Status Expected;
        bool Cacheable;
    };
    // The two /login.html rows differ only in the session: the renewed one carries a Set-Cookie,
    // which a cache must not keep and hand to another visitor. .hidden.html and dashboard.html
    // both exist on disk, so their 404 is a refusal to serve them by name and not a missing file.
    const Case cases[] = {
        {"handler answer", Make(http::verb::get, "/api/auth/status"), Status::ok, false},
        {"handler redirect", Make(http::verb::get, "/logout"), Status::found, false},
        {"refusal by status", Make(http::verb::get, "/api/shards"), Status::unauthorized, false},
        {"refusal by redirect", Make(http::verb::post, "/api/shards"), Status::found, false},
        {"binding failure", json, Status::unsupported_media_type, false},
        {"handler failure", Make(http::verb::get, "/api/packages/broken/download", Who::Admin),
         Status::internal_server_error, false},
        {"public page", Make(http::verb::get, "/login.html"), Status::ok, true},
        {"public page with a renewed session", renewingPage, Status::ok, false},
        {"hidden file", Make(http::verb::get, "/.hidden.html"), Status::not_found, false},
        {"no such path", Make(http::verb::get, "/nothing.html"), Status::not_found, false},
        {"protected page by its file name", Make(http::verb::get, "/dashboard.html", Who::Admin), Status::not_found,
         false},
        {"route under another method", Make(http::verb::get, "/api/setup"), Status::method_not_allowed, false},
        {"target that is not a path", Make(http::verb::get, "http://elsewhere/"), Status::bad_request, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WebResponse answer = Dispatch(c.Message);
        EXPECT_EQ(answer.StatusCode(), c.Expected);
        EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY");
        EXPECT_EQ(Header(answer, "Referrer-Policy"), "same-origin");
        EXPECT_EQ(Header(answer, "Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
        EXPECT_EQ(Header(answer, "Date"), "Fri, 07 Mar 2025 18:04:09 GMT");
        // A cacheable page is marked by the absence of the header, not by a permissive value.
        EXPECT_EQ(Header(answer, "Cache-Control"), c.Cacheable ? "<none>" : "no-store");
    }
}

TEST_F(DispatcherTest, BindingFailuresEndTheRequestBeforeItsHandler) {
    // Posts as SuperAdmin, so the access rules let every row through and the answer comes from
    // binding. An argument left as nullopt leaves out that header or body.
    auto post = [this](std::string target, std::optional<std::string> contentType, std::optional<std::string> body) {
        Request request = Make(http::verb::post, std::move(target), Who::SuperAdmin);
        if (contentType) request.set(http::field::content_type, *contentType);
        if (body) request.body() = *body;
        request.prepare_payload();
        return request;
    };
    struct Case {
        const char* Name;
        Request Message;
        Status Expected;
    };
    // A wrong content type gives 415, and a body or id that cannot be read gives 400. The last row
    // has both faults and expects 415, so the body is judged before the id. 2594.5 is refused as a
    // port, not rounded.
    const Case cases[] = {
        {"not JSON", post("/api/users", "text/plain", "{\"username\":\"a\",\"password\":\"b\"}"),
         Status::unsupported_media_type},
        {"no body", post("/api/users", "application/json", std::nullopt), Status::bad_request},
        {"malformed body", post("/api/users", "application/json", "{\"username\":"), Status::bad_request},
        {"number with a fraction", post("/api/shards", "application/json", "{\"shardId\":\"a\",\"loginPort\":2594.5}"),
         Status::bad_request},
        {"id that is no number", post("/api/users/abc/disable", std::nullopt, std::nullopt), Status::bad_request},
        {"a body failure wins over the id", post("/api/users/abc/reset-password", "text/plain", "{}"),
         Status::unsupported_media_type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WebResponse answer = Dispatch(c.Message);
        EXPECT_EQ(answer.StatusCode(), c.Expected);
        EXPECT_EQ(answer.Raw().body(), "");
        EXPECT_EQ(Header(answer, "Content-Type"), "<none>");
    }
    // No account was stored and the key file was not even created, so none of the refused requests
    // left a trace.
    EXPECT_TRUE(accounts_.GetUsers().empty());
    EXPECT_FALSE(std::filesystem::exists(keys_.Location()));
}

// The generator's refusals reach the operator; any other failure, whose text
// may name server paths, is the host's 500 with its console line.
TEST_F(DispatcherTest, PackageDownloadShowsOnlyTheGeneratorsRefusals) {
    WebResponse built = Dispatch(Make(http::verb::get, "/api/packages/alpha/download", Who::Admin));
    EXPECT_EQ(built.StatusCode(), Status::ok);
    EXPECT_EQ(Header(built, "Content-Type"), "application/zip");
    // The name is sent twice, plain and in the UTF-8 extended form; for an ASCII id such as alpha
    // both read the same.
    EXPECT_EQ(Header(built, "Content-Disposition"),
              "attachment; filename=\"alpha-FederationPackage.zip\"; filename*=UTF-8''alpha-FederationPackage.zip");
    EXPECT_EQ(built.Raw().body(), "PK-archive-of-alpha");

    WebResponse refused = Dispatch(Make(http::verb::get, "/api/packages/nosuch/download", Who::Admin));
    EXPECT_EQ(refused.StatusCode(), Status::bad_request);
    // The message is sent as a JSON string, hence the quotes inside the expected text.
    EXPECT_EQ(refused.Raw().body(), "\"Shard 'nosuch' was not found.\"");

    WebResponse failed = Dispatch(Make(http::verb::get, "/api/packages/broken/download", Who::Admin));
    EXPECT_EQ(failed.StatusCode(), Status::internal_server_error);
    EXPECT_EQ(failed.Raw().body(), "");
    // The path from the exception's text shows up only here, in the output that console_ captures,
    // together with the method and target.
    EXPECT_TRUE(console_.Contains(
        "[WebUX] Request failed: GET /api/packages/broken/download: cannot read /srv/quorvel/federation_keys.json"));
}

TEST_F(DispatcherTest, PagesForSignedInVisitorsAndTheSiteRoot) {
    // The route is defined in lower case and still matches: letter case in the path does not
    // count.
    WebResponse dashboard = Dispatch(Make(http::verb::get, "/DASHBOARD", Who::Admin));
    EXPECT_EQ(dashboard.StatusCode(), Status::ok);
    EXPECT_EQ(Header(dashboard, "Content-Type"), "text/html");
    EXPECT_EQ(dashboard.Raw().body(), "<p>dashboard</p>");

    // With an empty store the site root leads to /setup.html for everyone. From the first account
    // on, it goes by the session: /login.html without one, /dashboard with one.
    accounts_.CreateUser("root", "s3cret", Roles::SuperAdmin);
    EXPECT_EQ(Header(Dispatch(Make(http::verb::get, "/")), "Location"), "/login.html");
    EXPECT_EQ(Header(Dispatch(Make(http::verb::get, "/", Who::Admin)), "Location"), "/dashboard");

    // The page was served a moment ago, so the failure below shows that its file is looked up
    // again for each request. The route still exists, hence a 500 and not a 404.
    std::filesystem::remove(dir_.Path() / "Web" / "Protected" / "dashboard.html");
    WebResponse missing = Dispatch(Make(http::verb::get, "/dashboard", Who::Admin));
    EXPECT_EQ(missing.StatusCode(), Status::internal_server_error);
    EXPECT_EQ(missing.Raw().body(), "");
}

TEST(HttpTextTest, OnePercentDecoderThreePolicies) {
    struct Case {
        std::string_view Text;
        PercentPolicy Policy;
        std::optional<std::string> Expected;
    };
    // Query turns a plus into a space and leaves broken escapes as they stand. RouteValue keeps
    // the plus and also keeps %2F encoded, so a slash inside a value cannot pass for a separator;
    // bytes that are not UTF-8 become U+FFFD, so %C3%A9%FF gives é followed by EF BF BD.
    // PathSegment refuses the whole segment for an encoded slash, backslash or NUL, or for a
    // cut-off escape, as no file name should come out of those.
    const Case cases[] = {
        {"a+b%20c", PercentPolicy::Query, "a b c"},
        {"100%", PercentPolicy::Query, "100%"},
        {"%zz%4", PercentPolicy::Query, "%zz%4"},
        {"%2F", PercentPolicy::Query, "/"},
        {"a+b", PercentPolicy::RouteValue, "a+b"},
        {"x%2Fy%20z", PercentPolicy::RouteValue, "x%2Fy z"},
        {"%C3%A9%FF", PercentPolicy::RouteValue, "\xC3\xA9\xEF\xBF\xBD"},
        {"%zz", PercentPolicy::RouteValue, "%zz"},
        {"a%20b.html", PercentPolicy::PathSegment, "a b.html"},
        {"a+b", PercentPolicy::PathSegment, "a+b"},
        {"a%2fb", PercentPolicy::PathSegment, std::nullopt},
        {"a%5Cb", PercentPolicy::PathSegment, std::nullopt},
        {"a%00", PercentPolicy::PathSegment, std::nullopt},
        {"a%2", PercentPolicy::PathSegment, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpText::PercentDecode(c.Text, c.Policy), c.Expected) << c.Text;
    }
    // Escaping works on bytes: é is C3 A9 in UTF-8 and becomes %C3%A9, while the tilde is
    // unreserved and stays.
    EXPECT_EQ(HttpText::EscapeDataString("/a b?x=1&y=~é"), "%2Fa%20b%3Fx%3D1%26y%3D~%C3%A9");
}

}  // namespace
}  // namespace quorvel

// The dispatcher with the appliance's real route table and hand-built
// requests: no socket, a fixed clock, stores in a temporary directory.
// Sessions are checked against the account store on every request, with no
// memory between requests here (the cache has tests of its own).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/AuthStore.h"
#include "accounts/SetupTokenManager.h"
#include "accounts/AccountsTestSupport.h"
#include "core/Console.h"
#include "packages/IPackageGenerationService.h"
#include "support/TempDirectory.h"
#include "federation/FileKeyStore.h"
#include "web/CachedSessionAccounts.h"
#include "web/Dispatcher.h"
#include "web/HttpText.h"
#include "web/WebEndpoints.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Status = WebResponse::Status;
using Request = Dispatcher::Request;

// The Host header that Make puts on requests. The cross-origin cases measure their Origin values
// against it, so this name and those cases must change together.
constexpr std::string_view HostName = "appliance.test";

// Packages by shard id: "alpha" builds, "nosuch" is the generator's refusal,
// "revoked" its refusal of a revoked shard, "broken" fails as a key store
// that cannot be read would.
class FakePackages : public IPackageGenerationService {
public:
    // A coroutine, so the throws below reach the caller when it awaits the result, not when it
    // makes the call. Taking the id by value keeps it in the coroutine frame. The download test
    // ties the three kinds of failure to three answers: PackageGenerationError to 400,
    // ShardRevokedError to 409 and any other exception to 500.
    asio::awaitable<std::string> GeneratePackageAsync(std::string shardId) override {
        if (shardId == "nosuch") throw PackageGenerationError("Shard 'nosuch' was not found.");
        if (shardId == "revoked") throw ShardRevokedError("Shard 'revoked' is revoked.");
        if (shardId == "broken") throw std::runtime_error("cannot read /srv/quorvel/federation_keys.json");
        co_return "PK-archive-of-" + shardId;
    }
};

// The kind of caller a test request comes from. Anonymous sends no cookie, Admin stands for the
// account "operator" and SuperAdmin for "chief"; AccountOf holds that mapping.
enum class Who { Anonymous, Admin, SuperAdmin };

// In seconds, and a double, so that products such as -7 * Hour = -25200 can go straight to
// AddSeconds.
constexpr double Hour = 3600;

// Creates the parent directories first, because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the text is on disk
// before the next step.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so accounts, ended sessions and captured console
// lines do not carry over from one test to the next. Within a test they do, and several tests
// depend on the order of their requests.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        WriteFile(dir_.Path() / "Web" / "Pages" / "login.html", "<p>sign in</p>");
        // This file really exists, so the 404 that the header test expects for /.hidden.html comes
        // from its name and not from a missing file.
        WriteFile(dir_.Path() / "Web" / "Pages" / ".hidden.html", "secret");
        WriteFile(dir_.Path() / "Web" / "Protected" / "dashboard.html", "<p>dashboard</p>");
        // The account store is initialised before the routes and the dispatcher are built on it.
        // This is why dispatcher_ is an optional that is filled here and not in the member
        // initialisers.
        accounts_.Initialize();
        // The key must be the one SealFor uses, or sessions sealed by the tests would not open
        // here. The lifetime is 7 * 24 * 3600 = 604800 seconds, the 168 hours that
        // RenewalsNeverPassTheAbsoluteLifetime counts up to.
        dispatcher_.emplace(WebEndpoints::MapAllEndpoints(dependencies_, dir_.Path() / "Web" / "Protected", {}),
                            std::string(Key), sessionAccounts_, 7 * 24 * Hour, dir_.Path() / "Web" / "Pages", false);
    }

    // The account a caller of that kind signs in as, created on first use.
    AuthUser AccountOf(Who who) {
        // The account is read again after creation, so the caller gets the stored id, role and
        // security stamp. The result is a snapshot: after a change to the account, call this again
        // for the current stamp. The first call for a kind also adds a user, which matters to
        // tests that count accounts or look at where the site root leads.
        const std::string name = who == Who::SuperAdmin ? "chief" : "operator";
        if (!accounts_.GetUser(name)) accounts_.CreateUser(name, Password, who == Who::SuperAdmin ? Roles::SuperAdmin : Roles::Admin);
        return *accounts_.GetUser(name);
    }

    // Builds an HTTP/1.1 request (the 11) without a body. For a signed-in caller the session is
    // sealed directly and starts at Now, so it is too young to be renewed and leaves no sign-in
    // line on the console. Asking for a caller creates its account if needed.
    Request Make(http::verb method, std::string target, Who who = Who::Anonymous) {
        Request request(method, target, 11);
        request.set(http::field::host, HostName);
        if (who != Who::Anonymous) request.set(http::field::cookie, "QuorvelAuth=" + SealFor(who, Now));
        return request;
    }

    // For a session the test already holds, whether old, renewed or ended. It starts from an
    // anonymous request, so the given cookie is the only one sent.
    Request WithCookie(http::verb method, std::string target, const std::string& sealed) {
        Request request = Make(method, std::move(target));
        request.set(http::field::cookie, "QuorvelAuth=" + sealed);
        return request;
    }

    // A session of the caller's account signed in at `started`.
    std::string SealFor(Who who, UtcTime started) {
        // Seals a session as the dispatcher would, with the account's stamp as it is at this
        // moment. If the stamp changes afterwards, the result becomes a correctly sealed but ended
        // session, which the cookie tests use. A `started` in the past gives an aged session
        // without moving a clock.
        AuthUser account = AccountOf(who);
        SessionIdentity identity;
        identity.Name = account.Username;
        identity.Role = account.Role;
        SessionProtector sealer{std::string(Key)};
        return sealer.Seal(sealer.Issue(std::move(identity), account.SecurityStamp, started));
    }

    // A session through the sign-in route itself.
    std::string SignIn(const std::string& name, const std::string& password = Password) {
        // The account must exist already. Name and password are pasted into the JSON unescaped, so
        // they may hold no quotes or backslashes. A refusal throws instead of recording a failed
        // expectation, because a test cannot go on without its session. The session starts at Now.
        Request login = Make(http::verb::post, "/api/login");
        login.set(http::field::content_type, "application/json");
        login.body() = R"({"username":")" + name + R"(","password":")" + password + R"("})";
        // Must come after the body is set, since it derives Content-Length from the body's size.
        login.prepare_payload();
        WebResponse answer = Dispatch(login);
        if (answer.StatusCode() != Status::ok) throw std::logic_error("sign-in of " + name + " refused");
        return SealedIn(answer);
    }

    // The session cookie an answer sets; "" when it sets none, "<removed>" when it removes it.
    static std::string SealedIn(const WebResponse& answer) {
        // Header gives the first Set-Cookie when there are several. A cookie of another name is an
        // error in the test's assumptions and throws below, so it cannot be mistaken for "no
        // session change".
        const std::string cookie = Header(answer, "Set-Cookie");
        if (cookie == "<none>") return "";
        const std::string prefix = "QuorvelAuth=";
        if (!cookie.starts_with(prefix)) throw std::logic_error("not a session cookie: " + cookie);
        // For "QuorvelAuth=abc; Path=/" the prefix is 12 characters and the semicolon stands at
        // 15, so 3 characters are taken: "abc". Without a semicolon, npos minus 12 is still far
        // larger than the string and substr stops at its end.
        std::string value = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
        return value.empty() ? "<removed>" : value;
    }

    // Every request sent this way happens at the same instant, Now. Tests about the age of a
    // session either seal it in the past or call DispatchAt with a later time.
    WebResponse Dispatch(const Request& request, bool https = false) { return DispatchAt(request, Now, https); }

    // Runs one request to its end on the calling thread, with an io_context of its own. The
    // request, the answer and the coroutine's captures are locals used by reference, which works
    // because run() is called before any of them leaves scope.
    WebResponse DispatchAt(const Request& request, UtcTime now, bool https = false) {
        asio::io_context io;
        std::optional<WebResponse> answer;
        // The lambda has a name for a reason: a coroutine lambda keeps its captures in the closure
        // object and not in the coroutine frame, so the closure has to live until the coroutine is
        // done. A temporary called in place would be gone before run() resumes it.
        auto dispatch = [&]() -> asio::awaitable<void> {
            answer = co_await dispatcher_->DispatchAsync(
                request, RequestOrigin{asio::ip::make_address("192.0.2.9"), https}, now);
        };
        // An exception that leaves the dispatch is thrown again here and so comes out of io.run()
        // into the test. If this handler ignored it, the test would report an unfinished dispatch
        // and lose the real cause.
        asio::co_spawn(io, dispatch(), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        io.run();
        // run() returns once the context has no work left. An empty answer at that point means
        // that the coroutine never got past its co_await.
        if (!answer) throw std::logic_error("the dispatch did not finish");
        return std::move(*answer);
    }

    static std::string Header(const WebResponse& response, std::string_view name) {
        auto it = response.Raw().find(name);
        return it == response.Raw().end() ? std::string("<none>") : std::string(it->value());
    }

    // Shared by the dispatcher and by each SessionProtector the tests build, so that either side
    // can open what the other sealed.
    static constexpr std::string_view Key = "0123456789abcdef0123456789abcdef";
    static constexpr const char* Password = "pass-word";
    // The time of requests sent through Dispatch and the start of sessions made by Make. The Date
    // headers expected in the tests are this instant written out, so a change here must be made
    // there too.
    const UtcTime Now = MakeUtcTime(2025, 3, 7, 18, 4, 9);

    // Members are built in this order and destroyed in reverse. The console capture comes first,
    // so it also covers the output of the members below while they are built and torn down.
    Console::Capture console_;
    // Declared before the stores whose files lie in it, so the directory is there when they are
    // built and outlives them.
    testing::TempDirectory dir_;
    AuthStore accounts_{dir_.File("auth.db"), SqliteConnection::DefaultLockWait, 4};
    SetupTokenManager setupToken_{dir_.File("setup.token")};
    FakePackages packages_;
    BlockingPool pool_{2};
    BlockingPool passwordPool_{1};
    FileKeyStore keys_{dir_.File("federation_keys.json")};
    // The initialisers read the stores, the package fake and the pools above, so this must stay
    // below them.
    WebDependencies dependencies_{
        .Accounts = accounts_,
        .Keys = keys_,
        .SetupToken = setupToken_,
        .Packages = packages_,
        .Pool = pool_,
        .Passwords = PasswordWork(passwordPool_),
    };
    // With a duration of zero a request sees an account change made just before it. Tests that
    // demote, disable or reset between two requests rely on this.
    CachedSessionAccounts sessionAccounts_{accounts_, pool_, std::chrono::milliseconds(0)};
    // Last of the members and so destroyed first, while the stores and pools it works with still
    // exist. StrictTransportSecurityOnlyOverHttpsAndOnlyWhenWanted replaces it with one built from
    // other settings.
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, AccessRulesRefuseByTheRoutesPolicy) {
    // One request and the refusal or answer it must get. An empty RequestedWith sends no such
    // header at all.
    struct Case {
        const char* Name;
        http::verb Method;
        std::string Target;
        Who Caller;
        std::optional<std::string> RequestedWith;  // the X-Requested-With header
        Status Expected;
        std::string Location;  // "<none>" when the answer has none
    };
    // Both prefixes are followed by the target in percent-encoded form, query included:
    // "?x-requested-with=XMLHttpRequest" comes back as "%3Fx-requested-with%3DXMLHttpRequest".
    const std::string login = "/login.html?ReturnUrl=";
    const std::string denied = "/Account/AccessDenied?ReturnUrl=";
    // A refusal is either a bare 401 or 403 for scripts or a 302 for pages, and in the rows that
    // end in a login or denied URL the Location is the same for both forms. Some routes count as
    // scripted by themselves, such as GET /api/shards; others only when the header or the query
    // says XMLHttpRequest. In the restore row the 404 is the proof of access: the request passed
    // the rule and reached a handler that knows no shard x.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Request request = Make(c.Method, c.Target, c.Caller);
        if (c.RequestedWith) request.set("X-Requested-With", *c.RequestedWith);
        WebResponse answer = Dispatch(request);
        EXPECT_EQ(answer.StatusCode(), c.Expected);
        EXPECT_EQ(Header(answer, "Location"), c.Location);
        // Refusals by status carry no text; a script has the status and the Location to go by.
        if (c.Expected == Status::unauthorized || c.Expected == Status::forbidden) {
            EXPECT_EQ(answer.Raw().body(), "");
        }
    }
}

// The role is the account's, not the one the ticket was issued with; the
// scheme of the refusal's URL is the listener's.
TEST_F(DispatcherTest, RoleIsTheAccountsAndTheSchemeTheListeners) {
    // The ticket made here is correctly sealed and has the account's true stamp, so it is a valid
    // session. Only its role is false: it says SuperAdmin for an account that is Admin.
    AuthUser account = AccountOf(Who::Admin);
    SessionIdentity claimsMore;
    claimsMore.Name = account.Username;
    claimsMore.Role = "SuperAdmin";
    SessionProtector sealer{std::string(Key)};
    Request request = WithCookie(http::verb::delete_, "/api/shards/x",
                                 sealer.Seal(sealer.Issue(claimsMore, account.SecurityStamp, Now)));
    // Deleting a shard needs the higher role, so the redirect to AccessDenied shows that the
    // ticket's claim was not used. The Location is a path without scheme or host, over https as
    // well.
    WebResponse answer = Dispatch(request, /*https=*/true);
    EXPECT_EQ(answer.StatusCode(), Status::found);
    EXPECT_EQ(Header(answer, "Location"), "/Account/AccessDenied?ReturnUrl=%2Fapi%2Fshards%2Fx");
    // A copy keeps the cookie, so the same ticket is now asked who it belongs to. The answer names
    // the stored role.
    Request me = request;
    me.method(http::verb::get);
    me.target("/api/me");
    EXPECT_EQ(Dispatch(me).Raw().body(), R"({"username":"operator","role":"Admin"})");
}

// Another origin may read nothing it could not before and change nothing:
// a page on another port of the same host must not act as the operator.
TEST_F(DispatcherTest, ChangesFromAnotherOriginAreRefusedBeforeTheirHandler) {
    // Headers are what a browser would add to the request; Https says which kind of listener
    // received it, which decides the scheme that counts as the site's own.
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Headers;
        bool Https;
        bool Refused;
    };
    const Case cases[] = {
        {"no browser headers", {}, false, false},
        {"fetch metadata: same origin", {{"Sec-Fetch-Site", "same-origin"}}, false, false},
        {"fetch metadata: typed by the user", {{"Sec-Fetch-Site", "none"}}, false, false},
        {"fetch metadata: same site", {{"Sec-Fetch-Site", "same-site"}}, false, true},
        {"fetch metadata: cross site", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
        {"fetch metadata wins over a matching Origin",
         {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://appliance.test"}}, false, true},
        {"fetch metadata wins over another Origin",
         {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://elsewhere.test"}}, false, false},
        {"own origin", {{"Origin", "http://appliance.test"}}, false, false},
        {"own origin, default port written", {{"Origin", "http://appliance.test:80"}}, false, false},
        {"own origin, host in capitals", {{"Origin", "http://APPLIANCE.test"}}, false, false},
        {"own origin over https", {{"Origin", "https://appliance.test"}}, true, false},
        {"another port", {{"Origin", "http://appliance.test:8081"}}, false, true},
        {"another host", {{"Origin", "http://sub.appliance.test"}}, false, true},
        {"http page, https listener", {{"Origin", "http://appliance.test"}}, true, true},
        {"https page, http listener", {{"Origin", "https://appliance.test"}}, false, true},
        {"opaque origin", {{"Origin", "null"}}, false, true},
        {"origin with a path", {{"Origin", "http://appliance.test/x"}}, false, false},
        {"origin with credentials", {{"Origin", "http://a@appliance.test"}}, false, true},
    };
    // Created before the count is taken. Otherwise the first Make in the loop would add "chief"
    // and every count after it would be one too high.
    AccountOf(Who::SuperAdmin);
    const size_t existing = accounts_.GetUsers().size();
    size_t created = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Request request = Make(http::verb::post, "/api/users", Who::SuperAdmin);
        for (const auto& [name, value] : c.Headers) request.set(name, value);
        request.set(http::field::content_type, "application/json");
        // The number moves on only after a success, so each accepted request asks for an unused
        // name: made0, made1 and so on up to made8 for the nine accepted rows. A refused row
        // leaves its name free for the next one.
        request.body() = R"({"username":"made)" + std::to_string(created) + R"(","password":"a password 1"})";
        request.prepare_payload();
        // The rule is tested on its own and then through the whole dispatch, so a failure shows
        // whether the decision or its use has changed.
        EXPECT_EQ(Dispatcher::IsCrossOrigin(request, c.Https), c.Refused);
        WebResponse answer = Dispatch(request, c.Https);
        if (c.Refused) {
            EXPECT_EQ(answer.StatusCode(), Status::forbidden);
            EXPECT_EQ(answer.Raw().body(),
                      "\"Cross-origin request refused: changes are accepted only from this site's own pages.\"");
            // The refusal is sent before the handler runs, yet it must carry the security headers
            // like other answers.
            EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY");
        } else {
            EXPECT_EQ(answer.StatusCode(), Status::ok);
            ++created;
        }
        // The status alone would not show that the handler was skipped; the unchanged number of
        // accounts does.
        EXPECT_EQ(accounts_.GetUsers().size(), existing + created);
    }
    // Reading and signing out stay open to links from anywhere.
    for (auto [method, target, expected] : {std::tuple{http::verb::get, "/logout", Status::found},
                                            std::tuple{http::verb::head, "/api/me", Status::ok},
                                            std::tuple{http::verb::options, "/api/me", Status::method_not_allowed}}) {
        SCOPED_TRACE(target);
        Request request = Make(method, target, Who::Admin);
        // The header that gets a POST refused above is present here too. OPTIONS ends in 405 and
        // not 403, so it fails for want of a route and not for its origin. Each Make seals a new
        // session, so the logout in the first row does not sign out the next.
        request.set("Sec-Fetch-Site", "cross-site");
        EXPECT_EQ(Dispatch(request).StatusCode(), expected);
    }
}

TEST_F(DispatcherTest, HeadFindsGetRoutesAndOtherMethodsAreTold) {
    // A HEAD request is answered by the GET route, and at this level the answer still holds the
    // body that GET would give.
    WebResponse head = Dispatch(Make(http::verb::head, "/api/auth/status"));
    EXPECT_EQ(head.StatusCode(), Status::ok);
    EXPECT_EQ(head.Raw().body(), Dispatch(Make(http::verb::get, "/api/auth/status")).Raw().body());

    struct Case {
        http::verb Method;
        std::string Target;
        std::string Allow;
    };
    // HEAD is listed wherever GET is, as for PUT /api/users, which yields "GET, HEAD, POST". A
    // path with just a DELETE route offers neither. The caller is a SuperAdmin, so no access rule
    // can be the cause of these answers.
    for (const Case& c : {Case{http::verb::get, "/api/setup", "POST"}, Case{http::verb::post, "/", "GET, HEAD"},
                          Case{http::verb::put, "/api/users", "GET, HEAD, POST"},
                          Case{http::verb::get, "/api/shards/x", "DELETE"}}) {
        SCOPED_TRACE(c.Target);
        WebResponse answer = Dispatch(Make(c.Method, c.Target, Who::SuperAdmin));
        EXPECT_EQ(answer.StatusCode(), Status::method_not_allowed);
        EXPECT_EQ(Header(answer, "Allow"), c.Allow);
    }

    // A path that no route or page knows gets a small HTML page, unlike the refusals by status,
    // which have no body.
    WebResponse missing = Dispatch(Make(http::verb::get, "/no/such/page"));
    EXPECT_EQ(missing.StatusCode(), Status::not_found);
    EXPECT_EQ(Header(missing, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(missing.Raw().body().find("<h1>Not found</h1>"), std::string::npos);
}

TEST_F(DispatcherTest, StrictTransportSecurityOnlyOverHttpsAndOnlyWhenWanted) {
    const Request page = Make(http::verb::get, "/login.html");
    // 31536000 seconds are 365 days of 86400 seconds.
    EXPECT_EQ(Header(Dispatch(page, /*https=*/true), "Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(Header(Dispatch(page, /*https=*/false), "Strict-Transport-Security"), "<none>");
    const RequestOrigin overHttps{asio::ip::make_address("192.0.2.9"), true};
    // For a request that could not be parsed there is no request object to pass on, so origin and
    // time are given directly. Such an answer must still have the same security headers and Date
    // as a dispatched one.
    WebResponse unreadable = dispatcher_->RefuseUnreadable(Status::request_header_fields_too_large, overHttps, Now);
    EXPECT_EQ(Header(unreadable, "Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(Header(unreadable, "Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(Header(unreadable, "Cache-Control"), "no-store");
    EXPECT_EQ(Header(unreadable, "Date"), "Fri, 07 Mar 2025 18:04:09 GMT");

    // emplace destroys the first dispatcher and builds another with the same arguments plus the
    // last one. The fixture's constructor leaves that argument out and the header was sent, so its
    // default is on.
    dispatcher_.emplace(WebEndpoints::MapAllEndpoints(dependencies_, dir_.Path() / "Web" / "Protected", {}),
                        std::string(Key), sessionAccounts_, 7 * 24 * Hour, dir_.Path() / "Web" / "Pages", false,
                        /*strictTransportSecurity=*/false);
    EXPECT_EQ(Header(Dispatch(page, /*https=*/true), "Strict-Transport-Security"), "<none>");
}

// The three ages lie on either side of both limits: at 5 hours nothing happens, at 7 the session
// is renewed, at 13 it is over.
TEST_F(DispatcherTest, SessionsAreRenewedAfterHalfTheirLifeAndEndAfterAll) {
    struct Case {
        double HoursAgo;
        Status Me;
        bool Renewed;
    };
    for (const Case& c : {Case{5, Status::ok, false}, Case{7, Status::ok, true}, Case{13, Status::unauthorized, false}}) {
        SCOPED_TRACE(c.HoursAgo);
        const std::string sealed = SealFor(Who::Admin, Now.AddSeconds(-c.HoursAgo * Hour));
        WebResponse answer = Dispatch(WithCookie(http::verb::get, "/api/me", sealed));
        EXPECT_EQ(answer.StatusCode(), c.Me);
        // The expired session is refused without a Set-Cookie, hence Renewed is false for it as
        // well. That differs from a session ended by an account change or a logout, whose cookie
        // is removed.
        const std::string cookie = SealedIn(answer);
        EXPECT_EQ(!cookie.empty(), c.Renewed) << cookie;
        if (c.Renewed) {
            SessionProtector protector{std::string(Key)};
            // The new cookie must be a full session again: issued at the time of the request, so
            // that its life starts over, with the account's role.
            auto renewed = protector.Open(cookie, Now);
            ASSERT_TRUE(renewed);
            EXPECT_EQ(renewed->IssuedUtc, Now);
            EXPECT_EQ(renewed->Identity.Role, "Admin");
            // The renewal keeps the session id. Logging out depends on this, because it has to end
            // the copies made by renewal together with the original.
            EXPECT_EQ(renewed->SessionId, protector.Open(sealed, Now.AddSeconds(-1))->SessionId);
        }
    }
}

// Every kind of answer carries the same security headers and the Date of
// the request's time; only a public page without a session change may be cached.
TEST_F(DispatcherTest, SecurityHeadersOnEveryKindOfAnswer) {
    // Despite the variable's name this is the request with the wrong content type: a JSON body
    // sent as text/plain, which is refused with 415 before the login handler sees it.
    Request json = Make(http::verb::post, "/api/login");
    json.set(http::field::content_type, "text/plain");
    json.body() = "{}";
    json.prepare_payload();
    // Eight hours is past the point of renewal, so the answer to a public page also sets a cookie.
    Request renewingPage = WithCookie(http::verb::get, "/login.html", SealFor(Who::Admin, Now.AddSeconds(-8 * Hour)));
    struct Case {
        const char* Name;
        Request Message;
        Status Expected;
        bool Cacheable;
    };
    // The same page appears twice, as cacheable and not. Once a renewed session travels with it
    // the answer belongs to one visitor, and a stored copy would hand that cookie to others. The
    // two files behind the hidden and protected rows exist on disk, so their 404s are real
    // refusals.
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
        // A cacheable answer is recognised by having no Cache-Control header at all.
        EXPECT_EQ(Header(answer, "Cache-Control"), c.Cacheable ? "<none>" : "no-store");
    }
}

TEST_F(DispatcherTest, BindingFailuresEndTheRequestBeforeItsHandler) {
    // An empty contentType or body leaves that part out of the request, which is not the same as
    // sending it empty. The caller is a SuperAdmin, so the access rules cannot be what stops these
    // requests.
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
    // The last two rows fix the order of the checks. "abc" is no number and gives 400 where no
    // body is needed; on reset-password the same id comes with a text/plain body, and the answer
    // is 415, so the body is judged before the id.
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
    // The one account is "chief", created by the helper above for its session. Neither a user nor
    // the key file has appeared, so no handler got as far as storing something.
    EXPECT_EQ(accounts_.GetUsers().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(keys_.Location()));
}

// The generator's refusals reach the operator; any other failure, whose text
// may name server paths, is the host's 500 with its console line.
TEST_F(DispatcherTest, PackageDownloadShowsOnlyTheGeneratorsRefusals) {
    // The shard id from the path goes to the generator and into the file name. The name is given
    // twice, in the plain form and in the encoded UTF-8 form.
    WebResponse built = Dispatch(Make(http::verb::get, "/api/packages/alpha/download", Who::Admin));
    EXPECT_EQ(built.StatusCode(), Status::ok);
    EXPECT_EQ(Header(built, "Content-Type"), "application/zip");
    EXPECT_EQ(Header(built, "Content-Disposition"),
              "attachment; filename=\"alpha-FederationPackage.zip\"; filename*=UTF-8''alpha-FederationPackage.zip");
    EXPECT_EQ(built.Raw().body(), "PK-archive-of-alpha");

    // The generator's message is returned as a JSON string, hence the quotes inside the expected
    // body.
    WebResponse refused = Dispatch(Make(http::verb::get, "/api/packages/nosuch/download", Who::Admin));
    EXPECT_EQ(refused.StatusCode(), Status::bad_request);
    EXPECT_EQ(refused.Raw().body(), "\"Shard 'nosuch' was not found.\"");

    WebResponse revoked = Dispatch(Make(http::verb::get, "/api/packages/revoked/download", Who::Admin));
    EXPECT_EQ(revoked.StatusCode(), Status::conflict);
    EXPECT_EQ(revoked.Raw().body(), "\"Shard 'revoked' is revoked.\"");

    WebResponse failed = Dispatch(Make(http::verb::get, "/api/packages/broken/download", Who::Admin));
    EXPECT_EQ(failed.StatusCode(), Status::internal_server_error);
    // The caller learns nothing but the status. The exception's text, which here holds a server
    // path, goes to the console together with the method and path of the request.
    EXPECT_EQ(failed.Raw().body(), "");
    EXPECT_TRUE(console_.Contains(
        "[WebUX] Request failed: GET /api/packages/broken/download: cannot read /srv/quorvel/federation_keys.json"));
}

TEST_F(DispatcherTest, PagesForSignedInVisitorsAndTheSiteRoot) {
    // Must be the first request of the test: no account exists yet, and the site root leads to the
    // setup page. The next line already creates "operator".
    EXPECT_EQ(Header(Dispatch(Make(http::verb::get, "/")), "Location"), "/setup.html");
    // The route is found although the path is written in capitals.
    WebResponse dashboard = Dispatch(Make(http::verb::get, "/DASHBOARD", Who::Admin));
    EXPECT_EQ(dashboard.StatusCode(), Status::ok);
    EXPECT_EQ(Header(dashboard, "Content-Type"), "text/html");
    EXPECT_EQ(dashboard.Raw().body(), "<p>dashboard</p>");

    accounts_.CreateUser("root", "s3cret", Roles::SuperAdmin);
    EXPECT_EQ(Header(Dispatch(Make(http::verb::get, "/")), "Location"), "/login.html");
    EXPECT_EQ(Header(Dispatch(Make(http::verb::get, "/", Who::Admin)), "Location"), "/dashboard");

    // The page is looked for when it is requested, so deleting it after the routes were built
    // shows at once. A missing protected page is a failure of the server, answered with 500 and an
    // empty body, and not a 404.
    std::filesystem::remove(dir_.Path() / "Web" / "Protected" / "dashboard.html");
    WebResponse missing = Dispatch(Make(http::verb::get, "/dashboard", Who::Admin));
    EXPECT_EQ(missing.StatusCode(), Status::internal_server_error);
    EXPECT_EQ(missing.Raw().body(), "");
}

// A session holds only while its account is as it was at sign-in; after any
// change the old cookie is no session at all (401 for the API, the sign-in
// page for pages) and the answer removes it.
TEST_F(DispatcherTest, ASessionEndsWhenItsAccountChanges) {
    // Creates "chief" before the loop, so "victim" is not the sole SuperAdmin when it is demoted,
    // disabled or deleted.
    AccountOf(Who::SuperAdmin);
    struct Case {
        const char* Name;
        std::function<void(int64_t id)> Change;
        bool Ends;
    };
    // What decides is the security stamp, not the name or the role. An account deleted and made
    // again has the same name, password and role, yet the old cookie is refused. A role written
    // straight into the table leaves the stamp alone, so the session goes on, but with the new
    // role. A second sign-in or a needless enable changes nothing.
    const Case cases[] = {
        {"demoted", [&](int64_t id) { accounts_.DemoteToAdmin(id); }, true},
        {"disabled", [&](int64_t id) { accounts_.DisableUser(id); }, true},
        {"password reset by another", [&](int64_t id) { accounts_.ResetPassword(id, "other"); }, true},
        {"deleted", [&](int64_t id) { testing::RawExecute(dir_.File("auth.db"), "DELETE FROM Users WHERE Id = " + std::to_string(id)); }, true},
        {"deleted and made again under the name",
         [&](int64_t id) {
             testing::RawExecute(dir_.File("auth.db"), "DELETE FROM Users WHERE Id = " + std::to_string(id));
             accounts_.CreateUser("victim", Password, Roles::SuperAdmin);
         },
         true},
        {"role set by hand, stamp kept", [&](int64_t id) {
             testing::RawExecute(dir_.File("auth.db"), "UPDATE Users SET Role = 'Admin' WHERE Id = " + std::to_string(id));
         }, false},
        {"enabled while enabled", [&](int64_t id) { accounts_.EnableUser(id); }, false},
        {"signed in elsewhere", [&](int64_t) { SignIn("victim"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row starts with a new victim. The delete goes around the store and is skipped when
        // the row before has already removed the account.
        if (auto old = accounts_.GetUser("victim")) {
            testing::RawExecute(dir_.File("auth.db"), "DELETE FROM Users WHERE Id = " + std::to_string(old->Id));
        }
        accounts_.CreateUser("victim", Password, Roles::SuperAdmin);
        const std::string cookie = SignIn("victim");
        // Shows that the cookie worked before the change; without this, a refusal afterwards would
        // prove nothing.
        ASSERT_EQ(Dispatch(WithCookie(http::verb::get, "/api/users", cookie)).StatusCode(), Status::ok);
        c.Change(accounts_.GetUser("victim")->Id);

        // All four requests send the old cookie, although the first answer may have removed it.
        // The test keeps no cookies the way a browser would, so each route has to refuse it by
        // itself.
        WebResponse me = Dispatch(WithCookie(http::verb::get, "/api/me", cookie));
        WebResponse users = Dispatch(WithCookie(http::verb::get, "/api/users", cookie));
        WebResponse page = Dispatch(WithCookie(http::verb::get, "/dashboard", cookie));
        WebResponse promote = Dispatch(WithCookie(http::verb::post, "/api/users/1/promote", cookie));
        if (c.Ends) {
            EXPECT_EQ(me.StatusCode(), Status::unauthorized);
            EXPECT_EQ(SealedIn(me), "<removed>");
            EXPECT_EQ(users.StatusCode(), Status::unauthorized);
            EXPECT_EQ(Header(users, "Location"), "/login.html?ReturnUrl=%2Fapi%2Fusers");
            EXPECT_EQ(Header(page, "Location"), "/login.html");
            EXPECT_EQ(promote.StatusCode(), Status::found);
            EXPECT_EQ(Header(promote, "Location"), "/login.html?ReturnUrl=%2Fapi%2Fusers%2F1%2Fpromote");
        } else {
            // The session is kept as it is: no cookie is set, neither a renewal nor a removal.
            // After the role set by hand, /api/me reports Admin and /api/users answers 403, while
            // the dashboard, open to any role, is still served.
            EXPECT_EQ(me.StatusCode(), Status::ok);
            EXPECT_EQ(SealedIn(me), "");
            EXPECT_EQ(me.Raw().body(), R"({"username":"victim","role":")" + accounts_.GetUser("victim")->Role + R"("})");
            EXPECT_EQ(Header(page, "Content-Type"), "text/html");
            // The access rule follows the role the account has now.
            EXPECT_EQ(users.StatusCode(),
                      accounts_.GetUser("victim")->Role == "SuperAdmin" ? Status::ok : Status::forbidden);
        }
    }
}

// Logging out ends the session for the server: its cookie, and any renewed
// copy made before, is refused from then on; the account's other sessions go on.
TEST_F(DispatcherTest, LogoutEndsTheSessionAndOnlyIt) {
    // Two sign-ins to one account give two separate sessions. The first is then renewed at 7
    // hours, so that two cookies of the same session are in use.
    AccountOf(Who::SuperAdmin);
    const std::string first = SignIn("chief");
    const std::string second = SignIn("chief");
    const std::string renewedFirst = SealedIn(DispatchAt(WithCookie(http::verb::get, "/api/me", first), Now.AddSeconds(7 * Hour)));
    ASSERT_FALSE(renewedFirst.empty());
    ASSERT_NE(renewedFirst, "<removed>");

    // The logout is made with the original cookie and not with its renewal. At 8 hours that cookie
    // is itself due for renewal, but the answer has to remove it instead.
    WebResponse out = DispatchAt(WithCookie(http::verb::get, "/logout", first), Now.AddSeconds(8 * Hour));
    EXPECT_EQ(Header(out, "Location"), "/login.html");
    EXPECT_EQ(SealedIn(out), "<removed>");
    // At 9 hours the original is no older than the second session, which is still accepted below,
    // so age cannot be the reason for the refusal.
    for (const auto& [name, cookie] : {std::pair{"the cookie logged out", first}, std::pair{"its renewal", renewedFirst}}) {
        SCOPED_TRACE(name);
        WebResponse me = DispatchAt(WithCookie(http::verb::get, "/api/me", cookie), Now.AddSeconds(9 * Hour));
        EXPECT_EQ(me.StatusCode(), Status::unauthorized);
        EXPECT_EQ(SealedIn(me), "<removed>");
    }
    EXPECT_EQ(DispatchAt(WithCookie(http::verb::get, "/api/me", second), Now.AddSeconds(9 * Hour)).StatusCode(), Status::ok);
    // Two cookies were refused, but they share one session id and count as one ended session.
    EXPECT_EQ(dispatcher_->Sessions().EndedCount(), 1u);
}

// Renewed or not, a session ends at the absolute lifetime from its sign-in.
TEST_F(DispatcherTest, RenewalsNeverPassTheAbsoluteLifetime) {
    // A request every 5 hours keeps the session in use. At that pace every second one should bring
    // a renewal, at 10, 20 and so on to 160 hours, about sixteen in all.
    AccountOf(Who::Admin);
    std::string cookie = SignIn("operator");
    double hours = 0;
    int renewals = 0;
    while (true) {
        hours += 5;
        WebResponse me = DispatchAt(WithCookie(http::verb::get, "/api/me", cookie), Now.AddSeconds(hours * Hour));
        if (me.StatusCode() != Status::ok) break;
        // Takes over a renewed cookie as a browser would; staying with the first one would test
        // its own expiry instead.
        if (std::string renewed = SealedIn(me); !renewed.empty()) {
            cookie = renewed;
            ++renewals;
        }
    }
    // The request at 165 hours is inside the limit and the one at 170 is past it. Gaps of 10 hours
    // since a renewal were accepted before, so it is the absolute lifetime that ends the session
    // here.
    EXPECT_EQ(hours, 170);  // the first request after 168 hours
    EXPECT_GT(renewals, 10);
}

// One's own new password keeps this session under the new stamp and ends
// the others; another's new password ends all of his and none of mine.
TEST_F(DispatcherTest, OwnPasswordResetKeepsThisSessionAndEndsTheOthers) {
    const int64_t chief = AccountOf(Who::SuperAdmin).Id;
    const int64_t ops = AccountOf(Who::Admin).Id;
    // Three sessions in two accounts: the one that makes the change, another of the same user, and
    // one of the user whose password is reset later.
    const std::string here = SignIn("chief");
    const std::string elsewhere = SignIn("chief");
    const std::string opsSession = SignIn("operator");
    auto reset = [&](int64_t id, const std::string& cookie) {
        Request request = WithCookie(http::verb::post, "/api/users/" + std::to_string(id) + "/reset-password", cookie);
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"password":"brand-new"})";
        request.prepare_payload();
        return Dispatch(request);
    };

    WebResponse own = reset(chief, here);
    EXPECT_EQ(own.StatusCode(), Status::ok);
    const std::string kept = SealedIn(own);
    ASSERT_FALSE(kept.empty());
    SessionProtector protector{std::string(Key)};
    // The cookie set by the answer continues the same session, with the same id but the new stamp.
    // The old cookie of that very session carries the former stamp and is refused below, as is the
    // one from elsewhere.
    EXPECT_EQ(protector.Open(kept, Now)->SessionId, protector.Open(here, Now)->SessionId);
    EXPECT_EQ(protector.Open(kept, Now)->SecurityStamp, accounts_.GetUser("chief")->SecurityStamp);
    EXPECT_EQ(Dispatch(WithCookie(http::verb::get, "/api/me", kept)).StatusCode(), Status::ok);
    EXPECT_EQ(Dispatch(WithCookie(http::verb::get, "/api/me", here)).StatusCode(), Status::unauthorized);
    EXPECT_EQ(Dispatch(WithCookie(http::verb::get, "/api/me", elsewhere)).StatusCode(), Status::unauthorized);

    // Sent with the new cookie, since `here` no longer works. The chief's own stamp is untouched
    // by this reset, so the answer sets no cookie and `kept` stays good.
    WebResponse others = reset(ops, kept);
    EXPECT_EQ(others.StatusCode(), Status::ok);
    EXPECT_EQ(SealedIn(others), "");
    EXPECT_EQ(Dispatch(WithCookie(http::verb::get, "/api/me", opsSession)).StatusCode(), Status::unauthorized);
    EXPECT_EQ(Dispatch(WithCookie(http::verb::get, "/api/me", kept)).StatusCode(), Status::ok);
}

// Another port of the same host can set a cookie of the session's name: of
// several, the one whose session holds is taken, wherever it stands.
TEST_F(DispatcherTest, ASecondCookieNeverReplacesAValidOne) {
    const std::string valid = SealFor(Who::SuperAdmin, Now);
    // Sealed before the stamp is renewed on the next line, and the order matters: the cookie opens
    // correctly but its account has moved on. It belongs to "operator", so the body shows which of
    // two cookies was taken.
    const std::string stale = SealFor(Who::Admin, Now);
    accounts_.RenewSecurityStamp(AccountOf(Who::Admin).Id);
    struct Case {
        const char* Name;
        std::vector<std::string> CookieHeaders;
        Status Me;
        std::string SetCookie;
    };
    // A stale session on its own is removed, while values that were never a session are left
    // alone. When a valid one is found among them nothing is set, as a removal goes by name and
    // would take the valid cookie too.
    const Case cases[] = {
        {"a foreign value first", {"QuorvelAuth=planted; QuorvelAuth=" + valid}, Status::ok, ""},
        {"a foreign value after", {"QuorvelAuth=" + valid + "; QuorvelAuth=planted"}, Status::ok, ""},
        {"an ended session first", {"QuorvelAuth=" + stale + "; other=1; QuorvelAuth=" + valid}, Status::ok, ""},
        {"in two headers", {"QuorvelAuth=" + stale, "QuorvelAuth=" + valid}, Status::ok, ""},
        {"only an ended session", {"QuorvelAuth=" + stale}, Status::unauthorized, "<removed>"},
        {"only foreign values", {"QuorvelAuth=planted; QuorvelAuth="}, Status::unauthorized, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Request request = Make(http::verb::get, "/api/me");
        // insert adds a further Cookie header where set would replace the one before, which the
        // row with two headers needs.
        for (const auto& header : c.CookieHeaders) request.insert(http::field::cookie, header);
        WebResponse answer = Dispatch(request);
        EXPECT_EQ(answer.StatusCode(), c.Me);
        EXPECT_EQ(SealedIn(answer), c.SetCookie);
        if (c.Me == Status::ok) {
            EXPECT_EQ(answer.Raw().body(), R"({"username":"chief","role":"SuperAdmin"})");
        }
    }
}

// Sign-ins on the console: who, from where, never the password; a name
// cannot start a line of its own; the lockout once, when it begins.
TEST_F(DispatcherTest, SignInsAreLoggedWithoutPasswords) {
    // The clock stays at Now for the whole test, so no waiting period can run out between
    // attempts. It is declared before the override, whose lambda refers to it.
    ManualClock clock(Now);
    UtcClock::Override useClock([&] { return clock.Now(); });
    AccountOf(Who::Admin);
    // Takes the whole body, unlike SignIn, so that a row can hold JSON escapes, and returns the
    // status of a refusal instead of throwing.
    auto attempt = [&](const std::string& body) {
        Request login = Make(http::verb::post, "/api/login");
        login.set(http::field::content_type, "application/json");
        login.body() = body;
        login.prepare_payload();
        return Dispatch(login).StatusCode();
    };
    EXPECT_EQ(attempt(R"({"username":"operator","password":"pass-word"})"), Status::ok);
    EXPECT_EQ(attempt(R"({"username":"operator","password":"wrong-guess"})"), Status::unauthorized);
    // The backslashes in this raw string are JSON escapes, so the name that arrives has a real
    // line break and real quotes. In the log the break has become a space and the quotes are
    // escaped.
    EXPECT_EQ(attempt(R"({"username":"x\n[WebUX] Sign-in: \"root\"","password":"p"})"), Status::unauthorized);
    // Nine more wrong guesses at the same name use up its ten; the lock-out begins with the last.
    for (int i = 0; i < 9; ++i) attempt(R"({"username":"operator","password":"wrong-guess"})");
    // The right password is refused as well while the lock lasts.
    EXPECT_EQ(attempt(R"({"username":"operator","password":"pass-word"})"), Status::too_many_requests);

    std::vector<std::string> lines;
    for (const auto& line : console_.Lines()) {
        if (line.starts_with("[WebUX] Sign-in")) lines.push_back(line);
    }
    // One success, one failure, the odd name, nine more failures and the lock make 13. The last
    // attempt, refused by the lock, adds no line. An ASSERT, because the lines are then read by
    // index.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], R"([WebUX] Sign-in: "operator" from 192.0.2.9)");
    EXPECT_EQ(lines[1], R"([WebUX] Sign-in failed: "operator" from 192.0.2.9)");
    // The name's own quotes are escaped: it cannot pass for the line of another sign-in.
    EXPECT_EQ(lines[2], R"([WebUX] Sign-in failed: "x [WebUX] Sign-in: \"root\"" from 192.0.2.9)");
    EXPECT_EQ(lines[11], R"([WebUX] Sign-in failed: "operator" from 192.0.2.9)");
    EXPECT_EQ(lines[12], "[WebUX] Sign-in locked: 192.0.2.9 has used its failed attempts; refused for 300 s");
    // Looks through the whole console, not just the sign-in lines collected above.
    for (const auto& line : console_.Lines()) {
        EXPECT_EQ(line.find("pass-word"), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong-guess"), std::string::npos) << line;
    }
}

TEST(HttpTextTest, OnePercentDecoderThreePolicies) {
    struct Case {
        std::string_view Text;
        PercentPolicy Policy;
        // Empty means that the decoder refuses the text as a whole.
        std::optional<std::string> Expected;
    };
    // Query turns a plus into a space; the other two keep it. Query and RouteValue leave a broken
    // escape as written. Decoding is done once, so "%252F" becomes "%2F" and not a slash, and a
    // byte that is not UTF-8, here FF, becomes the replacement character EF BF BD. PathSegment is
    // strict: an encoded slash, backslash or zero byte, or a broken escape, gives no result, so
    // one segment cannot turn into several.
    const Case cases[] = {
        {"a+b%20c", PercentPolicy::Query, "a b c"},
        {"100%", PercentPolicy::Query, "100%"},
        {"%zz%4", PercentPolicy::Query, "%zz%4"},
        {"%2F", PercentPolicy::Query, "/"},
        {"a+b", PercentPolicy::RouteValue, "a+b"},
        {"x%2Fy%20z", PercentPolicy::RouteValue, "x/y z"},
        {"%252F", PercentPolicy::RouteValue, "%2F"},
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
    // The encoding seen in the ReturnUrl values above: the slash is escaped too, the tilde is
    // kept, and é becomes its two UTF-8 bytes C3 and A9.
    EXPECT_EQ(HttpText::EscapeDataString("/a b?x=1&y=~é"), "%2Fa%20b%3Fx%3D1%26y%3D~%C3%A9");
}

}  // namespace
}  // namespace quorvel

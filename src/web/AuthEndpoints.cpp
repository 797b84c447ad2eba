#include "web/AuthEndpoints.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "accounts/AuthStore.h"
#include "accounts/SetupTokenManager.h"
#include "core/Text.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

namespace {

struct AuthState {
    explicit AuthState(LoginThrottle::Settings settings) : Throttle(settings) {}
    LoginThrottle Throttle;
    // The first account is created once: two setups with the token must not both pass the "no account yet" check.
    std::mutex SetupMutex;
};

std::string ClientKey(const HttpContext& context) {
    auto address = context.RemoteAddress();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

WebResponse TooManyAttempts(const LoginThrottle::Decision& decision) {
    WebResponse response = WebResponse::Empty(Status::too_many_requests);
    response.SetHeader("Retry-After", std::to_string(decision.RetryAfter.count()));
    return response;
}

// One attempt the throttle let through, ended on every path out of the
// handler; inconclusive unless the handler says otherwise.
class Attempt {
public:
    Attempt(LoginThrottle& throttle, std::string address) : throttle_(throttle), address_(std::move(address)) {}
    ~Attempt() { throttle_.Finish(address_, result_, UtcClock::Now()); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void Set(LoginThrottle::Result result) { result_ = result; }

private:
    LoginThrottle& throttle_;
    std::string address_;
    LoginThrottle::Result result_ = LoginThrottle::Result::Inconclusive;
};

}  // namespace

namespace AuthEndpoints {

void MapAuthEndpoints(RouteTable& routes, const WebDependencies& dependencies, LoginThrottle::Settings throttle) {
    auto state = std::make_shared<AuthState>(throttle);
    AuthStore& accounts = dependencies.Accounts;
    BlockingPool& pool = dependencies.Pool;
    const PasswordWork passwords = dependencies.Passwords;
    const SetupTokenManager& setupToken = dependencies.SetupToken;

    routes.MapGet("/api/auth/status", {AccessRule::Public},
                  [&accounts, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
        auto hasUsers = [&accounts] { return accounts.HasUsers(); };
        bool any = accounts.UsersKnownToExist();
        if (!any) any = co_await pool.RunAsync(hasUsers);
        Json::Value status = Json::Value::object();
        status["hasUsers"] = any;
        co_return WebResponse::Json(Status::ok, status);
    });

    routes.MapGet("/api/me", {AccessRule::Public}, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        const SessionIdentity* user = context.User();
        if (!user) co_return WebResponse::Empty(Status::unauthorized);
        co_return WebResponse::Json(Status::ok, CurrentUserResponse{user->Name, user->Role}.ToJson());
    });

    routes.MapPost("/api/setup", {AccessRule::Public},
                   [state, &accounts, passwords, &setupToken](HttpContext& context) -> asio::awaitable<WebResponse> {
        const std::string client = ClientKey(context);
        auto decision = state->Throttle.TryBegin(client, UtcClock::Now());
        if (!decision.Allowed) co_return TooManyAttempts(decision);
        Attempt attempt(state->Throttle, client);
        auto body = context.Binder().Body<SetupRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        enum class Outcome { AccountExists, InputsMissing, InvalidToken, Created };
        auto setup = [&state, &request = body.Value(), &accounts, &setupToken] {
            std::lock_guard lock(state->SetupMutex);
            if (accounts.HasUsers()) return Outcome::AccountExists;
            if (!request.Username || !request.Password || Text::IsNullOrWhiteSpace(*request.Username) ||
                Text::IsNullOrWhiteSpace(*request.Password)) {
                return Outcome::InputsMissing;
            }
            if (!setupToken.ValidateToken(request.SetupToken ? std::optional<std::string_view>(*request.SetupToken)
                                                         : std::nullopt)) {
                return Outcome::InvalidToken;
            }
            accounts.CreateUser(*request.Username, *request.Password, Roles::SuperAdmin);
            setupToken.InvalidateToken();
            return Outcome::Created;
        };
        switch (co_await passwords.RunAsync(std::move(setup))) {
            case Outcome::AccountExists:
                co_return WebResponse::JsonText(Status::bad_request, "Administrator account already exists.");
            case Outcome::InputsMissing:
                co_return WebResponse::JsonText(Status::bad_request, "Username and password are required.");
            case Outcome::InvalidToken:
                attempt.Set(LoginThrottle::Result::Failed);
                co_return WebResponse::JsonText(Status::bad_request, "Invalid setup token.");
            case Outcome::Created:
                attempt.Set(LoginThrottle::Result::Succeeded);
                co_return WebResponse::Empty(Status::ok);
        }
        throw std::logic_error("unhandled setup outcome");
    });

    routes.MapPost("/api/login", {AccessRule::Public},
                   [state, &accounts, passwords](HttpContext& context) -> asio::awaitable<WebResponse> {
        const std::string client = ClientKey(context);
        auto decision = state->Throttle.TryBegin(client, UtcClock::Now());
        if (!decision.Allowed) co_return TooManyAttempts(decision);
        Attempt attempt(state->Throttle, client);
        auto body = context.Binder().Body<LoginRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        auto login = [&request = body.Value(), &accounts]() -> std::optional<AuthUser> {
            auto user = accounts.ValidateCredentials(Required(request.Username, "user name"),
                                                     Required(request.Password, "password"));
            if (!user || !user->Enabled) return std::nullopt;
            accounts.UpdateLastLogin(user->Id);
            return user;
        };
        auto user = co_await passwords.RunAsync(std::move(login));
        if (!user) {
            attempt.Set(LoginThrottle::Result::Failed);
            co_return WebResponse::Empty(Status::unauthorized);
        }
        attempt.Set(LoginThrottle::Result::Succeeded);
        SessionIdentity identity;
        identity.Name = user->Username;
        identity.Role = user->Role;
        context.SignIn(std::move(identity));
        co_return WebResponse::Empty(Status::ok);
    });

    routes.MapGet("/logout", {AccessRule::Public}, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        context.SignOut();
        co_return WebResponse::Redirect("/login.html");
    });
}

}  // namespace AuthEndpoints

}  // namespace quorvel

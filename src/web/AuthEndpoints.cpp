/*
 * Registers the handlers for first setup, sign-in, sign-out and the two status queries. Setup and
 * sign-in follow one path: a budget admits or refuses the request, an Attempt guards the admitted
 * one, the password work runs through PasswordWork, and the outcome sets the attempt's result, the
 * audit record and the answer. Budgets, proxy rules and the setup lock sit in one AuthState that
 * both handlers share. The budget must be asked before any credential is checked, and each
 * admitted attempt must be finished once.
 */
#include "web/AuthEndpoints.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "accounts/AccountStore.h"
#include "accounts/SetupTokenManager.h"
#include "core/Console.h"
#include "core/Text.h"
#include "web/AuditRecorder.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

namespace {

// Held by shared_ptr in the setup and sign-in handlers and in their attempts, so it lives as long
// as the last of them.
struct AuthState {
    explicit AuthState(const AccountRouteSettings& settings)
        : SignIn(settings.SignIn), Setup(settings.Setup), Proxies(settings.Proxies), Inputs(settings.Inputs) {}
    SignInBudget SignIn;
    LoginThrottle Setup;
    const TrustedProxies Proxies;
    const AccountInputRules Inputs;
    // The first account is created once: two setups with the token must not both pass the "no account yet" check.
    std::mutex SetupMutex;
};

WebResponse TooManyAttempts(const LoginThrottle::Decision& decision) {
    WebResponse response = WebResponse::Empty(Status::too_many_requests);
    // HTTP reads a bare number here as seconds, so RetryAfter has to be counted in seconds.
    response.SetHeader("Retry-After", std::to_string(decision.RetryAfter.count()));
    return response;
}

// `unchecked` names the credential: "password" with a RetryAfter of 30 gives "refused without
// checking the password; retry after 30 s".
std::string RefusalDetail(const LoginThrottle::Decision& decision, std::string_view unchecked) {
    return "refused without checking the " + std::string(unchecked) + "; retry after " +
           std::to_string(decision.RetryAfter.count()) + " s";
}

// One attempt a budget let through, ended on every path out of the handler;
// inconclusive unless the handler says otherwise. `finish` takes the result.
class Attempt {
public:
    using Finish = std::function<void(LoginThrottle::Result)>;
    explicit Attempt(Finish finish) : finish_(std::move(finish)) {}
    // Runs on early returns and exceptions alike. `finish` must not throw, since an exception
    // leaving a destructor ends the process.
    ~Attempt() { finish_(result_); }
    // A copy would report the same attempt to the budget twice.
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    void Set(LoginThrottle::Result result) { result_ = result; }

private:
    Finish finish_;
    LoginThrottle::Result result_ = LoginThrottle::Result::Inconclusive;
};

}  // namespace

namespace AuthEndpoints {

// The handlers keep references to the account store, the pool and the setup token, so these must
// outlive the route table. `audit` may be null, in which case nothing is recorded; `passwords` is
// copied into the handlers.
void MapAuthEndpoints(RouteTable& routes, const WebDependencies& dependencies, const AccountRouteSettings& settings) {
    auto state = std::make_shared<AuthState>(settings);
    AccountStore& accounts = dependencies.Accounts;
    BlockingPool& pool = dependencies.Pool;
    const PasswordWork passwords = dependencies.Passwords;
    const SetupTokenManager& setupToken = dependencies.SetupToken;
    const AuditRecorder* audit = dependencies.Audit;

    routes.MapGet("/api/auth/status", {AccessRule::Public},
                  [&accounts, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
        auto hasUsers = [&accounts] { return accounts.HasUsers(); };
        // A yes here saves the trip to the pool. A no is not final, so the store itself is then
        // asked.
        bool any = accounts.UsersKnownToExist();
        if (!any) any = co_await pool.RunAsync(hasUsers);
        Json::Value status = Json::Value::object();
        status["hasUsers"] = any;
        co_return WebResponse::Json(Status::ok, status);
    });

    // The role is the account's current one: the session holds only while its account is unchanged.
    routes.MapGet("/api/me", {AccessRule::Public}, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        const SessionIdentity* user = context.User();
        if (!user) co_return WebResponse::Empty(Status::unauthorized);
        co_return WebResponse::Json(Status::ok, CurrentUserResponse{user->Name, user->Role}.ToJson());
    });

    routes.MapPost("/api/setup", {AccessRule::Public},
                   [state, &accounts, passwords, &setupToken, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
        const std::string client =
            SignInBudget::AddressKey(state->Proxies.ClientAddress(context.RemoteAddress(), context.Message()));
        // Asked before the body is read, so a malformed request passes through the budget too.
        // Only the address counts here, not a name.
        auto decision = state->Setup.TryBegin(client, UtcClock::Now());
        if (!decision.Allowed) {
            if (audit) {
                // The body has not been read yet, so there is no name to give.
                const std::string none;
                const std::string detail = RefusalDetail(decision, "setup token");
                co_await audit->RecordOutsiderAsync(context, none, AuditKinds::SetupRefused, detail);
            }
            co_return TooManyAttempts(decision);
        }
        // Created only after the budget said yes: a refused request began nothing and must not be
        // finished.
        Attempt attempt([state, client](LoginThrottle::Result result) {
            state->Setup.Finish(client, result, UtcClock::Now());
        });
        auto body = context.Binder().Body<SetupRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        enum class Outcome { AccountExists, InputsMissing, InputRefused, InvalidToken, Created };
        std::string refusal;
        // Capturing locals by reference works because this coroutine's frame stays in place while
        // the job is awaited.
        auto setup = [&state, &request = body.Value(), &accounts, &setupToken, &refusal] {
            // Held from the check until the account exists. Of two setups at once, the second
            // waits here, then finds a user and ends as AccountExists.
            std::lock_guard lock(state->SetupMutex);
            if (accounts.HasUsers()) return Outcome::AccountExists;
            if (!request.Username || !request.Password || Text::IsNullOrWhiteSpace(*request.Username) ||
                Text::IsNullOrWhiteSpace(*request.Password)) {
                return Outcome::InputsMissing;
            }
            // The inputs are judged before the token, so a refused name or password neither spends
            // the token nor counts as a failed attempt.
            auto refused = AccountInputRules::CheckUsername(*request.Username);
            if (!refused) refused = state->Inputs.CheckNewPassword(*request.Password);
            if (refused) {
                refusal = std::move(*refused);
                return Outcome::InputRefused;
            }
            if (!setupToken.ValidateToken(request.SetupToken ? std::optional<std::string_view>(*request.SetupToken)
                                                         : std::nullopt)) {
                return Outcome::InvalidToken;
            }
            // No account exists, so no name can look like another's.
            accounts.CreateUser(*request.Username, *request.Password, Roles::SuperAdmin);
            // Only after CreateUser has returned: if that throws, the token has not been
            // invalidated and setup can be tried again.
            setupToken.InvalidateToken();
            return Outcome::Created;
        };
        // The first three outcomes leave the attempt inconclusive; only a wrong token counts as
        // failed.
        switch (co_await passwords.RunAsync(std::move(setup))) {
            case Outcome::AccountExists:
                co_return WebResponse::JsonText(Status::bad_request, "Administrator account already exists.");
            case Outcome::InputsMissing:
                co_return WebResponse::JsonText(Status::bad_request, "Username and password are required.");
            case Outcome::InputRefused:
                co_return WebResponse::JsonText(Status::bad_request, refusal);
            case Outcome::InvalidToken:
                attempt.Set(LoginThrottle::Result::Failed);
                if (audit) {
                    const std::string name = body.Value().Username.value_or(std::string());
                    const std::string detail;
                    co_await audit->RecordOutsiderAsync(context, name, AuditKinds::SetupFailed, detail);
                }
                co_return WebResponse::JsonText(Status::bad_request, "Invalid setup token.");
            case Outcome::Created:
                attempt.Set(LoginThrottle::Result::Succeeded);
                if (audit) {
                    // Safe to dereference, as Created is reached only past the check for a missing
                    // name.
                    const std::string& name = *body.Value().Username;
                    const std::string detail = "first SuperAdmin " + Console::QuotedName(name) + " created with the setup token";
                    // The name is passed explicitly because setup signs nobody in; the new
                    // operator still has to go through the login.
                    co_await audit->RecordAsync(context, name, AuditKinds::Setup, detail);
                }
                co_return WebResponse::Empty(Status::ok);
        }
        throw std::logic_error("unhandled setup outcome");
    });

    routes.MapPost("/api/login", {AccessRule::Public},
                   [state, &accounts, passwords, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
        // Read before the budget is asked, unlike in setup, because the budget here also takes the
        // name.
        auto body = context.Binder().Body<LoginRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        const auto client = state->Proxies.ClientAddress(context.RemoteAddress(), context.Message());
        // A name sent as null fails below without a password check; it still spends the address budget.
        const std::string name = body.Value().Username.value_or(std::string());
        // The shared reading is taken once and handed to both TryBegin and Finish, so the start
        // and the end of an attempt are judged against the same `seen`.
        auto reading = state->SignIn.ReadSharedAsync(client, name);
        const SignInBudget::Seen seen = co_await std::move(reading);
        auto decision = state->SignIn.TryBegin(client, name, UtcClock::Now(), seen);
        if (!decision.Allowed) {
            if (audit) {
                const std::string detail = RefusalDetail(decision, "password");
                co_await audit->RecordOutsiderAsync(context, name, AuditKinds::SignInRefused, detail);
            }
            co_return TooManyAttempts(decision);
        }
        // Finish may return the length of a lockout, which is then logged and audited. This runs
        // in a destructor, which cannot co_await, hence PostOutsider instead of
        // RecordOutsiderAsync.
        Attempt attempt([state, client, name, seen, audit](LoginThrottle::Result result) {
            if (auto lockout = state->SignIn.Finish(client, name, result, UtcClock::Now(), seen)) {
                Console::WriteLine("[WebUX] Sign-in locked: " + client.to_string() +
                                   " has used its failed attempts; refused for " + std::to_string(lockout->count()) +
                                   " s");
                if (audit) {
                    audit->PostOutsider(name, client, AuditKinds::SignInLocked,
                                        "further sign-ins refused for " + std::to_string(lockout->count()) + " s");
                }
            }
        });
        auto login = [&request = body.Value(), &accounts]() -> std::optional<AuthUser> {
            auto user = accounts.ValidateCredentials(Required(request.Username, "user name"),
                                                     Required(request.Password, "password"));
            // A disabled account gives the same answer as a wrong password, so the client cannot
            // tell them apart, and its last login is not updated.
            if (!user || !user->Enabled) return std::nullopt;
            accounts.UpdateLastLogin(user->Id);
            return user;
        };
        auto user = co_await passwords.RunAsync(std::move(login));
        if (!user) {
            // Set before the audit is awaited, so the attempt counts as failed even when recording
            // throws.
            attempt.Set(LoginThrottle::Result::Failed);
            Console::WriteLine("[WebUX] Sign-in failed: " + Console::QuotedName(name) + " from " + client.to_string());
            if (audit) {
                const std::string detail;
                co_await audit->RecordOutsiderAsync(context, name, AuditKinds::SignInFailed, detail);
            }
            co_return WebResponse::Empty(Status::unauthorized);
        }
        attempt.Set(LoginThrottle::Result::Succeeded);
        Console::WriteLine("[WebUX] Sign-in: " + Console::QuotedName(user->Username) + " from " + client.to_string());
        // The context has no user until SignIn below, so the actor is passed by name, in the
        // account's own spelling rather than as typed.
        if (audit) co_await audit->RecordAsync(context, user->Username, AuditKinds::SignIn, "");
        SessionIdentity identity;
        identity.Name = user->Username;
        identity.Role = user->Role;
        // Comes after the audit record: if recording throws, no session is begun. The stamp ties
        // the session to the account's current state, and renewing it is how CachedSessionAccounts
        // ends all sessions of an account.
        context.SignIn(std::move(identity), user->SecurityStamp);
        co_return WebResponse::Empty(Status::ok);
    });

    routes.MapGet("/logout", {AccessRule::Public}, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        // Open to everyone, so a visitor whose session has already ended still lands on the login
        // page.
        co_await context.SignOutAsync();
        co_return WebResponse::Redirect("/login.html");
    });
}

}  // namespace AuthEndpoints

}  // namespace quorvel

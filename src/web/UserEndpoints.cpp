/*
 * Lets a SuperAdmin list, create, enable, disable, promote and demote accounts and reset their
 * passwords. A handler binds and checks its input first, then runs the store call away from the
 * I/O thread: on the blocking pool, or through PasswordWork where a password is set. Only a change
 * that succeeded is written to the audit log, and the log is optional. The four changes that need
 * just an account id share ChangeHandler, which gets its differences from an AccountChange.
 */
#include "web/UserEndpoints.h"

#include "accounts/AccountStore.h"
#include "core/Console.h"
#include "web/AuditRecorder.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

namespace {

// How the audit log names an account it has the id of.
std::string Described(const AccountStore& accounts, int64_t id) {
    // The answer when no account has the id, for example "operator #7". The search reads the whole
    // user list from the store, so callers run this on the pool.
    std::string text = "operator #" + std::to_string(id);
    for (const AuthUser& user : accounts.GetUsers()) {
        if (user.Id == id) return Console::QuotedName(user.Username) + " (#" + std::to_string(id) + ")";
    }
    return text;
}

// One store change by account id; `refusal` answers a false result.
using ChangeById = bool (AccountStore::*)(int64_t) const;

// What sets one change route apart from the others. Refusal is a function because the handler
// needs a new response for each refused request.
struct AccountChange {
    ChangeById Change;
    std::string_view AuditKind;
    std::function<WebResponse()> Refusal;
};

// The handler outlives this call, so it keeps its own copy of route; accounts and pool are held by
// reference and must live as long as the route table.
RouteHandler ChangeHandler(AccountStore& accounts, BlockingPool& pool, const AuditRecorder* audit, AccountChange route) {
    return [&accounts, &pool, audit, route](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
        if (auto failure = RequestBinder::FirstFailure(id)) co_return *failure;
        // The change and the name lookup share one pool job, so the I/O thread waits for neither.
        // An empty result means that the store returned false; a string means success and is the
        // text for the audit log.
        auto run = [change = route.Change, id = id.Value(), &accounts]() -> std::optional<std::string> {
            if (!(accounts.*change)(id)) return std::nullopt;
            return Described(accounts, id);
        };
        auto changed = co_await pool.RunAsync(run);
        if (!changed) co_return route.Refusal();
        // The record is awaited before the answer is returned, so the operator gets the 200 only
        // after the recording call has ended.
        if (audit) co_await audit->RecordAsync(context, route.AuditKind, *changed);
        co_return WebResponse::Empty(Status::ok);
    };
}

}  // namespace

namespace UserEndpoints {

void MapUserEndpoints(RouteTable& routes, const WebDependencies& dependencies, AccountInputRules inputs) {
    // The handlers capture these rather than dependencies itself, which is only a reference
    // parameter of this function.
    AccountStore& accounts = dependencies.Accounts;
    BlockingPool& pool = dependencies.Pool;
    const PasswordWork passwords = dependencies.Passwords;
    const AuditRecorder* audit = dependencies.Audit;

    routes.MapGet("/api/users", {AccessRule::SuperAdmin, RefusalStyle::Status},
                  [&accounts, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
        auto list = [&accounts] { return accounts.GetUsers(); };
        auto users = co_await pool.RunAsync(list);
        std::vector<UserSummaryResponse> summaries;
        summaries.reserve(users.size());
        for (const auto& user : users) {
            // Accounts are copied field by field, so a field added to AuthUser does not reach the
            // API unless it is added here too.
            summaries.push_back(UserSummaryResponse{user.Id, user.Username, user.Role, user.LastLoginUtc, user.Enabled});
        }
        co_return WebResponse::Json(Status::ok, ToJsonArray(summaries));
    });

    routes.MapPost("/api/users", {AccessRule::SuperAdmin},
                   [&accounts, passwords, inputs, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto body = context.Binder().Body<CreateUserRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        // The body lives in the coroutine frame, so the name and password stay usable across the
        // awaits below.
        const std::string& username = Required(body.Value().Username, "user name");
        const std::string& password = Required(body.Value().Password, "password");
        // The name is checked first; if it is refused, the password is not looked at and the
        // answer carries the name's message alone.
        auto refused = AccountInputRules::CheckUsername(username);
        if (!refused) refused = inputs.CheckNewPassword(password);
        if (refused) co_return WebResponse::JsonText(Status::bad_request, *refused);
        // The job may capture by reference because this handler stays suspended until the result
        // is there. New accounts start as Admin; SuperAdmin is reached through the promote route.
        auto create = [&username, &password, &accounts] { return accounts.CreateUser(username, password, Roles::Admin); };
        const AccountStore::NewUser created = co_await passwords.RunAsync(std::move(create));
        // A false Created is answered as a name too similar to an existing one, which SimilarTo
        // supplies for the message.
        if (!created.Created) {
            co_return WebResponse::JsonText(Status::bad_request,
                                            AccountInputRules::SimilarNameMessage(username, created.SimilarTo));
        }
        if (audit) {
            const std::string detail = Console::QuotedName(username) + " as Admin";
            co_await audit->RecordAsync(context, AuditKinds::UserCreated, detail);
        }
        co_return WebResponse::Empty(Status::ok);
    });

    // Shared by enable and promote, where a false result from the store becomes a 404. Disable and
    // demote bring their own 400 with a message instead.
    auto notFound = [] { return WebResponse::Empty(Status::not_found); };
    routes.MapPost("/api/users/{id}/disable", {AccessRule::SuperAdmin},
                   ChangeHandler(accounts, pool, audit, {&AccountStore::DisableUser, AuditKinds::UserDisabled, [] {
                       return WebResponse::JsonText(Status::bad_request, "Cannot disable the last enabled SuperAdmin.");
                   }}));
    routes.MapPost("/api/users/{id}/enable", {AccessRule::SuperAdmin},
                   ChangeHandler(accounts, pool, audit, {&AccountStore::EnableUser, AuditKinds::UserEnabled, notFound}));
    routes.MapPost("/api/users/{id}/promote", {AccessRule::SuperAdmin},
                   ChangeHandler(accounts, pool, audit, {&AccountStore::PromoteToSuperAdmin, AuditKinds::UserPromoted, notFound}));
    routes.MapPost("/api/users/{id}/demote", {AccessRule::SuperAdmin},
                   ChangeHandler(accounts, pool, audit, {&AccountStore::DemoteToAdmin, AuditKinds::UserDemoted, [] {
                       return WebResponse::JsonText(Status::bad_request, "Cannot demote the last enabled SuperAdmin.");
                   }}));

    routes.MapPost("/api/users/{id}/reset-password", {AccessRule::SuperAdmin},
                 [&accounts, &pool, passwords, inputs, audit](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
                     auto body = context.Binder().Body<ResetPasswordRequest>(context.Message(), "request");
                     // A bad id or a bad body ends the request here, before any password work is
                     // queued.
                     if (auto failure = RequestBinder::FirstFailure(body, id)) co_return *failure;
                     const std::string& password = Required(body.Value().Password, "password");
                     if (auto refused = inputs.CheckNewPassword(password)) {
                         co_return WebResponse::JsonText(Status::bad_request, *refused);
                     }
                     // The stamp is made here and not inside the reset, so that the same value can
                     // go to the store and then to the operator's own session. The job only
                     // borrows it, and it is moved away after the job has ended.
                     std::string stamp = AccountStore::NewSecurityStamp();
                     auto reset = [id = id.Value(), &password, &accounts, &stamp] {
                         return accounts.ResetPassword(id, password, stamp);
                     };
                     if (!co_await passwords.RunAsync(std::move(reset))) co_return WebResponse::Empty(Status::not_found);
                     // One's own new password keeps this session and ends the others.
                     if (context.Account() && context.Account()->Id == id.Value()) {
                         context.KeepSessionUnderStamp(std::move(stamp));
                     }
                     if (audit) {
                         // The reset ran as password work, so the name lookup needs a pool job of
                         // its own; without an audit log it is not done at all.
                         auto describe = [&accounts, id = id.Value()] { return Described(accounts, id); };
                         std::string target = co_await pool.RunAsync(std::move(describe));
                         co_await audit->RecordAsync(context, AuditKinds::UserPasswordReset, target);
                     }
                     co_return WebResponse::Empty(Status::ok);
                 });
}

}  // namespace UserEndpoints

}  // namespace quorvel

#include "web/UserEndpoints.h"

#include "accounts/AccountStore.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

namespace {

// One store change by account id; `refusal` answers a false result.
using ChangeById = bool (AccountStore::*)(int64_t) const;

RouteHandler ChangeHandler(AccountStore& accounts, BlockingPool& pool, ChangeById change,
                           std::function<WebResponse()> refusal) {
    return [&accounts, &pool, change, refusal](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
        if (auto failure = RequestBinder::FirstFailure(id)) co_return *failure;
        auto run = [change, id = id.Value(), &accounts] { return (accounts.*change)(id); };
        if (co_await pool.RunAsync(run)) co_return WebResponse::Empty(Status::ok);
        co_return refusal();
    };
}

}  // namespace

namespace UserEndpoints {

void MapUserEndpoints(RouteTable& routes, const WebDependencies& dependencies, AccountInputRules inputs) {
    AccountStore& accounts = dependencies.Accounts;
    BlockingPool& pool = dependencies.Pool;
    const PasswordWork passwords = dependencies.Passwords;

    routes.MapGet("/api/users", {AccessRule::SuperAdmin, RefusalStyle::Status},
                  [&accounts, &pool](HttpContext&) -> asio::awaitable<WebResponse> {
        auto list = [&accounts] { return accounts.GetUsers(); };
        auto users = co_await pool.RunAsync(list);
        std::vector<UserSummaryResponse> summaries;
        summaries.reserve(users.size());
        for (const auto& user : users) {
            summaries.push_back(UserSummaryResponse{user.Id, user.Username, user.Role, user.LastLoginUtc, user.Enabled});
        }
        co_return WebResponse::Json(Status::ok, ToJsonArray(summaries));
    });

    routes.MapPost("/api/users", {AccessRule::SuperAdmin},
                   [&accounts, passwords, inputs](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto body = context.Binder().Body<CreateUserRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        const std::string& username = Required(body.Value().Username, "user name");
        const std::string& password = Required(body.Value().Password, "password");
        auto refused = AccountInputRules::CheckUsername(username);
        if (!refused) refused = inputs.CheckNewPassword(password);
        if (refused) co_return WebResponse::JsonText(Status::bad_request, *refused);
        auto create = [&username, &password, &accounts] { return accounts.CreateUser(username, password, Roles::Admin); };
        const AccountStore::NewUser created = co_await passwords.RunAsync(std::move(create));
        if (!created.Created) {
            co_return WebResponse::JsonText(Status::bad_request,
                                            AccountInputRules::SimilarNameMessage(username, created.SimilarTo));
        }
        co_return WebResponse::Empty(Status::ok);
    });

    auto notFound = [] { return WebResponse::Empty(Status::not_found); };
    routes.MapPost("/api/users/{id}/disable", {AccessRule::SuperAdmin}, ChangeHandler(accounts, pool, &AccountStore::DisableUser, [] {
                     return WebResponse::JsonText(Status::bad_request, "Cannot disable the last enabled SuperAdmin.");
                 }));
    routes.MapPost("/api/users/{id}/enable", {AccessRule::SuperAdmin}, ChangeHandler(accounts, pool, &AccountStore::EnableUser, notFound));
    routes.MapPost("/api/users/{id}/promote", {AccessRule::SuperAdmin},
                 ChangeHandler(accounts, pool, &AccountStore::PromoteToSuperAdmin, notFound));
    routes.MapPost("/api/users/{id}/demote", {AccessRule::SuperAdmin}, ChangeHandler(accounts, pool, &AccountStore::DemoteToAdmin, [] {
                     return WebResponse::JsonText(Status::bad_request, "Cannot demote the last enabled SuperAdmin.");
                 }));

    routes.MapPost("/api/users/{id}/reset-password", {AccessRule::SuperAdmin},
                 [&accounts, passwords, inputs](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
                     auto body = context.Binder().Body<ResetPasswordRequest>(context.Message(), "request");
                     if (auto failure = RequestBinder::FirstFailure(body, id)) co_return *failure;
                     const std::string& password = Required(body.Value().Password, "password");
                     if (auto refused = inputs.CheckNewPassword(password)) {
                         co_return WebResponse::JsonText(Status::bad_request, *refused);
                     }
                     std::string stamp = AccountStore::NewSecurityStamp();
                     auto reset = [id = id.Value(), &password, &accounts, &stamp] {
                         return accounts.ResetPassword(id, password, stamp);
                     };
                     if (!co_await passwords.RunAsync(std::move(reset))) co_return WebResponse::Empty(Status::not_found);
                     // One's own new password keeps this session and ends the others.
                     if (context.Account() && context.Account()->Id == id.Value()) {
                         context.KeepSessionUnderStamp(std::move(stamp));
                     }
                     co_return WebResponse::Empty(Status::ok);
                 });
}

}  // namespace UserEndpoints

}  // namespace quorvel

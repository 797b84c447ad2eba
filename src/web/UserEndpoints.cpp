#include "web/UserEndpoints.h"

#include "accounts/AuthStore.h"
#include "web/ApiRecords.h"
#include "web/RequestBinder.h"
#include "web/WebServer.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

namespace {

// One store change by account id; `refusal` answers a false result.
using ChangeById = bool (AuthStore::*)(int64_t) const;

RouteHandler ChangeHandler(ChangeById change, std::function<WebResponse()> refusal) {
    return [change, refusal](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
        if (auto failure = RequestBinder::FirstFailure(id)) co_return *failure;
        auto run = [change, id = id.Value(), &accounts = context.Services().Accounts] { return (accounts.*change)(id); };
        if (co_await context.Pool().RunAsync(run)) co_return WebResponse::Empty(Status::ok);
        co_return refusal();
    };
}

}  // namespace

namespace UserEndpoints {

void MapUserEndpoints(WebServer& host) {
    host.MapGet("/api/users", AccessRule::SuperAdmin, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto list = [&accounts = context.Services().Accounts] { return accounts.GetUsers(); };
        auto users = co_await context.Pool().RunAsync(list);
        std::vector<UserSummaryResponse> summaries;
        summaries.reserve(users.size());
        for (const auto& user : users) {
            summaries.push_back(UserSummaryResponse{user.Id, user.Username, user.Role, user.LastLoginUtc, user.Enabled});
        }
        co_return WebResponse::Json(Status::ok, ToJsonArray(summaries));
    });

    host.MapPost("/api/users", AccessRule::SuperAdmin, [](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto body = context.Binder().Body<CreateUserRequest>(context.Message(), "request");
        if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
        auto create = [&request = body.Value(), &accounts = context.Services().Accounts] {
            accounts.CreateUser(Required(request.Username, "user name"), Required(request.Password, "password"),
                                Roles::Admin);
        };
        co_await context.RunPasswordWorkAsync(std::move(create));
        co_return WebResponse::Empty(Status::ok);
    });

    auto notFound = [] { return WebResponse::Empty(Status::not_found); };
    host.MapPost("/api/users/{id}/disable", AccessRule::SuperAdmin, ChangeHandler(&AuthStore::DisableUser, [] {
                     return WebResponse::JsonText(Status::bad_request, "Cannot disable the last enabled SuperAdmin.");
                 }));
    host.MapPost("/api/users/{id}/enable", AccessRule::SuperAdmin, ChangeHandler(&AuthStore::EnableUser, notFound));
    host.MapPost("/api/users/{id}/promote", AccessRule::SuperAdmin,
                 ChangeHandler(&AuthStore::PromoteToSuperAdmin, notFound));
    host.MapPost("/api/users/{id}/demote", AccessRule::SuperAdmin, ChangeHandler(&AuthStore::DemoteToAdmin, [] {
                     return WebResponse::JsonText(Status::bad_request, "Cannot demote the last enabled SuperAdmin.");
                 }));

    host.MapPost("/api/users/{id}/reset-password", AccessRule::SuperAdmin,
                 [](HttpContext& context) -> asio::awaitable<WebResponse> {
                     auto id = context.Binder().RouteInt64(context.RouteValue("id"), "id");
                     auto body = context.Binder().Body<ResetPasswordRequest>(context.Message(), "request");
                     if (auto failure = RequestBinder::FirstFailure(body, id)) co_return *failure;
                     auto reset = [id = id.Value(), &request = body.Value(), &accounts = context.Services().Accounts] {
                         return accounts.ResetPassword(id, Required(request.Password, "password"));
                     };
                     if (co_await context.RunPasswordWorkAsync(std::move(reset))) {
                         co_return WebResponse::Empty(Status::ok);
                     }
                     co_return WebResponse::Empty(Status::not_found);
                 });
}

}  // namespace UserEndpoints

}  // namespace quorvel

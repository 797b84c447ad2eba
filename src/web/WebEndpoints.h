#pragma once

// Adding a route group: write `XEndpoints::MapXEndpoints(RouteTable& routes,
// const WebDependencies& dependencies)` in its own file and call it from
// MapAllEndpoints. Inside, take what the handlers use from `dependencies`
// and map each route with its policy:
//
//   BlockingPool& pool = dependencies.Pool;
//   routes.MapGet("/api/things/{thingId}", {AccessRule::SignedIn},
//                 [&pool](HttpContext& context) -> boost::asio::awaitable<WebResponse> {
//                     std::string id(context.RouteValue("thingId"));
//                     auto body = context.Binder().Body<SomeRequest>(context.Message(), "request");
//                     if (auto failure = RequestBinder::FirstFailure(body)) co_return *failure;
//                     auto job = [id] { return LoadThing(id); };
//                     auto thing = co_await pool.RunAsync(std::move(job));  // blocking work
//                     co_return WebResponse::Json(WebResponse::Status::ok, thing.ToJson())
//                         .SetHeader("X-Thing", "yes");
//                 });
//
// The handler runs on the connection's I/O thread and must not block there;
// route values are percent-decoded; the policy has been checked before the
// handler runs; an exception becomes 500, empty, with a console line.
// Answers: WebResponse::Empty, Json, JsonText, Content (any content type and
// bytes, e.g. a ZIP), Redirect; add headers with SetHeader/AddHeader.

#include <filesystem>

#include "web/AccountRouteSettings.h"
#include "web/RouteTable.h"
#include "web/WebDependencies.h"

namespace quorvel {

// The complete route table of the appliance.
class WebEndpoints {
public:
    // Prints the "Protected Root: " and "Dashboard Exists: " lines for `protectedRoot`.
    static RouteTable MapAllEndpoints(const WebDependencies& dependencies, const std::filesystem::path& protectedRoot,
                                      const AccountRouteSettings& accounts);
};

}  // namespace quorvel

/*
 * Registers the page routes as coroutine handlers that outlive the mapping call. Each handler
 * answers with a redirect or with a file below the protected root, and store lookups and file
 * reads are handed to the blocking pool. The handlers hold references to the account store and the
 * pool, so both must outlive the route table.
 */
#include "web/PageEndpoints.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "accounts/AccountStore.h"
#include "core/AtomicFile.h"
#include "core/Console.h"
#include "web/Dispatcher.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace asio = boost::asio;
using Status = WebResponse::Status;

void PageEndpoints::MapPageEndpoints(RouteTable& routes, const WebDependencies& dependencies,
                                     const std::filesystem::path& protectedRoot) {
    AccountStore& accounts = dependencies.Accounts;
    BlockingPool& pool = dependencies.Pool;
    // Made absolute once, so a later change of working directory moves no page; the handlers share
    // ownership because they run after this function has returned.
    auto root = std::make_shared<const std::filesystem::path>(std::filesystem::absolute(protectedRoot).lexically_normal());
    Console::WriteLine("Protected Root: " + root->string());
    Console::WriteLine(std::string("Dashboard Exists: ") +
                       (std::filesystem::is_regular_file(*root / "dashboard.html") ? "True" : "False"));

    routes.MapGet("/", {AccessRule::Public}, [&accounts, &pool](HttpContext& context) -> asio::awaitable<WebResponse> {
        auto hasUsers = [&accounts] { return accounts.HasUsers(); };
        bool any = accounts.UsersKnownToExist();
        // The store is queried on the pool only while UsersKnownToExist says false.
        if (!any) any = co_await pool.RunAsync(hasUsers);
        if (!any) co_return WebResponse::Redirect(SetupPath);
        co_return WebResponse::Redirect(context.User() ? DashboardPath : Dispatcher::LoginPath);
    });
    auto servePage = [root, &pool](std::string fileName) {
        return [root, &pool, fileName](HttpContext& context) -> asio::awaitable<WebResponse> {
            // The dashboard is mapped as Public, so it is this test that sends visitors without a
            // session to sign in.
            if (!context.User()) co_return WebResponse::Redirect(Dispatcher::LoginPath);
            const std::string file = (*root / fileName).string();
            auto read = [&file] { return AtomicFile::Read(file); };
            auto page = co_await pool.RunAsync(read);
            if (!page) throw std::runtime_error("Could not find file '" + file + "'.");
            co_return WebResponse::Content(Status::ok, "text/html", std::move(*page));
        };
    };
    routes.MapGet(DashboardPath, {AccessRule::Public}, servePage("dashboard.html"));
    routes.MapGet(AuditPath, {AccessRule::SuperAdmin}, servePage("audit.html"));
}

}  // namespace quorvel

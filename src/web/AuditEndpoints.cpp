/*
 * Serves the audit log as JSON pages. The handler turns the request target into an AuditQuery with
 * ParseQuery, answers 400 when that gives none, and otherwise reads and formats the page in one
 * job on the blocking pool. The query travels with the job and is also given to PageJson, so the
 * answer repeats the page, size and filters that were applied.
 */
#include "web/AuditEndpoints.h"

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/BlockingPool.h"
#include "core/JsonFields.h"
#include "core/Text.h"
#include "web/AuditRecorder.h"
#include "web/RouteTable.h"

namespace quorvel {

namespace {

namespace asio = boost::asio;
using Status = WebResponse::Status;

Json::Value EntryJson(const AuditEntry& entry) {
    return {{"id", entry.Id},         {"timeUtc", JsonFields::Time(entry.TimeUtc)},
            {"actor", entry.Actor},   {"address", entry.Address},
            {"kind", entry.Kind},     {"detail", entry.Detail}};
}

}  // namespace

std::optional<AuditQuery> AuditEndpoints::ParseQuery(std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    AuditQuery query{.PageSize = DefaultPageSize};
    int64_t page = 1;
    // Unknown parameters are passed over, and when one is repeated the last accepted value wins.
    // An empty actor or kind sets no filter.
    for (const auto& param : url->params()) {
        const std::string value = param.has_value ? std::string(param.value) : std::string();
        if (param.key == "page") {
            // The upper bound keeps the offset below far from the limit of int64_t: (2147483647 -
            // 1) * 500 is about 1.07e12.
            auto parsed = Text::TryParseInteger(value, 1, INT32_MAX);
            if (!parsed) return std::nullopt;
            page = *parsed;
        } else if (param.key == "pageSize") {
            auto parsed = Text::TryParseInteger(value, 1, LargestPageSize);
            if (!parsed) return std::nullopt;
            query.PageSize = *parsed;
        } else if (param.key == "actor" && !value.empty()) {
            query.Actor = value;
        } else if (param.key == "kind" && !value.empty()) {
            query.Kind = value;
        }
    }
    // Worked out after the loop, since pageSize may follow page in the query. Page 3 of size 50
    // skips (3 - 1) * 50 = 100 entries.
    query.Offset = (page - 1) * query.PageSize;
    return query;
}

Json::Value AuditEndpoints::PageJson(const AuditPage& page, const AuditQuery& query) {
    Json::Value entries = Json::Value::array();
    for (const AuditEntry& entry : page.Entries) entries.push_back(EntryJson(entry));
    Json::Value kinds = Json::Value::array();
    for (std::string_view kind : AuditKinds::All) kinds.push_back(std::string(kind));
    Json::Value json = Json::Value::object();
    json["entries"] = std::move(entries);
    json["total"] = page.Total;
    // The reverse of ParseQuery's sum: 100 / 50 + 1 = 3. PageSize must not be 0, which ParseQuery
    // ensures by its lower bound of 1.
    json["page"] = query.Offset / query.PageSize + 1;
    json["pageSize"] = query.PageSize;
    json["actor"] = query.Actor ? Json::Value(*query.Actor) : Json::Value();
    json["kind"] = query.Kind ? Json::Value(*query.Kind) : Json::Value();
    json["kinds"] = std::move(kinds);
    return json;
}

void AuditEndpoints::MapAuditEndpoints(RouteTable& routes, const WebDependencies& dependencies) {
    if (!dependencies.Audit) return;
    // The handler holds the trail and the pool by reference, so both must outlive the route.
    const AuditTrail& trail = dependencies.Audit->Log().Trail();
    BlockingPool& pool = dependencies.Pool;
    routes.MapGet("/api/audit", {AccessRule::SuperAdmin, RefusalStyle::Status},
                  [&trail, &pool](HttpContext& context) -> asio::awaitable<WebResponse> {
                      auto query = ParseQuery(std::string_view(context.Message().target()));
                      if (!query) {
                          co_return WebResponse::JsonText(Status::bad_request,
                                                          "page and pageSize must be whole numbers from 1 on; "
                                                          "pageSize at most " + std::to_string(LargestPageSize) + ".");
                      }
                      auto job = [&trail, query = *query] { return PageJson(trail.Read(query), query); };
                      Json::Value answer = co_await pool.RunAsync(std::move(job));
                      co_return WebResponse::Json(Status::ok, std::move(answer));
                  });
}

}  // namespace quorvel

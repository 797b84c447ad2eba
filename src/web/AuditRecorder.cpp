/*
 * Turns what a web handler reports into an audit entry or a tally event. Both RecordAsync
 * overloads end in one job that writes to the log on the blocking pool. The two outsider methods
 * build their event through EventOf and hand it to the tally, one awaiting it and the other
 * posting it without a wait.
 */
#include "web/AuditRecorder.h"

#include "web/SignInBudget.h"

namespace quorvel {

namespace asio = boost::asio;

std::string AuditRecorder::ClientOf(const HttpContext& context) const {
    return proxies_.ClientAddress(context.RemoteAddress(), context.Message()).to_string();
}

OutsiderEvent AuditRecorder::EventOf(std::string name, const boost::asio::ip::address& client, std::string_view kind,
                                     std::string detail) {
    // Address keeps the client as text, while CountedAs is the key the sign-in budget uses for it,
    // so both group clients alike.
    return OutsiderEvent{.Name = std::move(name), .Address = client.to_string(),
                         .CountedAs = SignInBudget::AddressKey(client), .Kind = std::string(kind),
                         .Detail = std::move(detail)};
}

asio::awaitable<void> AuditRecorder::RecordAsync(const HttpContext& context, std::string_view kind,
                                                 std::string_view detail) const {
    const SessionIdentity* user = context.User();
    // Not a coroutine itself: the other overload copies the views only once the result is awaited,
    // so their strings must live until then. Nobody signed in gives an empty actor.
    return RecordAsync(context, user ? std::string_view(user->Name) : std::string_view(), kind, detail);
}

asio::awaitable<void> AuditRecorder::RecordAsync(const HttpContext& context, std::string_view actor,
                                                 std::string_view kind, std::string_view detail) const {
    // The client is worked out here, before the switch to the pool, so the job does not touch the
    // context.
    auto job = [this, actor = std::string(actor), address = ClientOf(context), kind = std::string(kind),
                detail = std::string(detail)]() mutable {
        log_.Record(std::move(actor), std::move(address), kind, std::move(detail));
    };
    co_await pool_.RunAsync(std::move(job));
}

asio::awaitable<void> AuditRecorder::RecordOutsiderAsync(const HttpContext& context, std::string_view name,
                                                         std::string_view kind, std::string_view detail) const {
    const auto client = proxies_.ClientAddress(context.RemoteAddress(), context.Message());
    const OutsiderEvent event = EventOf(std::string(name), client, kind, std::string(detail));
    co_await outsiders_.NoteAsync(event);
}

void AuditRecorder::PostOutsider(std::string name, const boost::asio::ip::address& client, std::string_view kind,
                                 std::string detail) const {
    outsiders_.Post(EventOf(std::move(name), client, kind, std::move(detail)));
}

}  // namespace quorvel

#include "web/EtcdEndedSessions.h"

#include <algorithm>
#include <cmath>

#include <system_error>

#include "cluster/EtcdClient.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace asio = boost::asio;

EtcdEndedSessions::EtcdEndedSessions(EtcdClient& etcd, std::string prefix, std::size_t rememberedCapacity)
    : etcd_(etcd), prefix_(std::move(prefix)), remembered_(rememberedCapacity) {}

asio::awaitable<bool> EtcdEndedSessions::TryEndAsync(const std::string& sessionId, UtcTime keepUntil, UtcTime now) {
    // A lease of whole seconds, rounded up: the key outlives the last ticket.
    const auto seconds = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(keepUntil.SecondsSince(now))));
    bool unavailable = false;
    try {
        const int64_t lease = co_await etcd_.GrantLeaseAsync(std::chrono::seconds(seconds));
        // Named, not a temporary inside the co_await: GCC 12 destroys those twice.
        EtcdPut put{Prefix() + sessionId, FormatStoreTime(keepUntil), lease};
        co_await etcd_.PutAsync(std::move(put));
    } catch (const EtcdUnavailableError&) {
        unavailable = true;
    }
    if (unavailable) {
        throw std::system_error(SharedStateUnavailable(), "The end of a session cannot be kept");
    }
    remembered_.TryAdd(sessionId, keepUntil, now);
    co_return true;
}

asio::awaitable<bool> EtcdEndedSessions::IsEndedAsync(const std::string& sessionId) const {
    if (remembered_.Contains(sessionId)) co_return true;
    std::string key = Prefix() + sessionId;
    bool found = false;
    try {
        found = !(co_await etcd_.RangeAsync(std::move(key), false)).Values.empty();
    } catch (const EtcdUnavailableError&) {
        // Out of reach, only the ends seen here count: every change waits for
        // etcd anyway, and refusing every session would hide that behind a sign-in page.
        found = false;
    }
    co_return found;
}

}  // namespace quorvel

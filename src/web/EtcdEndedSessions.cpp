#include "web/EtcdEndedSessions.h"

#include <algorithm>
#include <cmath>

#include "cluster/EtcdClient.h"

namespace quorvel {

namespace asio = boost::asio;

EtcdEndedSessions::EtcdEndedSessions(EtcdClient& etcd, std::string prefix, std::size_t rememberedCapacity)
    : etcd_(etcd), prefix_(std::move(prefix)), remembered_(rememberedCapacity) {}

asio::awaitable<bool> EtcdEndedSessions::TryEndAsync(const std::string& sessionId, UtcTime keepUntil, UtcTime now) {
    // A lease of whole seconds, rounded up: the key outlives the last ticket.
    const auto seconds = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(keepUntil.SecondsSince(now))));
    const int64_t lease = co_await etcd_.GrantLeaseAsync(std::chrono::seconds(seconds));
    // Named, not a temporary inside the co_await: GCC 12 destroys those twice.
    EtcdPut put{Prefix() + sessionId, FormatStoreTime(keepUntil), lease};
    co_await etcd_.PutAsync(std::move(put));
    remembered_.TryAdd(sessionId, keepUntil, now);
    co_return true;
}

asio::awaitable<bool> EtcdEndedSessions::IsEndedAsync(const std::string& sessionId) const {
    if (remembered_.Contains(sessionId)) co_return true;
    std::string key = Prefix() + sessionId;
    auto found = co_await etcd_.RangeAsync(std::move(key), false);
    co_return !found.Values.empty();
}

}  // namespace quorvel

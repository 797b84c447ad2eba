#include "cluster/EtcdNonces.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/SharedStateError.h"
#include "core/Text.h"
#include "federation/KeyStore.h"

namespace quorvel {

namespace {

// A lease takes the nonces of this long, and lasts twice the window beyond.
constexpr std::chrono::seconds LeaseTurn{10};
// Every stamped frame leaves a nonce: at thousands a second one lease would hold tens of thousands.
constexpr std::size_t LeaseSlots = 32;

}  // namespace

EtcdNonces::EtcdNonces(EtcdClient& client, const std::string& prefix, std::chrono::seconds window)
    : client_(client), prefix_(prefix + "nonces/"), window_(window), leases_(LeaseSlots, LeaseTurn) {}

std::string EtcdNonces::Key(const std::string& shardId, std::string_view nonce) const {
    // Nonces compare ignoring the letter case of their hex digits.
    return prefix_ + shardId + "/" + Text::ToLowerInvariant(nonce);
}

boost::asio::awaitable<EtcdPut> EtcdNonces::ClaimAsync(const std::string& shardId, std::string_view nonce) {
    EtcdPut claim{Key(shardId, nonce), ""};
    claim.Lease = co_await LeaseAsync();
    co_return claim;
}

boost::asio::awaitable<int64_t> EtcdNonces::LeaseAsync() {
    const auto now = std::chrono::steady_clock::now();
    EtcdLeaseSlots::Pick pick = leases_.Next(now);
    if (pick.Lease == 0) {
        pick.Lease = co_await client_.GrantLeaseAsync(2 * window_ + LeaseTurn);
        leases_.Granted(pick.Slot, pick.Lease, now);
    }
    co_return pick.Lease;
}

bool EtcdNonces::TakeOnce(const std::string& shardId, std::string_view nonce) {
    const std::string key = Key(shardId, nonce);
    int64_t lease = 0;
    try {
        lease = boost::asio::co_spawn(client_.Executor(), LeaseAsync(), boost::asio::use_future).get();
        const EtcdTxn txn{{{key, 0}}, {{key, "", lease}}, {}};
        return client_.Txn(txn).Succeeded;
    } catch (const EtcdUnavailableError& e) {
        throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), e.what()));
    } catch (const EtcdRequestError& e) {
        // Most likely its lease is gone; the slot gets a new one next time.
        if (lease != 0) leases_.Lost(lease);
        throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error),
                                                std::string("etcd refused a frame's nonce: ") + e.what()));
    }
}

}  // namespace quorvel

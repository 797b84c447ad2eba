#include "cluster/EtcdNonces.h"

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

EtcdLeaseSlots::Pick EtcdNonces::Lease() {
    const auto now = std::chrono::steady_clock::now();
    EtcdLeaseSlots::Pick pick = leases_.Next(now);
    if (pick.Lease == 0) {
        pick.Lease = client_.GrantLease(2 * window_ + LeaseTurn);
        leases_.Granted(pick.Slot, pick.Lease, now);
    }
    return pick;
}

bool EtcdNonces::TakeOnce(const std::string& shardId, std::string_view nonce) {
    // Nonces compare ignoring the letter case of their hex digits.
    const std::string key = prefix_ + shardId + "/" + Text::ToLowerInvariant(nonce);
    EtcdLeaseSlots::Pick lease;
    try {
        lease = Lease();
        const EtcdTxn txn{{{key, 0}}, {{key, "", lease.Lease}}, {}};
        return client_.Txn(txn).Succeeded;
    } catch (const EtcdUnavailableError& e) {
        throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), e.what()));
    } catch (const EtcdRequestError& e) {
        // Most likely its lease is gone; the slot gets a new one next time.
        if (lease.Lease != 0) leases_.Lost(lease.Slot, lease.Lease);
        throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error),
                                                std::string("etcd refused a frame's nonce: ") + e.what()));
    }
}

}  // namespace quorvel

/*
 * Lets a nonce be used once across the cluster by creating a leased key for it in etcd. TakeOnce
 * returns false when the key already exists and throws when etcd gives no answer, so callers can
 * tell a repeat from a failure.
 */
#include "cluster/EtcdNonces.h"

#include "core/SharedStateError.h"
#include "core/Text.h"
#include "federation/KeyStore.h"

namespace quorvel {

namespace {

// A lease takes the nonces of this long, and lasts twice the window beyond.
constexpr std::chrono::seconds LeaseTurn{10};

}  // namespace

EtcdNonces::EtcdNonces(EtcdClient& client, const std::string& prefix, std::chrono::seconds window)
    : client_(client), prefix_(prefix + "nonces/"), window_(window) {}

int64_t EtcdNonces::Lease() {
    std::lock_guard lock(leaseMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (lease_ == 0 || now - leaseGranted_ >= LeaseTurn) {
        // With a 30 second window the lease lasts 70, so a nonce taken just before the 10 second
        // turn ends is still kept about 60.
        lease_ = client_.GrantLease(2 * window_ + LeaseTurn);
        leaseGranted_ = now;
    }
    return lease_;
}

bool EtcdNonces::TakeOnce(const std::string& shardId, std::string_view nonce) {
    // Nonces compare ignoring the letter case of their hex digits.
    const std::string key = prefix_ + shardId + "/" + Text::ToLowerInvariant(nonce);
    try {
        const EtcdTxn txn{{{key, 0}}, {{key, "", Lease()}}, {}};
        return client_.Txn(txn).Succeeded;
    } catch (const EtcdUnavailableError& e) {
        throw KeyStoreIoError(std::system_error(SharedStateUnavailable(), e.what()));
    } catch (const EtcdRequestError& e) {
        {
            std::lock_guard lock(leaseMutex_);
            // The lease itself may be gone; the next nonce gets a new one, while this call fails.
            lease_ = 0;
        }
        throw KeyStoreIoError(std::system_error(std::make_error_code(std::errc::io_error),
                                                std::string("etcd refused a frame's nonce: ") + e.what()));
    }
}

}  // namespace quorvel

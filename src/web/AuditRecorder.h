#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "accounts/AuditLog.h"
#include "accounts/OutsiderAudit.h"
#include "core/BlockingPool.h"
#include "web/HttpContext.h"
#include "web/TrustedProxies.h"

namespace quorvel {

// Operator actions done over the web, for the audit log: the actor is the
// signed-in operator (or the name a sign-in or setup gave), the address the
// client as the trusted-proxy rules give it. Entries are stored on the
// blocking pool; what anyone without an account can cause is counted by the
// outsiders' tally instead of stored one by one.
class AuditRecorder {
public:
    AuditRecorder(const AuditLog& log, OutsiderAudit& outsiders, TrustedProxies proxies, BlockingPool& pool)
        : log_(log), outsiders_(outsiders), proxies_(std::move(proxies)), pool_(pool) {}

    // The signed-in operator's action; done when the entry is stored. The
    // texts are copied before the first suspension. g++ 12 destroys owning
    // temporaries of a co_await expression twice, so callers pass named
    // strings, never temporaries.
    boost::asio::awaitable<void> RecordAsync(const HttpContext& context, std::string_view kind,
                                             std::string_view detail) const;
    // The action of someone who named themselves in the request.
    boost::asio::awaitable<void> RecordAsync(const HttpContext& context, std::string_view actor, std::string_view kind,
                                             std::string_view detail) const;
    // A failure of someone who named themselves, into the tally; the texts are
    // copied before the first suspension, as above.
    boost::asio::awaitable<void> RecordOutsiderAsync(const HttpContext& context, std::string_view name,
                                                     std::string_view kind, std::string_view detail) const;
    // For code that cannot wait (a destructor), with the client it already
    // knows: what falls due is stored later, on the pool.
    void PostOutsider(std::string name, const boost::asio::ip::address& client, std::string_view kind,
                      std::string detail) const;

    const AuditLog& Log() const { return log_; }

private:
    std::string ClientOf(const HttpContext& context) const;
    static OutsiderEvent EventOf(std::string name, const boost::asio::ip::address& client, std::string_view kind,
                                 std::string detail);

    const AuditLog& log_;
    OutsiderAudit& outsiders_;
    const TrustedProxies proxies_;
    BlockingPool& pool_;
};

}  // namespace quorvel

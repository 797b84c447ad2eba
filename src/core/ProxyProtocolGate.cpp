/*
 * Settles one connection's origin before its session reads anything. A peer outside the balancer
 * list is answered without a read; for a listed one, ReadHeaderAsync feeds the parser until it has
 * a verdict, and OriginAsync turns that into an origin, a refusal line with no origin, or an
 * escaping socket error. The throttle for refusal lines belongs to the gate, so all its
 * connections share it.
 */
#include "core/ProxyProtocolGate.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <algorithm>
#include <cstdint>

#include "core/Deadline.h"
#include "core/DeploymentSettings.h"

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProxyProtocolGate::ProxyProtocolGate(std::vector<IpNetwork> balancers, std::chrono::milliseconds limit,
                                     std::string listener)
    : balancers_(std::move(balancers)),
      limit_(limit),
      listener_(std::move(listener)),
      refusals_(RefusalLineInterval) {}

bool ProxyProtocolGate::Listed(const asio::ip::address& peer) const {
    return std::any_of(balancers_.begin(), balancers_.end(), [&](const IpNetwork& block) { return block.Contains(peer); });
}

asio::awaitable<std::optional<PeerOrigin>> ProxyProtocolGate::OriginAsync(tcp::socket& connection,
                                                                         const Shutdown& shutdown) {
    const tcp::endpoint peer = connection.remote_endpoint();
    if (!Listed(peer.address())) co_return PeerOrigin::Direct(peer);

    // Closing the socket makes a pending read fail, so a shutdown need not wait for the balancer
    // or the limit.
    ShutdownHook closeOnShutdown(shutdown, connection.get_executor(), [&connection] {
        boost::system::error_code ignored;
        connection.close(ignored);
    });
    // Stays empty only after an early end or a time-out, and both set `cut`; any other error
    // leaves through the rethrow.
    std::optional<ProxyProtocolHeader::Result> read;
    std::string_view cut;
    try {
        read = co_await ReadHeaderAsync(connection);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::eof) {
            cut = "the connection ended before the header did";
        } else if (e.code() == asio::error::timed_out) {
            cut = "no whole header in time";
        } else {
            throw;
        }
    }
    if (!read) {
        Refuse(peer, cut);
        co_return std::nullopt;
    }
    if (const auto* invalid = std::get_if<ProxyProtocolHeader::Invalid>(&*read)) {
        Refuse(peer, invalid->Why);
        co_return std::nullopt;
    }
    // A header without a source makes the balancer itself the client.
    const auto& header = std::get<ProxyProtocolHeader::Header>(*read);
    co_return PeerOrigin{header.Source.value_or(peer), peer};
}

asio::awaitable<ProxyProtocolHeader::Result> ProxyProtocolGate::ReadHeaderAsync(tcp::socket& connection) {
    // Made once, before the loop, so that the limit covers the whole header and a balancer sending
    // it in small pieces gains no time.
    SharedDeadline deadline(connection.get_executor(), limit_);
    std::vector<uint8_t> bytes;
    ProxyProtocolHeader::Result parsed = ProxyProtocolHeader::Parse(bytes);
    // Parsing no bytes asks for the first 15. A version 2 header with 12 address bytes then takes
    // reads of 15, 1 and 12 bytes.
    while (const auto* more = std::get_if<ProxyProtocolHeader::NeedMore>(&parsed)) {
        const std::size_t had = bytes.size();
        bytes.resize(had + more->AtLeast);
        // The address is taken after the resize, which may have moved the buffer.
        co_await deadline.Run(
            asio::async_read(connection, asio::buffer(bytes.data() + had, more->AtLeast), asio::deferred));
        parsed = ProxyProtocolHeader::Parse(bytes);
    }
    co_return parsed;
}

void ProxyProtocolGate::Refuse(const tcp::endpoint& peer, std::string_view why) {
    refusals_.Write(listener_ + " Closed the connection from " + PeerOrigin::Direct(peer).Text() + ", a balancer of " +
                    std::string(SettingName::ProxyProtocolFrom) + ", without a valid PROXY protocol header: " +
                    std::string(why));
}

}  // namespace quorvel

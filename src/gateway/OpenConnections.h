#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

namespace quorvel {

// The shard connections of one login still being queried, so that one
// shutdown hook closes them all rather than one hook for each. Used only on
// the executor of the session that owns it.
class OpenConnections {
    using Link = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

public:
    // While alive, CloseAll closes `connection`. Lives in the query's frame.
    class Entry : public Link {
    public:
        Entry(OpenConnections& owner, boost::asio::ip::tcp::socket& connection) : connection_(connection) {
            owner.entries_.push_back(*this);
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        friend class OpenConnections;
        boost::asio::ip::tcp::socket& connection_;
    };

    OpenConnections() = default;
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    void CloseAll() noexcept {
        for (Entry& entry : entries_) {
            boost::system::error_code ignored;
            entry.connection_.close(ignored);
        }
    }

private:
    boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> entries_;
};

}  // namespace quorvel

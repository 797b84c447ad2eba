#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

// A query the gateway will not make (a cap reached, the appliance itself as
// the shard); its text is the whole reason.
class QueryRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The socket step a query is at, so that a failure can say where it arose.
struct QueryStep {
    const char* What = "starting";
    std::source_location Where = std::source_location::current();
    bool DeadlinePassed = false;

    void At(const char* what, std::source_location where = std::source_location::current()) {
        What = what;
        Where = where;
    }
};

// The full text of a failure for the console: kind, message and where it
// arose, one element per line.
std::vector<std::string> DescribeFailure(const std::exception_ptr& failure, const QueryStep& step);

// The peer ended the connection: an orderly close or a reset.
bool IsClosedByPeer(const std::exception_ptr& failure);

void CloseQuietly(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace quorvel

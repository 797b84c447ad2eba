#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <source_location>
#include <string>
#include <tuple>
#include <vector>

#include "core/Deadline.h"

namespace quorvel {

// A socket step that failed: the error, what was being done, and where.
class SocketStepError : public boost::system::system_error {
public:
    SocketStepError(boost::system::error_code code, std::string step, std::source_location where);
    const std::string& Step() const { return step_; }
    const std::source_location& Where() const { return where_; }

private:
    std::string step_;
    std::source_location where_;
};

// The full text of a failure for the console: kind, message and where it
// arose, one element per line.
std::vector<std::string> DescribeFailure(const std::exception_ptr& failure);

void CloseQuietly(boost::asio::ip::tcp::socket& socket) noexcept;

// For the result of Bounded (core/Deadline.h). Throws SocketStepError:
// timed_out when the deadline came first, else the operation's own error. Closing the socket ends the wait with an error.
template <typename Result>
void ThrowIfBoundedFailed(const Result& result, const char* step, std::source_location where) {
    const auto& order = std::get<0>(result);
    const boost::system::error_code& operationError = std::get<1>(result);
    const boost::system::error_code& deadlineError = std::get<std::tuple_size_v<Result> - 1>(result);
    if (!operationError) return;
    if (order[0] == 1 && !deadlineError) {
        throw SocketStepError(boost::asio::error::timed_out, std::string(step) + " (deadline passed)", where);
    }
    throw SocketStepError(operationError, step, where);
}

}  // namespace quorvel

/*
 * Helpers for failed or finished gateway connections: one turns a caught exception and the step it
 * interrupted into log lines, one tells whether the peer ended the connection, and one closes a
 * socket without reporting errors.
 */
#include "gateway/GatewayIo.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <typeinfo>

#include "core/ProtocolError.h"

namespace quorvel {

namespace {

// The category is included because the same number can mean different things in different
// categories; value 104 in category system gives "system:104".
std::string CodeText(const boost::system::error_code& code) {
    return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

}  // namespace

std::vector<std::string> DescribeFailure(const std::exception_ptr& failure, const QueryStep& step) {
    if (!failure) return {"(no error recorded)"};
    const std::string where = "   at " + std::string(step.Where.file_name()) + ":" + std::to_string(step.Where.line());
    // Rethrowing lets the handlers sort the failure by type, the specific ones ahead of
    // std::exception, which would otherwise take system errors too. A refusal is its message
    // alone, without step or source position.
    try {
        std::rethrow_exception(failure);
    } catch (const QueryRefusal& e) {
        return {e.what()};
    } catch (const boost::system::system_error& e) {
        return {"boost::system::system_error (" + CodeText(e.code()) + "): " + e.code().message(),
                "   while " + std::string(step.What) + (step.DeadlinePassed ? " (deadline passed)" : ""), where};
    } catch (const std::exception& e) {
        return {DemangledTypeName(typeid(e)) + ": " + e.what(), "   while " + std::string(step.What), where};
    } catch (...) {
        return {"unknown exception", "   while " + std::string(step.What), where};
    }
}

// Expects a recorded failure, as it has no check for null. Timeouts and cancelled operations are
// not the peer's doing and give false.
bool IsClosedByPeer(const std::exception_ptr& failure) {
    namespace error = boost::asio::error;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == error::eof || e.code() == error::connection_reset || e.code() == error::broken_pipe;
    } catch (...) {
        return false;
    }
}

void CloseQuietly(boost::asio::ip::tcp::socket& socket) noexcept {
    boost::system::error_code ignored;
    // The overload with an error code does not throw; an exception leaving this noexcept function
    // would end the process.
    socket.close(ignored);
}

}  // namespace quorvel

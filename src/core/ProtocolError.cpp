#include "core/ProtocolError.h"

#include <boost/system/system_error.hpp>
#include <system_error>

#include "core/Console.h"

namespace quorvel {

bool IsExpectedConnectionError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const ProtocolError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string DescribeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code().message();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void ReportUnexpectedError(std::string_view context, const std::exception_ptr& error) {
    Console::WriteErrorLine("[System] Unexpected error in " + std::string(context) + ": " + DescribeError(error));
}

}  // namespace quorvel

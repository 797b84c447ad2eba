/*
 * Classifies and describes errors held in an exception_ptr by rethrowing them and letting the
 * catch clauses choose. EndConnection in the header asks the first question and, for an unexpected
 * error, has the report written with the description made here.
 */
#include "core/ProtocolError.h"

#include <cxxabi.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/Console.h"

namespace quorvel {

// The pointer must not be null, since rethrowing a null one is undefined; EndConnection checks
// that first. Boost's system_error does not derive from the standard one, so each needs its own
// clause.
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

std::string DemangledTypeName(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void ReportUnexpectedError(std::string_view context, const std::exception_ptr& error) {
    Console::WriteErrorLine("[System] Unexpected error in " + std::string(context) + ": " + DescribeError(error));
}

}  // namespace quorvel

#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace quorvel {

// A peer broke the protocol (a malformed frame, a wrong packet). Like a
// socket failure it ends the connection quietly: it says nothing about our code.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `error` is one a connection may end with in normal operation: a
// socket or system failure (peer gone, time-out, shutdown's cancellation) or
// a ProtocolError. Anything else (a logic_error, bad_alloc, ...) is a fault of
// ours and must be reported.
bool IsExpectedConnectionError(const std::exception_ptr& error);

// The message of an error: the code's message for system errors, what() otherwise.
std::string DescribeError(const std::exception_ptr& error);

// The name of a type as written in C++ ("std::runtime_error"); the
// compiler's own name when it cannot be demangled.
std::string DemangledTypeName(const std::type_info& type);

// Writes one standard error line for an unexpected error at a connection's
// boundary: "[System] Unexpected error in <context>: <description>".
void ReportUnexpectedError(std::string_view context, const std::exception_ptr& error);

// At a connection's boundary: expected errors end it silently, others are reported.
inline void EndConnection(std::string_view context, const std::exception_ptr& error) {
    if (error && !IsExpectedConnectionError(error)) ReportUnexpectedError(context, error);
}

}  // namespace quorvel

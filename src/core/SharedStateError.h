#pragma once

#include <string>
#include <system_error>

namespace quorvel {

// The store the appliances of a cluster share cannot be reached: nothing was
// changed, and trying again later may work. Thrown as std::system_error with
// this code (or as a KeyStoreIoError made from one), so that the web host
// can answer 503 whichever store it came from.
std::error_code SharedStateUnavailable();
bool IsSharedStateUnavailable(const std::error_code& code);

}  // namespace quorvel

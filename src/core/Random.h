#pragma once

#include <cstddef>
#include <string>

namespace quorvel::Random {

// Bytes from OpenSSL's cryptographically secure source; throws when it fails.
std::string Bytes(size_t count);
// `byteCount` random bytes as upper-case hexadecimal digits.
std::string HexUpper(size_t byteCount);
// A random (version 4) UUID, lower-case, hyphenated 8-4-4-4-12.
std::string UuidV4();

}  // namespace quorvel::Random

#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// A stored password hash that is not a well-formed bcrypt string.
class MalformedPasswordHash : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// bcrypt, version 2a, in the standard 60-character form
// "$2a$12$" + 22 salt characters + 31 hash characters.
namespace PasswordHasher {

inline constexpr int WorkFactor = 12;

// A new hash with a fresh 16-byte salt from the secure random source.
// Passwords holding a NUL character are refused (std::invalid_argument):
// bcrypt would silently cut them there.
std::string Hash(std::string_view password);
std::string Hash(std::string_view password, int workFactor);

// Recomputes the hash with the stored salt and cost and compares in constant
// time. Throws MalformedPasswordHash when `storedHash` is not bcrypt.
bool Verify(std::string_view password, std::string_view storedHash);

// "$2a$", "$2b$" or "$2y$", two cost digits (04 to 31), "$", 53 characters of
// bcrypt's base-64 alphabet.
bool IsWellFormed(std::string_view hash);

}  // namespace PasswordHasher

}  // namespace quorvel

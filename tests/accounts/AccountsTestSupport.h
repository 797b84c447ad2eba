#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/SqliteDatabase.h"
#include "support/TempDirectory.h"

namespace quorvel::testing {

// bcrypt's lowest cost, for tests about anything but the production cost.
inline constexpr int FastWorkFactor = 4;

// Runs raw SQL against a database file, as an operator's tool would.
inline void RawExecute(const std::string& path, const std::string& sql) {
    SqliteConnection connection(path);
    connection.Execute(sql);
}

inline std::string RawScalarText(const std::string& path, const std::string& sql) {
    SqliteConnection connection(path);
    SqliteStatement statement(connection, sql);
    if (!statement.Step()) throw std::runtime_error("no row for: " + sql);
    return statement.IsNull(0) ? std::string("<NULL>") : statement.Text(0);
}

// "$2a$12$" and 53 characters of bcrypt's base-64 alphabet.
inline bool IsBcrypt2a12(std::string_view hash) {
    if (hash.size() != 60 || hash.substr(0, 7) != "$2a$12$") return false;
    for (char c : hash.substr(7)) {
        bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Three groups of four upper-case hexadecimal digits joined by "-".
inline bool IsGeneratedTokenForm(std::string_view token) {
    if (token.size() != 14) return false;
    for (size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        bool ok = (i == 4 || i == 9) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace quorvel::testing

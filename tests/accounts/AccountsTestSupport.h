#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/SqliteDatabase.h"

namespace quorvel::testing {

// A fresh directory per test, removed afterwards.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-accounts-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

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

}  // namespace quorvel::testing

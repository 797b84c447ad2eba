#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// A failure reported by SQLite; what() is the database's own message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The (extended) SQLite result code, e.g. SQLITE_BUSY or SQLITE_CONSTRAINT_UNIQUE.
    int Code() const { return code_; }

private:
    int code_;
};

// One open database connection, closed when the object goes away. A
// statement that finds the database locked by another connection is retried
// every LockRetryInterval until `lockWait` has passed, then fails with the
// database's error. The first QuickRetries come after a millisecond each:
// SQLite also holds locks of its own for microseconds (a reader that meets a
// half-written log index takes the write lock to read it again), and a
// sign-in must not sleep 150 ms for one of those.
class SqliteConnection {
public:
    static constexpr std::chrono::milliseconds DefaultLockWait{30'000};
    static constexpr std::chrono::milliseconds LockRetryInterval{150};
    static constexpr int QuickRetries = 10;
    static constexpr std::chrono::milliseconds QuickRetryInterval{1};

    // Opens read-write and creates the file when it does not exist.
    explicit SqliteConnection(const std::string& path, std::chrono::milliseconds lockWait = DefaultLockWait);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one statement that takes no parameters, discarding any rows.
    void Execute(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int64_t Changes() const;

    sqlite3* Handle() const { return db_; }
    [[noreturn]] void ThrowLastError() const;

    // How often the lock wait has retried since the connection was opened.
    int64_t LockRetries() const { return busy_.Retries; }

private:
    struct BusyState {
        std::chrono::milliseconds Limit;
        std::chrono::steady_clock::time_point Start;
        int64_t Retries = 0;
    };
    static int OnBusy(void* state, int count);

    sqlite3* db_ = nullptr;
    BusyState busy_;
};

// A prepared statement whose values are bound by parameter name ("$id").
class SqliteStatement {
public:
    SqliteStatement(SqliteConnection& connection, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Throws std::invalid_argument when the statement has no such parameter.
    SqliteStatement& Bind(std::string_view name, std::string_view text);
    SqliteStatement& Bind(std::string_view name, int64_t value);

    // Advances to the next row: true when there is one, false when done.
    bool Step();
    // Steps to the end; for statements that return no rows.
    void Run();

    bool IsNull(int column) const;
    int64_t Int64(int column) const;
    std::string Text(int column) const;
    std::optional<std::string> OptionalText(int column) const;

private:
    int IndexOf(std::string_view name) const;

    SqliteConnection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE on construction, so the write lock is held from the first
// read on; rolled back on destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& connection);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void Commit();

private:
    SqliteConnection& connection_;
    bool open_ = true;
};

}  // namespace quorvel

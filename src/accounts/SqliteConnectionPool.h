#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/SqliteDatabase.h"

namespace quorvel {

// Open connections to one database, lent to one user at a time and kept open
// between uses: opening costs a file open and a read of the schema, and in
// WAL mode the last connection to close checkpoints and removes the log,
// which the next one to open must wait for. The pool grows to the number of
// users at once and closes every connection when it goes away.
class SqliteConnectionPool {
public:
    using Opener = std::function<std::unique_ptr<SqliteConnection>()>;

    // A lent connection; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(SqliteConnectionPool& pool, std::unique_ptr<SqliteConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        SqliteConnection& operator*() const { return *connection_; }
        SqliteConnection* operator->() const { return connection_.get(); }

    private:
        SqliteConnectionPool* pool_;
        std::unique_ptr<SqliteConnection> connection_;
    };

    explicit SqliteConnectionPool(Opener open) : open_(std::move(open)) {}
    SqliteConnectionPool(const SqliteConnectionPool&) = delete;
    SqliteConnectionPool& operator=(const SqliteConnectionPool&) = delete;

    // An idle connection, or a new one (whose open may throw SqliteError).
    Lease Acquire();
    std::size_t IdleCount() const;

private:
    void Return(std::unique_ptr<SqliteConnection> connection);

    Opener open_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SqliteConnection>> idle_;
};

}  // namespace quorvel

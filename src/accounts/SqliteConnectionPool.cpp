#include "accounts/SqliteConnectionPool.h"

#include <sqlite3.h>

namespace quorvel {

SqliteConnectionPool::Lease::~Lease() {
    if (connection_) pool_->Return(std::move(connection_));
}

SqliteConnectionPool::Lease SqliteConnectionPool::Acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, open_());
}

std::size_t SqliteConnectionPool::IdleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void SqliteConnectionPool::Return(std::unique_ptr<SqliteConnection> connection) {
    // A transaction left open would hold its lock for whoever borrows the
    // connection next; such a connection is closed instead (rolling back).
    if (sqlite3_get_autocommit(connection->Handle()) == 0) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

}  // namespace quorvel

#pragma once

#include <chrono>
#include <string>

#include "accounts/AuditTrail.h"
#include "accounts/SqliteConnectionPool.h"
#include "accounts/SqliteDatabase.h"

namespace quorvel {

// The audit trail as a table of the account database, beside the Users
// table; each operation borrows a connection of its own pool.
class SqliteAuditTrail final : public AuditTrail {
public:
    explicit SqliteAuditTrail(std::string databasePath,
                              std::chrono::milliseconds lockWait = SqliteConnection::DefaultLockWait);

    // Creates the table in a file that lacks it; any failure of the database reaches the caller.
    void Initialize() const;

    int64_t Append(const AuditEntry& entry) const override;
    AuditPage Read(const AuditQuery& query) const override;
    int64_t RemoveOlderThan(UtcTime cutoff) const override;

private:
    std::string databasePath_;
    mutable SqliteConnectionPool connections_;
};

}  // namespace quorvel

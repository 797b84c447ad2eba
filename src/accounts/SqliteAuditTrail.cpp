/*
 * Stores audit entries as rows of a SQLite table and reads them back newest first, a page at a
 * time. Each method borrows a connection from the pool for its whole run, so what it asks of the
 * connection afterwards, such as the last row id, concerns its own statement. Initialize has to
 * run before the others on a new file, as they expect the table. Times pass through the store's
 * text form both ways.
 */
#include "accounts/SqliteAuditTrail.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace quorvel {

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a removed row, so ids go on rising even after
// pruning has emptied the table.
constexpr std::string_view CreateTableSql =
    "CREATE TABLE IF NOT EXISTS AuditLog\r\n"
    "(\r\n"
    "    Id INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "    TimeUtc TEXT NOT NULL,\r\n"
    "    Actor TEXT NOT NULL,\r\n"
    "    Address TEXT NOT NULL,\r\n"
    "    Kind TEXT NOT NULL,\r\n"
    "    Detail TEXT NOT NULL\r\n"
    ");";

// The store's time form sorts as text in time order, so pruning walks this index.
constexpr std::string_view CreateTimeIndexSql =
    "CREATE INDEX IF NOT EXISTS AuditLogByTime ON AuditLog (TimeUtc);";

constexpr std::string_view InsertSql =
    "INSERT INTO AuditLog (TimeUtc, Actor, Address, Kind, Detail)\r\n"
    "VALUES ($timeUtc, $actor, $address, $kind, $detail);";

// An unbound filter parameter is NULL and matches every row.
constexpr std::string_view FilterSql =
    "WHERE ($actor IS NULL OR Actor = $actor)\r\n"
    "  AND ($kind IS NULL OR Kind = $kind)";

// An entry exactly as old as the cutoff stays.
constexpr std::string_view DeleteOlderSql = "DELETE FROM AuditLog WHERE TimeUtc < $cutoff;";

std::string SelectPageSql() {
    return "SELECT Id, TimeUtc, Actor, Address, Kind, Detail\r\nFROM AuditLog\r\n" + std::string(FilterSql) +
           "\r\nORDER BY Id DESC\r\nLIMIT $limit OFFSET $offset;";
}

std::string CountSql() { return "SELECT COUNT(*)\r\nFROM AuditLog\r\n" + std::string(FilterSql) + ";"; }

// The count and the page statement share FilterSql and must be bound alike, or the total would not
// fit the pages.
void BindFilter(SqliteStatement& statement, const AuditQuery& query) {
    if (query.Actor) statement.Bind("$actor", *query.Actor);
    if (query.Kind) statement.Bind("$kind", *query.Kind);
}

// The column numbers follow the SELECT list of SelectPageSql; change the two together.
AuditEntry ReadEntry(const SqliteStatement& row) {
    auto time = ParseStoreTime(row.Text(1));
    if (!time) throw std::runtime_error("Malformed TimeUtc value in AuditLog: '" + row.Text(1) + "'");
    return AuditEntry{.Id = row.Int64(0),
                      .TimeUtc = *time,
                      .Actor = row.Text(2),
                      .Address = row.Text(3),
                      .Kind = row.Text(4),
                      .Detail = row.Text(5)};
}

}  // namespace

// The path is made absolute once, so a connection opened later reaches the same file even if the
// working directory has changed.
SqliteAuditTrail::SqliteAuditTrail(std::string databasePath, std::chrono::milliseconds lockWait)
    : databasePath_(std::filesystem::absolute(std::filesystem::path(databasePath)).lexically_normal().string()),
      connections_([this, lockWait] { return std::make_unique<SqliteConnection>(databasePath_, lockWait); }) {}

void SqliteAuditTrail::Initialize() const {
    auto connection = connections_.Acquire();
    connection->Execute(CreateTableSql);
    connection->Execute(CreateTimeIndexSql);
}

int64_t SqliteAuditTrail::Append(const AuditEntry& entry) const {
    auto connection = connections_.Acquire();
    SqliteStatement insert(*connection, InsertSql);
    insert.Bind("$timeUtc", FormatStoreTime(entry.TimeUtc))
        .Bind("$actor", entry.Actor)
        .Bind("$address", entry.Address)
        .Bind("$kind", entry.Kind)
        .Bind("$detail", entry.Detail);
    insert.Run();
    // SQLite keeps this id per connection, and the lease is still held, so no other thread's
    // insert can come between.
    return sqlite3_last_insert_rowid(connection->Handle());
}

AuditPage SqliteAuditTrail::Read(const AuditQuery& query) const {
    AuditPage page;
    auto connection = connections_.Acquire();
    // One read transaction, so the total and the page describe the same rows.
    connection->Execute("BEGIN;");
    try {
        {
            SqliteStatement count(*connection, CountSql());
            BindFilter(count, query);
            if (count.Step()) page.Total = count.Int64(0);
        }
        SqliteStatement select(*connection, SelectPageSql());
        BindFilter(select, query);
        // SQLite takes a negative LIMIT as no limit: a page size of -1 becomes 0 here and gives no
        // entries instead of the whole table.
        select.Bind("$limit", std::max<int64_t>(query.PageSize, 0)).Bind("$offset", std::max<int64_t>(query.Offset, 0));
        while (select.Step()) page.Entries.push_back(ReadEntry(select));
    } catch (...) {
        // The statements are finalised by now; the rollback brings the connection back to
        // autocommit, without which the pool would close it.
        connection->Execute("ROLLBACK;");
        throw;
    }
    connection->Execute("COMMIT;");
    return page;
}

int64_t SqliteAuditTrail::RemoveOlderThan(UtcTime cutoff) const {
    auto connection = connections_.Acquire();
    SqliteStatement remove(*connection, DeleteOlderSql);
    remove.Bind("$cutoff", FormatStoreTime(cutoff));
    remove.Run();
    return connection->Changes();
}

}  // namespace quorvel

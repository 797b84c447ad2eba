/*
 * Keeps operator accounts in one SQLite table, over connections leased from a pool. Each changing
 * method takes a connection first and the change lock second, runs its statements, then calls
 * NoteChange; reads take only a connection. Creating, disabling and demoting also open a
 * transaction, because what they check must still hold when they write. Whether accounts exist is
 * remembered in the atomic usersSeenAt_, shared by the methods that count, list or add accounts.
 * Initialize must have run on the file before the other methods, as it creates the table and the
 * columns they name.
 */
#include "accounts/AuthStore.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "accounts/AccountInputRules.h"
#include "accounts/PasswordHasher.h"
#include "core/Text.h"

namespace quorvel {

namespace {

constexpr std::string_view ConnectionStringPrefix = "Data Source=";

// SecurityStamp is absent here, so Initialize adds it on a new file too. Enabled is present, so
// its ALTER runs only for a table that lacks the column. AUTOINCREMENT keeps the id of a deleted
// account from being given out again.
constexpr std::string_view CreateTableSql =
    "CREATE TABLE IF NOT EXISTS Users\r\n"
    "(\r\n"
    "    Id INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "    Username TEXT NOT NULL UNIQUE,\r\n"
    "    PasswordHash TEXT NOT NULL,\r\n"
    "    Role TEXT NOT NULL,\r\n"
    "    Enabled INTEGER NOT NULL DEFAULT 1,\r\n"
    "    CreatedUtc TEXT NOT NULL,\r\n"
    "    LastLoginUtc TEXT NULL\r\n"
    ");";

constexpr std::string_view AddEnabledColumnSql =
    "ALTER TABLE Users\r\n"
    "ADD COLUMN Enabled INTEGER NOT NULL DEFAULT 1;";

// Every account's security stamp changes with its role, its enabled flag and
// its password, which ends the sessions signed in before. Rows from before the
// column, or written by hand, get theirs at the next start.
constexpr std::string_view AddSecurityStampColumnSql =
    "ALTER TABLE Users\r\n"
    "ADD COLUMN SecurityStamp TEXT NOT NULL DEFAULT '';";

// randomblob runs once for each row, so accounts get different stamps of 32 hex digits. Rows that
// already have one are left alone, so a restart does not change their stamps.
constexpr std::string_view FillSecurityStampsSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = upper(hex(randomblob(16)))\r\n"
    "WHERE SecurityStamp = '';";

constexpr std::string_view CountUsersSql = "SELECT COUNT(*) FROM Users";

constexpr std::string_view InsertUserSql =
    "INSERT INTO Users\r\n"
    "(\r\n"
    "    Username,\r\n"
    "    PasswordHash,\r\n"
    "    Role,\r\n"
    "    CreatedUtc,\r\n"
    "    SecurityStamp\r\n"
    ")\r\n"
    "VALUES\r\n"
    "(\r\n"
    "    $username,\r\n"
    "    $passwordHash,\r\n"
    "    $role,\r\n"
    "    $createdUtc,\r\n"
    "    $securityStamp\r\n"
    ");";

constexpr std::string_view ImportUserSql =
    "INSERT INTO Users\r\n"
    "(Id, Username, PasswordHash, Role, Enabled, CreatedUtc, LastLoginUtc, SecurityStamp)\r\n"
    "VALUES\r\n"
    "($id, $username, $passwordHash, $role, $enabled, $createdUtc, $lastLoginUtc, $securityStamp);";

constexpr std::string_view SelectUserByNameSql =
    "SELECT\r\n"
    "    Id,\r\n"
    "    Username,\r\n"
    "    PasswordHash,\r\n"
    "    Role,\r\n"
    "    Enabled,\r\n"
    "    CreatedUtc,\r\n"
    "    LastLoginUtc,\r\n"
    "    SecurityStamp\r\n"
    "FROM Users\r\n"
    "WHERE Username = $username;";

constexpr std::string_view SelectUsersSql =
    "SELECT\r\n"
    "    Id,\r\n"
    "    Username,\r\n"
    "    PasswordHash,\r\n"
    "    Role,\r\n"
    "    Enabled,\r\n"
    "    CreatedUtc,\r\n"
    "    LastLoginUtc,\r\n"
    "    SecurityStamp\r\n"
    "FROM Users\r\n"
    "ORDER BY Username;";

// Id order makes FindLookAlike name the match with the lowest id when several stored names fold
// alike.
constexpr std::string_view SelectUsernamesSql = "SELECT Username FROM Users ORDER BY Id;";

constexpr std::string_view UpdateLastLoginSql =
    "UPDATE Users\r\n"
    "SET LastLoginUtc = $timestamp\r\n"
    "WHERE Id = $id;";

// A change that leaves the value as it was keeps the stamp, and with it the
// account's sessions.
constexpr std::string_view DisableUserSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = CASE WHEN Enabled = 0 THEN SecurityStamp ELSE $securityStamp END,\r\n"
    "    Enabled = 0\r\n"
    "WHERE Id = $id;";

// SQLite evaluates the right-hand sides before it assigns, so the CASE tests Enabled as it was
// before the update: 0 brings in the new stamp, 1 keeps the old one.
constexpr std::string_view EnableUserSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = CASE WHEN Enabled = 1 THEN SecurityStamp ELSE $securityStamp END,\r\n"
    "    Enabled = 1\r\n"
    "WHERE Id = $id;";

constexpr std::string_view PromoteSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = CASE WHEN Role = 'SuperAdmin' THEN SecurityStamp ELSE $securityStamp END,\r\n"
    "    Role = 'SuperAdmin'\r\n"
    "WHERE Id = $id;";

constexpr std::string_view DemoteSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = CASE WHEN Role = 'Admin' THEN SecurityStamp ELSE $securityStamp END,\r\n"
    "    Role = 'Admin'\r\n"
    "WHERE Id = $id;";

// Unlike the role and enabled updates this has no CASE: setting the same password again still
// replaces the stamp.
constexpr std::string_view ResetPasswordSql =
    "UPDATE Users\r\n"
    "SET PasswordHash = $passwordHash,\r\n"
    "    SecurityStamp = $securityStamp\r\n"
    "WHERE Id = $id;";

constexpr std::string_view RenewSecurityStampSql =
    "UPDATE Users\r\n"
    "SET SecurityStamp = $securityStamp\r\n"
    "WHERE Id = $id;";

constexpr std::string_view EnabledSuperAdminCountSql =
    "SELECT COUNT(*)\r\n"
    "FROM Users\r\n"
    "WHERE Role = 'SuperAdmin'\r\n"
    "  AND Enabled = 1;";

constexpr std::string_view RoleAndEnabledSql =
    "SELECT\r\n"
    "    Role,\r\n"
    "    Enabled\r\n"
    "FROM Users\r\n"
    "WHERE Id = $id;";

// One malformed time throws, so GetUsers then returns no list at all rather than one with a gap.
UtcTime ReadTime(std::string_view text, const char* column) {
    auto time = ParseStoreTime(text);
    if (!time) throw std::runtime_error(std::string("Malformed ") + column + " value in Users: '" + std::string(text) + "'");
    return *time;
}

bool HasColumn(SqliteConnection& connection, std::string_view table, std::string_view column) {
    SqliteStatement columns(connection, "SELECT name FROM pragma_table_info($table);");
    columns.Bind("$table", table);
    while (columns.Step()) {
        if (Text::EqualsIgnoreCase(columns.Text(0), column)) return true;
    }
    return false;
}

// Columns by position, in the order of the SELECT statements above.
AuthUser ReadUser(const SqliteStatement& row) {
    AuthUser user;
    user.Id = row.Int64(0);
    user.Username = row.Text(1);
    user.PasswordHash = row.Text(2);
    user.Role = row.Text(3);
    // A value other than 1 reads as disabled, the same test the SuperAdmin count makes in SQL.
    user.Enabled = row.Int64(4) == 1;
    user.CreatedUtc = ReadTime(row.Text(5), "CreatedUtc");
    if (auto last = row.OptionalText(6)) user.LastLoginUtc = ReadTime(*last, "LastLoginUtc");
    user.SecurityStamp = row.Text(7);
    return user;
}

}  // namespace

// The connection factory captures this and reads the path and the lock wait when it is called, so
// the store must stay at one address for as long as the pool may open connections.
AuthStore::AuthStore(std::string databasePath, std::chrono::milliseconds lockWait, int passwordWorkFactor)
    : databasePath_(std::move(databasePath)),
      lockWait_(lockWait),
      passwordWorkFactor_(passwordWorkFactor),
      connections_([this] {
          std::string connectionString = ConnectionString();
          return std::make_unique<SqliteConnection>(connectionString.substr(ConnectionStringPrefix.size()), lockWait_);
      }) {}

// A relative path is resolved against the working directory at the time of the call; in /srv,
// "data/../users.db" becomes "/srv/users.db".
std::string AuthStore::ConnectionString() const {
    auto full = std::filesystem::absolute(std::filesystem::path(databasePath_)).lexically_normal();
    return std::string(ConnectionStringPrefix) + full.string();
}

SqliteConnectionPool::Lease AuthStore::Open() const { return connections_.Acquire(); }

// Zero in usersSeenAt_ means not seen, so the stored tick count is raised to at least 1. Relaxed
// order is enough: the value stands alone and no other data is published through it.
void AuthStore::NoteUsersExist() const {
    usersSeenAt_.store(std::max<std::chrono::steady_clock::rep>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
                       std::memory_order_relaxed);
}

void AuthStore::Initialize() const {
    auto connection = Open();
    auto lock = LockForChange();
    // Readers never wait for a writer's commit (every login writes its time),
    // and the log goes back into the file when the store closes its connections.
    // The mode stays in the file once set. Switching needs the database to
    // itself; when another process (a command line beside the server) has it
    // open, the switch is left to a later start rather than failing this one.
    try {
        // SQLite cannot enter WAL mode inside a transaction, so this comes before the one below.
        connection->Execute("PRAGMA journal_mode=WAL;");
    } catch (const SqliteError&) {
    }
    // Two processes starting on a new file at once (two command lines) would
    // both find a column missing and both add it: the check and the change
    // are one transaction under the write lock.
    SqliteTransaction transaction(*connection);
    connection->Execute(CreateTableSql);
    if (!HasColumn(*connection, "Users", "Enabled")) connection->Execute(AddEnabledColumnSql);
    if (!HasColumn(*connection, "Users", "SecurityStamp")) connection->Execute(AddSecurityStampColumnSql);
    connection->Execute(FillSecurityStampsSql);
    transaction.Commit();
    NoteChange();
}

// Answers from memory alone. Once UserPresenceRecheck has passed since the last sighting it
// answers false, which means not known rather than no accounts, and HasUsers counts again.
bool AuthStore::UsersKnownToExist() const {
    const auto seenAt = usersSeenAt_.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return seenAt != 0 && now - std::chrono::steady_clock::duration(seenAt) < UserPresenceRecheck;
}

bool AuthStore::HasUsers() const {
    // Status polls and the root redirect ask on every request; the answer can
    // only turn false again by every account being deleted.
    if (UsersKnownToExist()) return true;
    bool any;
    {
        auto connection = Open();
        SqliteStatement count(*connection, CountUsersSql);
        any = count.Step() && count.Int64(0) > 0;
    }
    if (any) {
        NoteUsersExist();
    } else {
        // Only a positive answer is remembered; while the table is empty each call counts, so a
        // first account added by another process is noticed too.
        usersSeenAt_.store(0, std::memory_order_relaxed);
    }
    return any;
}

AccountStore::NewUser AuthStore::CreateUser(std::string_view username, std::string_view password,
                                         std::string_view role) const {
    // Hashed before the connection and the lock are taken: bcrypt is slow by design, and other
    // changes need not wait for it.
    std::string hash = PasswordHasher::Hash(password, passwordWorkFactor_);
    auto connection = Open();
    auto lock = LockForChange();
    // The write lock is taken before the look-alike check, so no other
    // process's insert can fall between the two either.
    SqliteTransaction transaction(*connection);
    if (auto lookAlike = FindLookAlike(*connection, username)) {
        return NewUser{.Created = false, .SimilarTo = *lookAlike};
    }
    {
        SqliteStatement insert(*connection, InsertUserSql);
        insert.Bind("$username", username)
            .Bind("$passwordHash", hash)
            .Bind("$role", role)
            .Bind("$createdUtc", FormatStoreTime(UtcClock::Now()))
            .Bind("$securityStamp", NewSecurityStamp());
        insert.Run();
    }
    transaction.Commit();
    NoteChange();
    NoteUsersExist();
    return NewUser{.Created = true};
}

// Folds the stored names one by one until one matches, so the cost grows with the number of
// accounts. The identical name is skipped and left to the UNIQUE constraint at the insert. With
// only "Admin" stored, "admin" gives "Admin" back, while "Admin" itself finds nothing here and the
// insert fails.
std::optional<std::string> AuthStore::FindLookAlike(SqliteConnection& connection, std::string_view username) {
    const std::string identity = AccountInputRules::Identity(username);
    SqliteStatement names(connection, SelectUsernamesSql);
    while (names.Step()) {
        std::string existing = names.Text(0);
        if (existing != username && AccountInputRules::Identity(existing) == identity) return existing;
    }
    return std::nullopt;
}

std::optional<AuthUser> AuthStore::GetUser(std::string_view username) const {
    auto connection = Open();
    SqliteStatement select(*connection, SelectUserByNameSql);
    select.Bind("$username", username);
    if (!select.Step()) return std::nullopt;
    return ReadUser(select);
}

// Leaves the stamp alone, so signing in does not end the account's other sessions. An id that
// matches no row changes nothing and is not reported.
void AuthStore::UpdateLastLogin(int64_t id) const {
    auto connection = Open();
    auto lock = LockForChange();
    SqliteStatement update(*connection, UpdateLastLoginSql);
    update.Bind("$timestamp", FormatStoreTime(UtcClock::Now())).Bind("$id", id);
    update.Run();
    NoteChange();
}

std::vector<AuthUser> AuthStore::GetUsers() const {
    std::vector<AuthUser> users;
    {
        auto connection = Open();
        SqliteStatement select(*connection, SelectUsersSql);
        while (select.Step()) users.push_back(ReadUser(select));
    }
    if (users.empty()) usersSeenAt_.store(0, std::memory_order_relaxed);
    return users;
}

// For updates that cannot lower the number of enabled SuperAdmins; the others go through
// RunGuardedUpdateById. The SQL must name both $id and $securityStamp.
bool AuthStore::RunUpdateById(std::string_view sql, int64_t id) const {
    auto connection = Open();
    auto lock = LockForChange();
    SqliteStatement update(*connection, sql);
    update.Bind("$id", id).Bind("$securityStamp", NewSecurityStamp());
    update.Run();
    NoteChange();
    // SQLite counts a matched row even when its values stay the same, so enabling an enabled
    // account answers true. Read while the lease is held, since the count belongs to the
    // connection.
    return connection->Changes() > 0;
}

bool AuthStore::RunGuardedUpdateById(std::string_view sql, int64_t id) const {
    auto connection = Open();
    auto lock = LockForChange();
    // The write lock is taken before the check, so no other change can fall
    // between the check and the update, from another process either.
    SqliteTransaction transaction(*connection);
    // An unknown id is not the last SuperAdmin, so it passes here; the update then matches no row
    // and changed is false.
    if (IsLastEnabledSuperAdmin(*connection, id)) return false;
    bool changed;
    {
        SqliteStatement update(*connection, sql);
        update.Bind("$id", id).Bind("$securityStamp", NewSecurityStamp());
        update.Run();
        changed = connection->Changes() > 0;
    }
    transaction.Commit();
    NoteChange();
    return changed;
}

bool AuthStore::DisableUser(int64_t id) const { return RunGuardedUpdateById(DisableUserSql, id); }

bool AuthStore::EnableUser(int64_t id) const { return RunUpdateById(EnableUserSql, id); }

bool AuthStore::PromoteToSuperAdmin(int64_t id) const { return RunUpdateById(PromoteSql, id); }

bool AuthStore::DemoteToAdmin(int64_t id) const { return RunGuardedUpdateById(DemoteSql, id); }

bool AuthStore::ResetPassword(int64_t id, std::string_view newPassword, std::string_view securityStamp) const {
    std::string hash = PasswordHasher::Hash(newPassword, passwordWorkFactor_);
    auto connection = Open();
    auto lock = LockForChange();
    SqliteStatement update(*connection, ResetPasswordSql);
    update.Bind("$passwordHash", hash).Bind("$securityStamp", securityStamp).Bind("$id", id);
    update.Run();
    NoteChange();
    return connection->Changes() > 0;
}

// Writes the account as given, with its id, hash and stamp; nothing is hashed and no look-alike is
// sought. An id or name already present breaks a key constraint and the insert fails.
void AuthStore::Import(const AuthUser& user) const {
    auto connection = Open();
    auto lock = LockForChange();
    SqliteStatement insert(*connection, ImportUserSql);
    insert.Bind("$id", user.Id)
        .Bind("$username", user.Username)
        .Bind("$passwordHash", user.PasswordHash)
        .Bind("$role", user.Role)
        .Bind("$enabled", int64_t{user.Enabled ? 1 : 0})
        .Bind("$createdUtc", FormatStoreTime(user.CreatedUtc))
        .Bind("$securityStamp", user.SecurityStamp);
    // A parameter left unbound is NULL in SQLite, which reads back as no login yet.
    if (user.LastLoginUtc) insert.Bind("$lastLoginUtc", FormatStoreTime(*user.LastLoginUtc));
    insert.Run();
    NoteChange();
    NoteUsersExist();
}

bool AuthStore::RenewSecurityStamp(int64_t id) const { return RunUpdateById(RenewSecurityStampSql, id); }

int32_t AuthStore::GetEnabledSuperAdminCount(SqliteConnection& connection) {
    SqliteStatement count(connection, EnabledSuperAdminCountSql);
    if (!count.Step()) return 0;
    return static_cast<int32_t>(count.Int64(0));
}

// Must run in the transaction that makes the change, or another writer could alter the answer. An
// unknown id, a disabled account or a plain Admin gives false, since changing it takes no enabled
// SuperAdmin away. If account 3 is the only enabled SuperAdmin the count is 1 and the answer true;
// with a second one it is 2 and false.
bool AuthStore::IsLastEnabledSuperAdmin(SqliteConnection& connection, int64_t id) {
    bool enabledSuperAdmin;
    {
        SqliteStatement select(connection, RoleAndEnabledSql);
        select.Bind("$id", id);
        if (!select.Step()) return false;
        enabledSuperAdmin = select.Text(0) == Roles::SuperAdmin && select.Int64(1) == 1;
    }
    if (!enabledSuperAdmin) return false;
    return GetEnabledSuperAdminCount(connection) < 2;
}

}  // namespace quorvel

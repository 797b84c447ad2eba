/*
 * Wraps SQLite's C interface in objects that free their handles and turn result codes into
 * SqliteError. A connection prepares statements, a statement binds by name and steps through its
 * rows, and a transaction brackets several of them. Statements and transactions keep a reference
 * to their connection and must end before it does. Waiting for locks happens inside SQLite's
 * calls, by way of OnBusy.
 */
#include "accounts/SqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quorvel {

namespace {

// SQLite would create the file with the default mode (0644 under the usual
// umask), and its journals take the file's mode. An existing file keeps its own.
void CreatePrivateFileIfMissing(const std::string& path) {
    // O_EXCL makes this fail on an existing file, so when two processes start together one creates
    // it and the other leaves it alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Any other failure is left to SQLite's own open, which says why in its words.
    if (fd >= 0) ::close(fd);
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, std::chrono::milliseconds lockWait)
    : busy_{lockWait, {}, 0} {
    CreatePrivateFileIfMissing(path);
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one at
    // the same time.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when SQLite had no memory for it. Both values are read before the close, and the
    // close is done here because a throwing constructor gets no destructor call.
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(code, message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // SQLite keeps this pointer to busy_, so the object must stay where it is; that is one reason
    // it cannot be copied.
    sqlite3_busy_handler(db_, &SqliteConnection::OnBusy, &busy_);
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

// SQLite calls this while a lock is held elsewhere, with count starting at 0 for each new wait; 1
// means try again, 0 means give up with SQLITE_BUSY. With a limit of 0 the first call already
// gives up.
int SqliteConnection::OnBusy(void* state, int count) {
    auto& busy = *static_cast<BusyState*>(state);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) busy.Start = now;
    auto waited = now - busy.Start;
    if (waited >= busy.Limit) return 0;
    // The cast rounds down, hence the extra millisecond: with 40.6 ms left the sleep is 41 ms, not
    // 150, and the last try falls just past the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(busy.Limit - waited);
    const auto pace = count < QuickRetries ? QuickRetryInterval : LockRetryInterval;
    std::this_thread::sleep_for(std::min(pace, left + std::chrono::milliseconds(1)));
    ++busy.Retries;
    return 1;
}

void SqliteConnection::ThrowLastError() const {
    throw SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void SqliteConnection::Execute(std::string_view sql) {
    SqliteStatement statement(*this, sql);
    statement.Run();
}

int64_t SqliteConnection::Changes() const { return sqlite3_changes64(db_); }

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql) : connection_(connection) {
    int rc = sqlite3_prepare_v2(connection.Handle(), sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) connection.ThrowLastError();
    // Blank text or a mere comment prepares without error but yields no statement.
    if (statement_ == nullptr) throw std::invalid_argument("The SQL text holds no statement.");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

int SqliteStatement::IndexOf(std::string_view name) const {
    std::string key(name);
    int index = sqlite3_bind_parameter_index(statement_, key.c_str());
    // SQLite numbers parameters from 1, so 0 means not found. The name includes its "$".
    if (index == 0) throw std::invalid_argument("The statement has no parameter " + key + ".");
    return index;
}

SqliteStatement& SqliteStatement::Bind(std::string_view name, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the bytes at once, so a temporary string may be bound.
    int rc = sqlite3_bind_text64(statement_, IndexOf(name), text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) connection_.ThrowLastError();
    return *this;
}

SqliteStatement& SqliteStatement::Bind(std::string_view name, int64_t value) {
    int rc = sqlite3_bind_int64(statement_, IndexOf(name), value);
    if (rc != SQLITE_OK) connection_.ThrowLastError();
    return *this;
}

bool SqliteStatement::Step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.ThrowLastError();
}

void SqliteStatement::Run() {
    while (Step()) {
    }
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

int64_t SqliteStatement::Int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SqliteStatement::Text(int column) const {
    // The text is fetched before its length, because fetching may convert the value and change its
    // size. The length keeps embedded NULs; a NULL column reads as empty.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    int length = sqlite3_column_bytes(statement_, column);
    return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::optional<std::string> SqliteStatement::OptionalText(int column) const {
    if (IsNull(column)) return std::nullopt;
    return Text(column);
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection) {
    connection_.Execute("BEGIN IMMEDIATE;");
}

SqliteTransaction::~SqliteTransaction() {
    // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail. The
    // plain C call ignores errors, as a destructor must not throw.
    if (open_ && sqlite3_get_autocommit(connection_.Handle()) == 0) {
        sqlite3_exec(connection_.Handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

void SqliteTransaction::Commit() {
    // If this throws, open_ stays true and the destructor rolls back.
    connection_.Execute("COMMIT;");
    open_ = false;
}

}  // namespace quorvel

/*
 * Tests the SQLite wrapper against real database files, each in its own temporary directory.
 * Statements are prepared on a connection, bound by parameter name and stepped through, and
 * failures surface as SqliteError with SQLite's message and code. The locking tests open two
 * connections to one file: one holds a lock, and the other retries until its wait time is over or
 * the lock is released. The transaction tests rely on scope, since leaving it without Commit has
 * to undo the work.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "AccountsTestSupport.h"
#include "accounts/SqliteDatabase.h"

namespace quorvel {
namespace {

using quorvel::testing::TempDirectory;
using namespace std::chrono_literals;

TEST(SqliteDatabaseTest, ValuesAreBoundByNameAndAnUnknownNameIsRefused) {
    TempDirectory dir;
    SqliteConnection connection(dir.File("t.db"));
    connection.Execute("CREATE TABLE T (Name TEXT, Number INTEGER);");
    {
        // Bound out of order: only the names tie values to places.
        SqliteStatement insert(connection, "INSERT INTO T (Name, Number) VALUES ($name, $number);");
        // The number is -(2^53 + 1), which a double cannot hold, so a detour through floating
        // point would change it. The text would end the statement early if it were pasted into the
        // SQL instead of bound.
        insert.Bind("$number", int64_t{-9007199254740993}).Bind("$name", std::string_view("it's; DROP TABLE T;--"));
        insert.Run();
        EXPECT_EQ(connection.Changes(), 1);
    }
    {
        SqliteStatement select(connection, "SELECT Name, Number FROM T;");
        ASSERT_TRUE(select.Step());
        EXPECT_EQ(select.Text(0), "it's; DROP TABLE T;--");
        EXPECT_EQ(select.Int64(1), -9007199254740993);
        EXPECT_FALSE(select.Step());
    }
    SqliteStatement select(connection, "SELECT Name FROM T WHERE Name = $name;");
    EXPECT_THROW(select.Bind("$missing", std::string_view("x")), std::invalid_argument);
    EXPECT_THROW(select.Bind("name", std::string_view("x")), std::invalid_argument) << "the prefix is part of the name";
}

TEST(SqliteDatabaseTest, ErrorsCarryTheDatabaseMessageAndCode) {
    TempDirectory dir;
    SqliteConnection connection(dir.File("t.db"));
    try {
        connection.Execute("SELECT * FROM Missing;");
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), "no such table: Missing");
        EXPECT_EQ(e.Code(), SQLITE_ERROR);
    }
    connection.Execute("CREATE TABLE U (Name TEXT UNIQUE);");
    connection.Execute("INSERT INTO U VALUES ('a');");
    try {
        connection.Execute("INSERT INTO U VALUES ('a');");
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        // This is an extended code: 2067 = 19 + 8 * 256, where 19 is the plain SQLITE_CONSTRAINT.
        // It shows that Code() carries the detail about which constraint failed.
        EXPECT_EQ(e.Code(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
    }

    // SQLite creates a missing database file but not a missing directory, so opening has to fail.
    EXPECT_THROW(SqliteConnection((dir.Path() / "no-such-dir" / "t.db").string()), SqliteError);
}

TEST(SqliteDatabaseTest, ALockedDatabaseIsRetriedQuicklyThenEvery150MsUntilTheWaitEndsThenFails) {
    TempDirectory dir;
    auto path = dir.File("t.db");
    SqliteConnection holder(path);
    holder.Execute("CREATE TABLE T (X INTEGER);");
    holder.Execute("BEGIN EXCLUSIVE;");

    SqliteConnection waiter(path, 1000ms);
    // Taken after the connection is open, so that only the insert is timed.
    auto start = std::chrono::steady_clock::now();
    try {
        waiter.Execute("INSERT INTO T VALUES (1);");
        FAIL() << "the insert went through a held lock";
    } catch (const SqliteError& e) {
        // The low byte of an extended code is its primary code, so this accepts any variety of
        // SQLITE_BUSY.
        EXPECT_EQ(e.Code() & 0xFF, SQLITE_BUSY);
        EXPECT_STREQ(e.what(), "database is locked");
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1000ms);
    // The quick ones, then about every 150 ms for the rest of the second; slow
    // sleeps only make fewer retries.
    EXPECT_GE(waiter.LockRetries(), SqliteConnection::QuickRetries + 3);
    // 1000 ms at 150 ms each leaves room for six or seven slow retries. The bounds of 3 and 8
    // allow for a loaded machine below and some slack above.
    EXPECT_LE(waiter.LockRetries(), SqliteConnection::QuickRetries + 8);
    holder.Execute("ROLLBACK;");
}

TEST(SqliteDatabaseTest, AStatementWaitsForALockThatIsReleasedInTime) {
    TempDirectory dir;
    auto path = dir.File("t.db");
    SqliteConnection holder(path);
    holder.Execute("CREATE TABLE T (X INTEGER);");
    holder.Execute("BEGIN EXCLUSIVE;");
    holder.Execute("INSERT INTO T VALUES (1);");
    // From here until join the holder connection belongs to this thread, and the main thread
    // leaves it alone.
    std::thread release([&] {
        std::this_thread::sleep_for(700ms);
        holder.Execute("COMMIT;");
    });
    SqliteConnection waiter(path, 5000ms);
    // The macro also catches what the insert may throw, so join is still reached. Destroying a
    // thread that was not joined would end the whole program.
    EXPECT_NO_THROW(waiter.Execute("INSERT INTO T VALUES (2);"));
    release.join();
    // At least one retry proves that the insert really met the lock and did not simply run after
    // the commit.
    EXPECT_GE(waiter.LockRetries(), 1);
    SqliteStatement count(waiter, "SELECT COUNT(*) FROM T;");
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int64(0), 2);
}

TEST(SqliteDatabaseTest, ATransactionNotCommittedIsRolledBack) {
    TempDirectory dir;
    SqliteConnection connection(dir.File("t.db"));
    connection.Execute("CREATE TABLE T (X INTEGER);");
    try {
        // The exception destroys this object while the stack unwinds, and its destructor has to
        // roll back. The second transaction depends on that, because SQLite refuses a BEGIN inside
        // an open transaction.
        SqliteTransaction transaction(connection);
        connection.Execute("INSERT INTO T VALUES (1);");
        throw std::runtime_error("abandon");
    } catch (const std::runtime_error&) {
    }
    {
        SqliteTransaction transaction(connection);
        connection.Execute("INSERT INTO T VALUES (2);");
        transaction.Commit();
    }
    SqliteStatement select(connection, "SELECT group_concat(X) FROM T;");
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(select.Text(0), "2");
    // SQLite reports autocommit as non-zero when no transaction is open.
    EXPECT_NE(sqlite3_get_autocommit(connection.Handle()), 0) << "no transaction may stay open";
}

TEST(SqliteDatabaseTest, BeginImmediateTakesTheWriteLockAtOnce) {
    TempDirectory dir;
    auto path = dir.File("t.db");
    SqliteConnection first(path);
    first.Execute("CREATE TABLE T (X INTEGER);");
    // A plain BEGIN takes no lock until the first statement needs one, which would let the second
    // connection write.
    SqliteTransaction transaction(first);
    // Nothing written yet, but a second writer must already be kept out.
    SqliteConnection second(path, 300ms);
    EXPECT_THROW(second.Execute("INSERT INTO T VALUES (1);"), SqliteError);
    // The braces are needed: with parentheses the macro's statement would declare a new variable
    // called second instead of building a transaction on the connection.
    EXPECT_THROW(SqliteTransaction{second}, SqliteError);
}

}  // namespace
}  // namespace quorvel

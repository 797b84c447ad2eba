/*
 * Exercises the account store that keeps its users in one SQLite file: creation and migration of
 * the file, lookups, sign-ins, changes by id, and the handling of connections. Tests that care
 * about the file before Initialize build their own store in a temporary directory, while the
 * others use a fixture whose store is already initialized. Results are checked along two routes on
 * the same path: through the store's own reads, and through raw SQL, which shows the text as
 * stored or puts in values the store would not write itself. Initialize has to come before the
 * account calls, because it makes the Users table they work on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AuthStore.h"
#include "accounts/PasswordHasher.h"
#include "core/UtcTime.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::RawExecute;
using quorvel::testing::RawScalarText;
using quorvel::testing::FastWorkFactor;
using quorvel::testing::TempDirectory;

// How SQLite keeps the table's statement: without "IF NOT EXISTS" and the
// closing semicolon, every line end and indentation as written.
constexpr const char* StoredSchema =
    "CREATE TABLE Users\r\n"
    "(\r\n"
    "    Id INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
    "    Username TEXT NOT NULL UNIQUE,\r\n"
    "    PasswordHash TEXT NOT NULL,\r\n"
    "    Role TEXT NOT NULL,\r\n"
    "    Enabled INTEGER NOT NULL DEFAULT 1,\r\n"
    "    CreatedUtc TEXT NOT NULL,\r\n"
    "    LastLoginUtc TEXT NULL\r\n"
    ")";

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own
// directory, its own file and no accounts.
class AuthStoreTest : public ::testing::Test {
protected:
    AuthStoreTest() : path_(dir_.File("auth.db")), store_(path_, SqliteConnection::DefaultLockWait, FastWorkFactor) {}
    void SetUp() override { store_.Initialize(); }

    // The result of CreateUser is not looked at; a refused name shows up in the lookup that
    // follows. The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value. After a failure the caller gets -1, which AUTOINCREMENT does not hand out.
    int64_t Create(const std::string& name, std::string_view role = Roles::Admin, const std::string& password = "pw") {
        store_.CreateUser(name, password, role);
        auto user = store_.GetUser(name);
        EXPECT_TRUE(user.has_value()) << name;
        return user ? user->Id : -1;
    }
    // Throws for a missing account, which GoogleTest reports as a failure and which ends the test,
    // so callers can use the fields without a check of their own.
    AuthUser Get(const std::string& name) {
        auto user = store_.GetUser(name);
        if (!user) throw std::runtime_error("no account " + name);
        return *user;
    }
    std::string Schema() { return RawScalarText(path_, "SELECT sql FROM sqlite_master WHERE name = 'Users';"); }

    // The order of these three matters. path_ is made from dir_ and store_ from path_, and
    // destruction runs backwards, so the store closes its file before the directory goes.
    TempDirectory dir_;
    std::string path_;
    AuthStore store_;
};

TEST(AuthStoreFreshFileTest, InitializeCreatesTheFileWithAnEmptyTableOfTheExactStatement) {
    TempDirectory dir;
    auto path = dir.File("auth.db");
    AuthStore store(path);
    // Building the store only records the path; the file appears with Initialize, which the next
    // check confirms.
    EXPECT_FALSE(fs::exists(path)) << "construction touches no file";
    store.Initialize();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(store.HasUsers());
    EXPECT_TRUE(store.GetUsers().empty());
    // The comparison is byte for byte, so a changed indentation or a plain line feed in place of
    // CR LF in the store's statement fails here.
    EXPECT_EQ(RawScalarText(path, "SELECT sql FROM sqlite_master WHERE name = 'Users';"), StoredSchema);
}

TEST(AuthStoreFreshFileTest, ANewFileAndItsJournalAreReadableByTheOwnerOnlyAndAnOldFileKeepsItsMode) {
    TempDirectory dir;
    auto path = dir.File("auth.db");
    ::umask(022);
    // Under a umask of 022 a file that SQLite creates by itself gets mode 0644, so the 0600
    // expected below can only come from the store's own doing.
    AuthStore(path).Initialize();
    // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
    // sticky bits.
    auto mode = [](const std::string& file) { return fs::status(file).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);
    {
        // The connection has to stay open while the modes are read, because SQLite removes the
        // -wal and -shm files when the last connection closes. The insert inside the transaction
        // gives the log something to hold.
        SqliteConnection connection(path);
        SqliteTransaction transaction(connection);
        connection.Execute("INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES ('a', 'h', 'Admin', 't');");
        for (const char* log : {"-wal", "-shm"}) {
            ASSERT_TRUE(fs::exists(path + log)) << log;
            EXPECT_EQ(mode(path + log), fs::perms::owner_read | fs::perms::owner_write) << log;
        }
    }

    auto shared = dir.File("shared.db");
    AuthStore(shared).Initialize();
    // 0640 differs from the 0600 of a new file, so if the second Initialize set the mode again,
    // the group's read bit would be lost and the last check would fail.
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    AuthStore(shared).Initialize();
    EXPECT_EQ(mode(shared), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(AuthStoreFreshFileTest, ConnectionStringNamesTheAbsoluteNormalisedPath) {
    auto cwd = fs::current_path();
    // A relative path is resolved against the working directory, which is why cwd is read first.
    // No store in this test is initialized, so no file is made in that directory.
    EXPECT_EQ(AuthStore("auth.db").ConnectionString(), "Data Source=" + (cwd / "auth.db").string());
    // The "data/.." part cancels out, which gives the same string as the plain name above.
    EXPECT_EQ(AuthStore("data/../auth.db").ConnectionString(), "Data Source=" + (cwd / "auth.db").string());
    EXPECT_EQ(AuthStore("/var/lib/q/auth.db").ConnectionString(), "Data Source=/var/lib/q/auth.db");
    // DatabasePath keeps the path as it was passed in; only the connection string is made
    // absolute.
    EXPECT_EQ(AuthStore("auth.db").DatabasePath(), "auth.db");
}

TEST(AuthStoreFreshFileTest, AFileThatCannotBeCreatedOrIsNoDatabaseFailsInitialize) {
    TempDirectory dir;
    // SQLite creates a missing file but not a missing directory, so opening fails here.
    EXPECT_THROW(AuthStore(dir.File("missing-dir/auth.db")).Initialize(), SqliteError);
    auto garbage = dir.File("garbage.db");
    {
        // The file is closed before Initialize runs, so that the text has left the stdio buffer
        // and is really on disk to be read.
        std::FILE* f = std::fopen(garbage.c_str(), "wb");
        std::fputs("this is not an SQLite database file, only some text of sufficient length to be read", f);
        std::fclose(f);
    }
    // A try block instead of EXPECT_THROW lets the test look at the error code. FAIL returns from
    // the test function and throws nothing, so the handler below cannot swallow it.
    try {
        AuthStore(garbage).Initialize();
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.Code(), SQLITE_NOTADB) << e.what();
    }
}

// The Users table as it was before accounts could be disabled.
void CreateOlderTable(const std::string& path) {
    // Enabled is the only column that differs from StoredSchema; the others keep their order and
    // constraints.
    RawExecute(path,
               "CREATE TABLE Users\r\n(\r\n    Id INTEGER PRIMARY KEY AUTOINCREMENT,\r\n    Username TEXT NOT NULL "
               "UNIQUE,\r\n    PasswordHash TEXT NOT NULL,\r\n    Role TEXT NOT NULL,\r\n    CreatedUtc TEXT NOT "
               "NULL,\r\n    LastLoginUtc TEXT NULL\r\n);");
}

TEST(AuthStoreFreshFileTest, AnOlderTableWithoutEnabledGainsTheColumnWithEveryAccountEnabled) {
    TempDirectory dir;
    auto path = dir.File("auth.db");
    // Cost 4 is the lowest that bcrypt allows. A bcrypt hash carries its own cost, so the store
    // below can verify this one although it hashes new passwords at its default work factor.
    std::string hash = PasswordHasher::Hash("old", 4);
    CreateOlderTable(path);
    RawExecute(path, "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc, LastLoginUtc) VALUES ('root', '" +
                         hash + "', 'SuperAdmin', '2024-01-02 03:04:05.25', '2024-02-03 04:05:06');");
    // This row leaves LastLoginUtc out, so it is NULL and has to come back as an empty optional,
    // while root above has both times set.
    RawExecute(path, "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES ('ops', '" + hash +
                         "', 'Admin', '2024-01-02 03:04:06');");

    AuthStore store(path);
    store.Initialize();
    auto users = store.GetUsers();
    // The list is ordered by name and not by insertion: users[0] is ops and users[1] is root,
    // although root went in first.
    ASSERT_EQ(users.size(), 2u);
    for (const auto& user : users) EXPECT_TRUE(user.Enabled) << user.Username;
    EXPECT_EQ(users[1].Username, "root");
    // The last argument counts units of 100 nanoseconds: the stored fraction .25 is a quarter of
    // 10,000,000, thus 2,500,000.
    EXPECT_EQ(users[1].CreatedUtc, MakeUtcTime(2024, 1, 2, 3, 4, 5, 2'500'000));
    EXPECT_EQ(users[1].LastLoginUtc, MakeUtcTime(2024, 2, 3, 4, 5, 6));
    EXPECT_FALSE(users[0].LastLoginUtc.has_value());
    EXPECT_TRUE(store.ValidateCredentials("root", "old").has_value());
    // The migrated guard works on the new column.
    EXPECT_FALSE(store.DisableUser(users[1].Id));
    // ops is an Admin, so its disabling is not guarded. root was refused just before as the only
    // enabled SuperAdmin, which requires that the migration marked it enabled.
    EXPECT_TRUE(store.DisableUser(users[0].Id));
}

// A column that cannot be added is the database's error, never taken for
// one that is already there.
TEST(AuthStoreFreshFileTest, AnOlderTableThatCannotGainItsColumnFailsInitializeWithTheDatabasesError) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        // Makes the file refuse the change for as long as the result lives.
        std::function<std::shared_ptr<void>(const std::string& path)> refuse;
        // The primary SQLite result code, without the extended part in the higher bits.
        int code;
    };
    const Case cases[] = {
        {"a file whose format version allows reading only",
         [](const std::string& path) {
             // Byte 18 of the header: a write version above 2 makes SQLite open the file read-only.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             // Opening for both reading and writing keeps the content, so exactly one byte
             // changes. The read version in the next byte stays as it was, and the schema can
             // still be read at the end. The change is in the file itself, so there is nothing to
             // hold and the returned pointer is empty.
             file.seekp(18);
             file.put(3);
             return std::shared_ptr<void>();
         },
         SQLITE_READONLY},
        {"a file another connection is writing to",
         [](const std::string& path) {
             // BEGIN IMMEDIATE takes the write lock at once, before anything is written. The lock
             // lasts as long as the returned pointer, which still destroys a SqliteConnection
             // although its type is shared_ptr<void>.
             auto writer = std::make_shared<SqliteConnection>(path);
             writer->Execute("BEGIN IMMEDIATE;");
             return std::shared_ptr<void>(writer);
         },
         SQLITE_BUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        auto path = dir.File("auth.db");
        CreateOlderTable(path);
        const std::string olderSchema = RawScalarText(path, "SELECT sql FROM sqlite_master WHERE name = 'Users';");
        {
            // Lives only to the end of this block, so the other connection has given up its lock
            // before the schema is read again.
            auto refusal = c.refuse(path);
            try {
                // The short lock wait makes the busy case give up after about 200 ms instead of
                // the default wait.
                AuthStore(path, 200ms).Initialize();
                // ADD_FAILURE records the failure without leaving the function, so the remaining
                // case still runs. FAIL would end the test here.
                ADD_FAILURE() << "no error";
            } catch (const SqliteError& e) {
                // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, for
                // example, is 517, or 2 * 256 + 5, and masking leaves 5, SQLITE_BUSY.
                EXPECT_EQ(e.Code() & 0xff, c.code) << e.what();
            }
        }
        // The failed attempt must leave the table's statement as it was, so that a later start
        // finds the older table again and not a half-made change.
        EXPECT_EQ(RawScalarText(path, "SELECT sql FROM sqlite_master WHERE name = 'Users';"), olderSchema);
    }
}

TEST_F(AuthStoreTest, InitializeOnEveryStartLeavesDataAndSchemaUnchanged) {
    int64_t id = Create("Alice", Roles::SuperAdmin);
    Create("bob");
    // One disabled account and one recorded login give the table values that differ from the
    // column defaults, so an Initialize that rebuilt rows or set Enabled again would be noticed.
    ASSERT_TRUE(store_.DisableUser(Get("bob").Id));
    store_.UpdateLastLogin(id);
    auto before = store_.GetUsers();

    // Initialize runs again on the store already in use, then on a new one over the same file, as
    // happens at a restart.
    store_.Initialize();
    AuthStore(path_).Initialize();

    auto after = store_.GetUsers();
    // An ASSERT, because the loop below indexes both lists by the same position.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].Id, before[i].Id);
        EXPECT_EQ(after[i].Username, before[i].Username);
        EXPECT_EQ(after[i].PasswordHash, before[i].PasswordHash);
        EXPECT_EQ(after[i].Role, before[i].Role);
        EXPECT_EQ(after[i].Enabled, before[i].Enabled);
        EXPECT_EQ(after[i].CreatedUtc, before[i].CreatedUtc);
        EXPECT_EQ(after[i].LastLoginUtc, before[i].LastLoginUtc);
    }
    EXPECT_FALSE(Get("bob").Enabled) << "a disabled account must stay disabled";
    EXPECT_EQ(Schema(), StoredSchema);
}

TEST_F(AuthStoreTest, CreatedAccountsAreStoredAsWrittenWithStoreTimes) {
    ManualClock clock(MakeUtcTime(2025, 3, 7, 18, 4, 9, 5'000'000));
    // The lambda refers to clock, so clock is declared first and outlives the override. Time
    // stands still until the test calls Set.
    UtcClock::Override useClock([&] { return clock.Now(); });

    // The fixture's store hashes at FastWorkFactor. This second store on the same file uses the
    // default cost, which the check of the hash form below needs. Reading the account back through
    // store_ also shows that the two share the file.
    AuthStore atProductionCost(path_);
    atProductionCost.CreateUser("root", "s3cret", Roles::SuperAdmin);
    EXPECT_TRUE(store_.HasUsers());
    AuthUser root = Get("root");
    EXPECT_GT(root.Id, 0);
    EXPECT_EQ(root.Role, "SuperAdmin");
    EXPECT_TRUE(root.Enabled);
    EXPECT_TRUE(quorvel::testing::IsBcrypt2a12(root.PasswordHash)) << root.PasswordHash;
    EXPECT_EQ(root.CreatedUtc, clock.Now());
    EXPECT_FALSE(root.LastLoginUtc.has_value());
    // 5,000,000 units of 100 ns are half a second, stored as ".5" without trailing zeros. The
    // login time further down has no fraction, and its text ends at the seconds.
    EXPECT_EQ(RawScalarText(path_, "SELECT CreatedUtc FROM Users;"), "2025-03-07 18:04:09.5");
    EXPECT_EQ(RawScalarText(path_, "SELECT LastLoginUtc FROM Users;"), "<NULL>");
    EXPECT_EQ(RawScalarText(path_, "SELECT Enabled FROM Users;"), "1");

    // Moving the clock between the two writes tells the times apart, so a login that also
    // overwrote CreatedUtc would be caught.
    clock.Set(MakeUtcTime(2025, 12, 31, 23, 59, 58));
    store_.UpdateLastLogin(root.Id);
    EXPECT_EQ(RawScalarText(path_, "SELECT LastLoginUtc FROM Users;"), "2025-12-31 23:59:58");
    EXPECT_EQ(Get("root").LastLoginUtc, clock.Now());
    EXPECT_EQ(Get("root").CreatedUtc, MakeUtcTime(2025, 3, 7, 18, 4, 9, 5'000'000));

    store_.UpdateLastLogin(root.Id + 1000);  // no such account: nothing happens
    EXPECT_EQ(store_.GetUsers().size(), 1u);
}

TEST_F(AuthStoreTest, NamesAreExactAndADuplicateNameFailsWithoutChangingTheTable) {
    Create("Alice");
    EXPECT_FALSE(store_.GetUser("alice").has_value());
    EXPECT_FALSE(store_.GetUser("ALICE").has_value());
    EXPECT_FALSE(store_.GetUser("Alice ").has_value());
    EXPECT_TRUE(store_.GetUser("Alice").has_value());

    // An exact duplicate is reported by an exception from the UNIQUE constraint, unlike a
    // look-alike name, which CreateUser refuses through its return value. The code compared is the
    // extended one, 2067, where the primary SQLITE_CONSTRAINT is 19.
    try {
        store_.CreateUser("Alice", "other", Roles::SuperAdmin);
        FAIL() << "a second Alice was created";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.Code(), SQLITE_CONSTRAINT_UNIQUE) << e.what();
    }
    ASSERT_EQ(store_.GetUsers().size(), 1u);
    // The refused call asked for SuperAdmin, so a role that is still Admin shows that the existing
    // row was not overwritten.
    EXPECT_EQ(Get("Alice").Role, "Admin");

}

TEST_F(AuthStoreTest, ANewNameThatOnlyLooksLikeAnExistingOneIsRefusedButStoredLookAlikesKeepWorking) {
    Create("Alice");
    // Letter case, the full-width form, a trailing blank.
    for (const std::string lookAlike : {"alice", "ALICE", "\xEF\xBC\xA1lice", "Alice "}) {
        // A look-alike is a normal answer and no error: Created is false and SimilarTo names the
        // stored account, here always Alice.
        const AuthStore::NewUser created = store_.CreateUser(lookAlike, "other", Roles::Admin);
        EXPECT_FALSE(created.Created) << lookAlike;
        EXPECT_EQ(created.SimilarTo, "Alice") << lookAlike;
    }
    ASSERT_EQ(store_.GetUsers().size(), 1u);
    EXPECT_TRUE(store_.CreateUser("Alicia", "pw", Roles::Admin).Created);

    // A pair stored before the rule: both rows still sign in by their exact names.
    RawExecute(path_, "INSERT INTO Users (Username, PasswordHash, Role, CreatedUtc) VALUES ('alice', '" +
                          PasswordHasher::Hash("lower", FastWorkFactor) + "', 'Admin', '2025-01-01 00:00:00');");
    // The two rows have different passwords. A lookup that ignored letter case could pick the
    // other row and would then fail against its hash.
    ASSERT_TRUE(store_.ValidateCredentials("alice", "lower").has_value());
    ASSERT_TRUE(store_.ValidateCredentials("Alice", "pw").has_value());
    EXPECT_NE(Get("alice").Id, Get("Alice").Id);
}

TEST_F(AuthStoreTest, NamesThatLookLikeSqlAreOnlyData) {
    // Pasted into a statement, the quote would end the literal and the rest would drop the table.
    // The name must come back unchanged instead, and the lookup further down, whose condition
    // would be true for every row, must find nothing.
    const std::string name = "x'; DROP TABLE Users; --";
    Create(name);
    EXPECT_EQ(Get(name).Username, name);
    EXPECT_FALSE(store_.GetUser("x' OR '1'='1").has_value());
    EXPECT_EQ(store_.GetUsers().size(), 1u);
}

TEST_F(AuthStoreTest, GetUsersOrdersByBytesUpperCaseFirst) {
    for (const char* name : {"adam", "Zoe", "bea", "Bob", "_x", "zed"}) Create(name);
    std::vector<std::string> names;
    for (const auto& user : store_.GetUsers()) names.push_back(user.Username);
    // The order follows byte values: B is 0x42, Z 0x5A, the underscore 0x5F and a 0x61. The
    // underscore therefore stands between the capitals and the small letters, where an order that
    // ignores case would put adam before Bob.
    EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Zoe", "_x", "adam", "bea", "zed"}));
}

TEST_F(AuthStoreTest, ValidateCredentialsReturnsTheAccountOnlyForTheRightPassword) {
    Create("ops", Roles::Admin, "right");
    Create("gone", Roles::Admin, "right");
    ASSERT_TRUE(store_.DisableUser(Get("gone").Id));

    // Found says whether an account comes back. Enabled is compared only when one does, so its
    // value in the rows without a result has no effect.
    struct Case {
        const char* Name;
        const char* Username;
        const char* Password;
        bool Found;
        bool Enabled;
    };
    // A disabled account with the right password is still returned, with Enabled false. Validation
    // alone does not refuse it, so a caller has to look at Enabled before letting anyone in.
    const Case cases[] = {
        {"right password", "ops", "right", true, true},
        {"wrong password", "ops", "wrong", false, false},
        {"password in other case", "ops", "RIGHT", false, false},
        {"empty password", "ops", "", false, false},
        {"unknown name", "nobody", "right", false, false},
        {"name in other case", "OPS", "right", false, false},
        {"disabled account, right password", "gone", "right", true, false},
        {"disabled account, wrong password", "gone", "wrong", false, false},
    };
    for (const auto& c : cases) {
        auto user = store_.ValidateCredentials(c.Username, c.Password);
        EXPECT_EQ(user.has_value(), c.Found) << c.Name;
        if (user && c.Found) {
            EXPECT_EQ(user->Username, c.Username) << c.Name;
            EXPECT_EQ(user->Enabled, c.Enabled) << c.Name;
        }
    }
}

TEST_F(AuthStoreTest, AStoredHashThatIsNotBcryptMakesValidationFail) {
    Create("ops", Roles::Admin, "right");
    // The stored text equals the password on purpose: a plain comparison would accept it, whereas
    // the store must report that the hash is malformed.
    RawExecute(path_, "UPDATE Users SET PasswordHash = 'right' WHERE Username = 'ops';");
    EXPECT_THROW(store_.ValidateCredentials("ops", "right"), MalformedPasswordHash);
    EXPECT_FALSE(store_.ValidateCredentials("nobody", "right").has_value()) << "unknown names still just fail";
}

TEST_F(AuthStoreTest, AMalformedTimeInTheFileIsAnError) {
    Create("ops");
    // Times are parsed when a row is read, so the bad value makes the single lookup fail and the
    // whole list too; the row is not skipped.
    RawExecute(path_, "UPDATE Users SET CreatedUtc = 'yesterday';");
    EXPECT_THROW(store_.GetUser("ops"), std::runtime_error);
    EXPECT_THROW(store_.GetUsers(), std::runtime_error);
}

TEST_F(AuthStoreTest, OnlyThe1CountsAsEnabled) {
    Create("ops");
    // A test for non-zero would take 2 as enabled. The store reads it as disabled, and EnableUser
    // then writes a value that counts.
    RawExecute(path_, "UPDATE Users SET Enabled = 2;");
    EXPECT_FALSE(Get("ops").Enabled);
    ASSERT_TRUE(store_.EnableUser(Get("ops").Id));
    EXPECT_TRUE(Get("ops").Enabled);
}

TEST_F(AuthStoreTest, ChangesByIdReportWhetherARowMatched) {
    int64_t root = Create("root", Roles::SuperAdmin, "first");
    int64_t ops = Create("ops");
    // An id well above those handed out, so no row can match it.
    int64_t missing = ops + 1000;

    EXPECT_FALSE(store_.DisableUser(missing));
    EXPECT_FALSE(store_.EnableUser(missing));
    EXPECT_FALSE(store_.PromoteToSuperAdmin(missing));
    EXPECT_FALSE(store_.DemoteToAdmin(missing));
    EXPECT_FALSE(store_.ResetPassword(missing, "x"));

    EXPECT_TRUE(store_.DisableUser(ops));
    EXPECT_FALSE(Get("ops").Enabled);
    EXPECT_TRUE(store_.EnableUser(ops));
    EXPECT_TRUE(Get("ops").Enabled);
    EXPECT_TRUE(store_.EnableUser(ops)) << "an already enabled row still matches";
    // root is an enabled SuperAdmin throughout, which is why ops can be demoted again below
    // without meeting the guard for the last one.
    EXPECT_TRUE(store_.PromoteToSuperAdmin(ops));
    EXPECT_EQ(Get("ops").Role, "SuperAdmin");
    EXPECT_TRUE(store_.DemoteToAdmin(ops));
    EXPECT_EQ(Get("ops").Role, "Admin");

    std::string oldHash = Get("root").PasswordHash;
    EXPECT_TRUE(store_.ResetPassword(root, "second"));
    // bcrypt salts its hashes, so a new hash alone does not prove a new password. The two sign-ins
    // that follow do: the old password fails and the new one works.
    EXPECT_NE(Get("root").PasswordHash, oldHash);
    EXPECT_FALSE(store_.ValidateCredentials("root", "first").has_value());
    EXPECT_TRUE(store_.ValidateCredentials("root", "second").has_value());
}

TEST_F(AuthStoreTest, TheLastEnabledSuperAdminCanBeNeitherDisabledNorDemoted) {
    int64_t root = Create("root", Roles::SuperAdmin);
    int64_t ops = Create("ops");

    // ops is enabled but only an Admin, so root is the last enabled SuperAdmin and both changes
    // must return false and leave the row alone.
    EXPECT_FALSE(store_.DisableUser(root));
    EXPECT_FALSE(store_.DemoteToAdmin(root));
    EXPECT_TRUE(Get("root").Enabled);
    EXPECT_EQ(Get("root").Role, "SuperAdmin");

    // A disabled second SuperAdmin does not count.
    ASSERT_TRUE(store_.PromoteToSuperAdmin(ops));
    // ops may be disabled because root still counts. From here there are two SuperAdmins but only
    // one enabled, and root is guarded as before.
    ASSERT_TRUE(store_.DisableUser(ops));
    EXPECT_FALSE(store_.DisableUser(root));
    EXPECT_FALSE(store_.DemoteToAdmin(root));

    // Once it is enabled, either change on the first succeeds.
    ASSERT_TRUE(store_.EnableUser(ops));
    EXPECT_TRUE(store_.DemoteToAdmin(root));
    EXPECT_EQ(Get("root").Role, "Admin");
    EXPECT_FALSE(store_.DisableUser(ops)) << "ops is now the last one";
    // With root promoted again, two enabled SuperAdmins exist and root can be disabled, leaving
    // ops as the one that remains.
    ASSERT_TRUE(store_.PromoteToSuperAdmin(root));
    EXPECT_TRUE(store_.DisableUser(root));
    EXPECT_FALSE(Get("root").Enabled);

    // Ordinary operators and disabled SuperAdmins are never protected.
    EXPECT_TRUE(store_.DisableUser(root)) << "an already disabled SuperAdmin still matches";
    EXPECT_TRUE(store_.DemoteToAdmin(root));
}

TEST_F(AuthStoreTest, TheOnlySuperAdminWhenDisabledDisablesAgainWithTrue) {
    int64_t root = Create("root", Roles::SuperAdmin);
    RawExecute(path_, "UPDATE Users SET Enabled = 0;");  // an outside edit: no enabled SuperAdmin at all
    // The guard protects only an account that is itself an enabled SuperAdmin. A rule that merely
    // asked for another enabled one would refuse here, as none exists.
    EXPECT_TRUE(store_.DisableUser(root));
    EXPECT_TRUE(store_.DemoteToAdmin(root));
    EXPECT_EQ(Get("root").Role, "Admin");
}

TEST_F(AuthStoreTest, TheGuardComparesTheRoleExactly) {
    int64_t odd = Create("odd");
    // If the guard ignored letter case, this sole account would count as the last SuperAdmin and
    // DisableUser would return false.
    RawExecute(path_, "UPDATE Users SET Role = 'superadmin';");
    EXPECT_TRUE(store_.DisableUser(odd)) << "'superadmin' is not the SuperAdmin role";
}

// Connections stay open between operations, but none is left borrowed, nor
// holding a lock, by an operation that failed; the store closes them all.
TEST(AuthStoreConnectionsTest, ConnectionsAreReusedAlsoAfterFailuresAndClosedWithTheStore) {
    TempDirectory dir;
    const std::string path = dir.File("auth.db");
    // Counts this process's open descriptors through the Linux /proc directory. rfind with
    // position 0 tests for a prefix, so the -wal and -shm files beside the database count too. A
    // descriptor closed between listing and reading its link gives an error and is passed over.
    auto openHandles = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(entry.path(), ec);
            if (!ec && target.string().rfind(path, 0) == 0) ++count;
        }
        return count;
    };
    {
        AuthStore store(path, SqliteConnection::DefaultLockWait, FastWorkFactor);
        store.Initialize();
        store.CreateUser("root", "pw", Roles::SuperAdmin);
        // Measured, not assumed, because one connection may hold several files open. The later
        // count has to equal this one after a failed create, a refused disable, a read and a
        // write.
        const int oneConnection = openHandles();
        EXPECT_GT(oneConnection, 0);
        int64_t root = store.GetUser("root")->Id;
        EXPECT_THROW(store.CreateUser("root", "pw", Roles::Admin), SqliteError);
        EXPECT_FALSE(store.DisableUser(root));
        store.GetUsers();
        store.UpdateLastLogin(root);
        EXPECT_EQ(openHandles(), oneConnection) << "one operation after another needs one connection";

        RawExecute(path, "UPDATE Users SET PasswordHash = 'x';");
        EXPECT_THROW(store.ValidateCredentials("root", "pw"), MalformedPasswordHash);
        // No lock is left behind: an exclusive lock is granted at once.
        SqliteConnection other(path, std::chrono::milliseconds(0));
        // With a lock wait of zero, a write lock left behind by the failed validation would make
        // this fail immediately instead of being waited out.
        EXPECT_NO_THROW(other.Execute("BEGIN EXCLUSIVE;"));
        other.Execute("ROLLBACK;");
    }
    // Both the store and the extra connection went out of scope with the block above, so not one
    // handle on the database or its side files may remain.
    EXPECT_EQ(openHandles(), 0);
}

TEST_F(AuthStoreTest, HasUsersFollowsAccountsThatAnotherProgramDeletes) {
    EXPECT_FALSE(store_.HasUsers());
    EXPECT_FALSE(store_.UsersKnownToExist());
    Create("root", Roles::SuperAdmin);
    EXPECT_TRUE(store_.UsersKnownToExist());
    EXPECT_TRUE(store_.HasUsers());

    RawExecute(path_, "DELETE FROM Users;");
    // The store remembers that users exist and does not notice the outside delete until
    // UserPresenceRecheck has passed. The extra 100 ms keeps the wait clear of the boundary.
    std::this_thread::sleep_for(AuthStore::UserPresenceRecheck + std::chrono::milliseconds(100));
    EXPECT_FALSE(store_.UsersKnownToExist()) << "past the recheck the store must look again";
    EXPECT_FALSE(store_.HasUsers());

    Create("again", Roles::SuperAdmin);
    EXPECT_TRUE(store_.HasUsers());
    RawExecute(path_, "DELETE FROM Users;");
    // No wait this time: reading the empty list is itself what makes the store drop its remembered
    // answer, so the next HasUsers is already false.
    EXPECT_TRUE(store_.GetUsers().empty());
    EXPECT_FALSE(store_.HasUsers()) << "an empty list seen by the store counts at once";
}

}  // namespace
}  // namespace quorvel

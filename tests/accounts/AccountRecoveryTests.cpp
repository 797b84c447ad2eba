/*
 * Exercises the command-line account recovery: resetting a password and adding a SuperAdmin,
 * against SQLite stores and against accounts shared through etcd. Each test queues passwords in a
 * Typed, runs HandleCommand with console output captured, then looks at the status, the printed
 * lines, the stored account and the audit trail. A status of 0 means done, 1 refused, and none
 * that the arguments were not a recovery command. Whether the password was asked for is checked as
 * well, since several refusals must come before the prompt.
 */
#include "accounts/AccountRecovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdAuditTrail.h"
#include "accounts/EtcdSecretSlot.h"
#include "accounts/SqliteAuditTrail.h"
#include "cluster/EtcdTestMember.h"
#include "core/Console.h"

namespace quorvel {
namespace {

using quorvel::testing::FastWorkFactor;
using quorvel::testing::TempDirectory;

// What the operator typed, and how often the appliance asked.
struct Typed {
    // A queue served from the front; what a test leaves unused stays for the next request.
    std::vector<PasswordEntry::Entered> Answers;
    std::vector<std::string> AskedFor;

    // The returned function captures `this`, so the Typed must outlive the AccountRecovery and
    // stay where it is. The name is recorded before the queue is looked at, so a request that
    // finds no answer still counts as asked.
    AccountRecovery::NewPassword Source() {
        return [this](std::string_view username) {
            AskedFor.emplace_back(username);
            if (Answers.empty()) return PasswordEntry::Entered{std::nullopt, "No password was given on standard input."};
            PasswordEntry::Entered next = Answers.front();
            Answers.erase(Answers.begin());
            return next;
        };
    }
    void Type(std::string password) { Answers.push_back({std::move(password)}); }
};

// One database file holds both accounts and audit trail. The rules demand 10 characters, so
// "short" with 5 is refused while "new-password-1" with 14 passes.
class AccountRecoveryTest : public ::testing::Test {
protected:
    AccountRecoveryTest()
        : database_(dir_.File("auth.db")),
          accounts_(database_, SqliteConnection::DefaultLockWait, FastWorkFactor),
          trail_(database_),
          audit_(trail_),
          token_(dir_.File("setup.token")),
          recovery_(accounts_, audit_, token_, AccountInputRules(10), typed_.Source()) {
        accounts_.Initialize();
        trail_.Initialize();
    }

    // Everything one command left behind: its status and the two console streams, kept apart.
    struct Run {
        std::optional<int> Status;
        std::vector<std::string> Lines;
        std::vector<std::string> Errors;
    };
    // The lines are copied out while the capture is still in place; it ends as the function
    // returns.
    Run Command(const std::vector<std::string>& arguments) {
        Console::Capture capture;
        const std::optional<int> status = recovery_.HandleCommand(arguments);
        return {status, capture.Lines(), capture.ErrorLines()};
    }
    std::vector<AuditEntry> Audited() const { return trail_.Read({}).Entries; }

    TempDirectory dir_{"quorvel-recovery"};
    std::string database_;
    AuthStore accounts_;
    SqliteAuditTrail trail_;
    AuditLog audit_;
    SetupTokenManager token_;
    // Must stay above recovery_, whose initializer calls typed_.Source().
    Typed typed_;
    AccountRecovery recovery_;
};

// The account is created directly on the store, which writes no audit entry, so the single entry
// expected at the end is the reset's own.
TEST_F(AccountRecoveryTest, ResetGivesANewPasswordEndsTheSessionsAndIsAudited) {
    accounts_.CreateUser("root", "old-password-1", Roles::SuperAdmin);
    const AuthUser before = *accounts_.GetUser("root");
    typed_.Type("new-password-1");

    // The mixed-case option shows that option names are matched regardless of case; account names
    // are not, as the refusals test shows with "Root".
    const Run run = Command({"--Reset-Password", "root"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(typed_.AskedFor, std::vector<std::string>{"root"});
    EXPECT_TRUE(run.Errors.empty());
    const std::string described = "\"root\" (#" + std::to_string(before.Id) + ")";
    EXPECT_EQ(run.Lines.back(), "[Accounts] New password set for " + described + "; its open sessions have ended.");
    EXPECT_TRUE(accounts_.ValidateCredentials("root", "new-password-1"));
    EXPECT_FALSE(accounts_.ValidateCredentials("root", "old-password-1"));
    const AuthUser after = *accounts_.GetUser("root");
    // The changed stamp is the stored sign behind the message that open sessions have ended.
    EXPECT_NE(after.SecurityStamp, before.SecurityStamp);
    EXPECT_EQ(after.Role, Roles::SuperAdmin);

    const auto entries = Audited();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Actor, AuditLog::CommandLineActor);
    // A command typed on the machine has no client address, so the field stays empty.
    EXPECT_EQ(entries[0].Address, "");
    EXPECT_EQ(entries[0].Kind, AuditKinds::UserPasswordReset);
    EXPECT_EQ(entries[0].Detail, described);
}

// Each case runs against the same single account, so a refusal that did change something would
// show in the final comparison. The blank password is as long as the minimum, which is why it must
// be reported as missing and not as too short. The name with U+202E carries a right-to-left
// override, a character that can make one name display as another.
TEST_F(AccountRecoveryTest, RefusalsChangeNothingAndAuditNothing) {
    accounts_.CreateUser("root", "old-password-1", Roles::SuperAdmin);
    const AuthUser before = *accounts_.GetUser("root");
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> typed;  // none: standard input ends at once
        // Tells early refusals from late ones. Adding "root" is refused before the prompt, as an
        // exact match is found first; "ROOT" is refused only after the password was entered.
        bool asked;
        std::string error;
    } cases[] = {
        {{"--reset-password", "ghost"}, "new-password-1", false, "[Accounts] No operator account is named \"ghost\"."},
        {{"--reset-password", "Root"}, "new-password-1", false, "[Accounts] No operator account is named \"Root\"."},
        {{"--reset-password", "root"}, "short", true, "[Accounts] Password must be at least 10 characters long."},
        {{"--reset-password", "root"}, "          ", true, "[Accounts] Password is required."},
        {{"--reset-password", "root"}, std::nullopt, true, "[Accounts] No password was given on standard input."},
        {{"--add-superadmin", "root"}, "new-password-1", false,
         "[Accounts] An operator account named \"root\" exists already; --reset-password gives it a new password."},
        {{"--add-superadmin", "ROOT"}, "new-password-1", true,
         "[Accounts] Username 'ROOT' differs from the existing account 'root' only in letter case or character form."},
        {{"--add-superadmin", "  "}, "new-password-1", false, "[Accounts] Username is required."},
        {{"--add-superadmin", "ev\u202Eil"}, "new-password-1", false,
         "[Accounts] Username must not contain control, format (bidirectional or zero-width) or line-separator "
         "characters."},
        {{"--add-superadmin", "ops"}, "short", true, "[Accounts] Password must be at least 10 characters long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " / " + c.typed.value_or("(end of input)"));
        // Cases refused before the prompt leave their password in the queue, and the next case
        // would otherwise receive it.
        typed_.AskedFor.clear();
        typed_.Answers.clear();
        if (c.typed) typed_.Type(*c.typed);
        const Run run = Command(c.arguments);
        EXPECT_EQ(run.Status, 1);
        // Comparing the whole list also proves that nothing else was written to the error stream.
        EXPECT_EQ(run.Errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(run.Lines.empty());
        EXPECT_EQ(!typed_.AskedFor.empty(), c.asked);
    }
    // One user left means no add went through; an unchanged hash and stamp mean no reset did.
    const auto users = accounts_.GetUsers();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].PasswordHash, before.PasswordHash);
    EXPECT_EQ(users[0].SecurityStamp, before.SecurityStamp);
    EXPECT_TRUE(Audited().empty());
}

// The setup token is fetched before the first account exists, so that its later rejection can be
// put down to the command.
TEST_F(AccountRecoveryTest, AddSuperAdminMakesAnAccountThatSignsInAndTheFirstEndsSetup) {
    const std::string token = token_.GetOrCreateToken();
    typed_.Type("first-password");
    Run run = Command({"--add-superadmin", "root"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Lines.back(), "[Accounts] SuperAdmin \"root\" created; it signs in on the site.");
    const auto root = accounts_.ValidateCredentials("root", "first-password");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Role, Roles::SuperAdmin);
    EXPECT_TRUE(root->Enabled);
    EXPECT_FALSE(token_.ValidateToken(token)) << "the first account ends first-run setup";

    // A second SuperAdmin can be added although setup is over, which is what makes the command
    // usable for rescue.
    typed_.Type("second-password");
    run = Command({"--ADD-SUPERADMIN", "rescue"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(accounts_.GetUser("rescue")->Role, Roles::SuperAdmin);
    std::vector<std::string> details;
    for (const AuditEntry& entry : Audited()) {
        EXPECT_EQ(entry.Actor, AuditLog::CommandLineActor);
        EXPECT_EQ(entry.Kind, AuditKinds::UserCreated);
        details.push_back(entry.Detail);
    }
    // The trail is read newest first, so "rescue" precedes "root".
    EXPECT_EQ(details, (std::vector<std::string>{"\"rescue\" as SuperAdmin", "\"root\" as SuperAdmin"}));
}

// No status means the arguments are left for other handlers. That covers a recovery option lacking
// its account name and one that merely begins like a known option: "--reset-passwords" must not
// pass for "--reset-password".
TEST_F(AccountRecoveryTest, OtherCommandLinesAreLeftToTheRest) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--list-shards"}, {"--reset-password"}, {"--reset-passwords", "root"}}) {
        EXPECT_EQ(Command(arguments).Status, std::nullopt);
    }
    EXPECT_TRUE(typed_.AskedFor.empty());
}

// The cluster's shared accounts, as an appliance in cluster mode keeps them.
class ClusterAccountRecoveryTest : public ::testing::Test {
protected:
    // Declaration order carries the set-up: Prefix and Etcd come first because the accounts, the
    // trail and the token slot are all constructed from them.
    struct Cluster {
        explicit Cluster(EtcdSettings settings)
            : Etcd(std::move(settings)), Accounts(Etcd, Prefix, FastWorkFactor), Trail(Etcd, Prefix), Audit(Trail),
              Token(std::make_shared<EtcdSecretSlot>(Etcd, Prefix + "setup/token")) {}
        // The running test's name goes into the key prefix, keeping the keys of different tests
        // apart within one etcd.
        std::string Prefix =
            "/recovery-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        EtcdClient Etcd;
        EtcdAccountStore Accounts;
        EtcdAuditTrail Trail;
        AuditLog Audit;
        SetupTokenManager Token;
    };
    Typed typed_;
};

// First runs both commands against a live etcd member, then repeats them against an endpoint where
// nothing answers.
TEST_F(ClusterAccountRecoveryTest, WorksOnTheSharedAccountsAndIsRefusedWhileEtcdCannotBeReached) {
    quorvel::testing::EtcdTestMember member;
    Cluster cluster(member.Settings());
    AccountRecovery recovery(cluster.Accounts, cluster.Audit, cluster.Token, AccountInputRules(), typed_.Source());
    typed_.Type("cluster-password");
    {
        // Scoped so that each capture ends before the next begins; the error lines are printed if
        // the expectation fails.
        Console::Capture capture;
        EXPECT_EQ(recovery.HandleCommand({"--add-superadmin", "root"}), 0) << ::testing::PrintToString(capture.ErrorLines());
    }
    typed_.Type("cluster-password-2");
    {
        Console::Capture capture;
        EXPECT_EQ(recovery.HandleCommand({"--reset-password", "root"}), 0) << ::testing::PrintToString(capture.ErrorLines());
    }
    EXPECT_TRUE(cluster.Accounts.ValidateCredentials("root", "cluster-password-2"));
    // One entry for the account's creation and one for the reset.
    EXPECT_EQ(cluster.Trail.Read({}).Total, 2);

    // A loopback port that was just found free has no listener, and the 500 ms limit keeps the two
    // refusals short.
    EtcdSettings away;
    away.Endpoints = {"http://127.0.0.1:" + std::to_string(quorvel::testing::FreeLoopbackPort())};
    away.RequestLimit = std::chrono::milliseconds(500);
    Cluster unreachable(away);
    AccountRecovery refused(unreachable.Accounts, unreachable.Audit, unreachable.Token, AccountInputRules(),
                            typed_.Source());
    for (const std::string command : {"--reset-password", "--add-superadmin"}) {
        SCOPED_TRACE(command);
        typed_.AskedFor.clear();
        // An answer is ready on purpose: if the command did prompt, it would get a usable
        // password, and the AskedFor check below would expose it.
        typed_.Type("cluster-password-3");
        Console::Capture capture;
        EXPECT_EQ(refused.HandleCommand({command, "root"}), 1);
        // ASSERT, not EXPECT, because the next check indexes the first line.
        ASSERT_EQ(capture.ErrorLines().size(), 1u);
        EXPECT_TRUE(capture.ErrorLines()[0].starts_with("[Accounts] " + command + " is refused: No etcd member answered"))
            << capture.ErrorLines()[0];
        EXPECT_TRUE(typed_.AskedFor.empty()) << "refused before the password is asked for";
    }
}

}  // namespace
}  // namespace quorvel

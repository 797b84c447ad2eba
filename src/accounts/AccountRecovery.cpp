/*
 * Carries out two account commands from the command line and turns each result into a console line
 * and an exit status. HandleCommand picks the command; both commands look the account up first,
 * ask for a password through ReadPassword, change the store and only then write the audit entry. A
 * failed check returns an Outcome with Done false, before the store has been changed.
 */
#include "accounts/AccountRecovery.h"

#include <system_error>

#include "core/Console.h"
#include "core/SharedStateError.h"
#include "core/Text.h"
#include "federation/CliCommandHandler.h"

namespace quorvel {

namespace {

constexpr std::string_view Tag = "[Accounts] ";

AccountRecovery::Outcome Refused(std::string line) { return {false, std::string(Tag) + std::move(line)}; }

}  // namespace

// The stores and the token manager are held by reference and must outlive this object; the rules
// and the callback are its own.
AccountRecovery::AccountRecovery(const AccountStore& accounts, const AuditLog& audit,
                                 const SetupTokenManager& setupToken, AccountInputRules rules, NewPassword newPassword)
    : accounts_(accounts),
      audit_(audit),
      setupToken_(setupToken),
      rules_(rules),
      newPassword_(std::move(newPassword)) {}

PasswordEntry::Entered AccountRecovery::ReadPassword(std::string_view username) const {
    PasswordEntry::Entered entered = newPassword_(username);
    // Without a password the callback's own refusal is passed on, so the rules below judge only
    // text that was entered.
    if (!entered.Password) return entered;
    if (auto refused = rules_.CheckNewPassword(*entered.Password)) return {std::nullopt, std::move(*refused)};
    return entered;
}

AccountRecovery::Outcome AccountRecovery::ResetPassword(std::string_view username) const {
    const std::optional<AuthUser> user = accounts_.GetUser(username);
    if (!user) return Refused("No operator account is named " + Console::QuotedName(username) + ".");
    const PasswordEntry::Entered entered = ReadPassword(username);
    if (!entered.Password) return Refused(entered.Refusal);
    // Goes by the id found before the password was asked for; the account can disappear during
    // that wait, hence the check. This form of the call draws a new security stamp, which is what
    // ends the open sessions.
    if (!accounts_.ResetPassword(user->Id, *entered.Password)) {
        return Refused("The account " + Console::QuotedName(username) + " went away; nothing was changed.");
    }
    const std::string described = Console::QuotedName(user->Username) + " (#" + std::to_string(user->Id) + ")";
    audit_.Record(std::string(AuditLog::CommandLineActor), std::string(), AuditKinds::UserPasswordReset, described);
    std::string line = std::string(Tag) + "New password set for " + described + "; its open sessions have ended.";
    if (!user->Enabled) line += " The account is disabled: a SuperAdmin enables it on the site.";
    return {true, std::move(line)};
}

AccountRecovery::Outcome AccountRecovery::AddSuperAdmin(std::string_view username) const {
    if (auto refused = AccountInputRules::CheckUsername(username)) return Refused(*refused);
    // CreateUser throws on an exact match, so that case is answered here, before a password is
    // asked for. Look-alike names are left to CreateUser, which reports the existing one.
    if (accounts_.GetUser(username)) {
        return Refused("An operator account named " + Console::QuotedName(username) + " exists already; " +
                       std::string(ResetPasswordCommand) + " gives it a new password.");
    }
    const PasswordEntry::Entered entered = ReadPassword(username);
    if (!entered.Password) return Refused(entered.Refusal);
    // Must be read before the insert: afterwards the new account itself would make HasUsers true
    // and the setup token would stay valid.
    const bool first = !accounts_.HasUsers();
    const AccountStore::NewUser created = accounts_.CreateUser(username, *entered.Password, Roles::SuperAdmin);
    if (!created.Created) return Refused(AccountInputRules::SimilarNameMessage(username, created.SimilarTo));
    if (first) setupToken_.InvalidateToken();
    audit_.Record(std::string(AuditLog::CommandLineActor), std::string(), AuditKinds::UserCreated,
                  Console::QuotedName(username) + " as SuperAdmin");
    return {true,
            std::string(Tag) + "SuperAdmin " + Console::QuotedName(username) + " created; it signs in on the site."};
}

std::optional<int> AccountRecovery::HandleCommand(const std::vector<std::string>& arguments) const {
    if (arguments.size() < 2) return std::nullopt;
    const std::string command = Text::ToLowerInvariant(arguments[0]);
    if (command != ResetPasswordCommand && command != AddSuperAdminCommand) return std::nullopt;
    Outcome outcome;
    try {
        outcome = command == ResetPasswordCommand ? ResetPassword(arguments[1]) : AddSuperAdmin(arguments[1]);
    } catch (const std::system_error& e) {
        // Only an unreachable shared state becomes a refusal with exit status 1; other system
        // errors go on to the caller.
        if (!IsSharedStateUnavailable(e.code())) throw;
        outcome = Refused(command + " is refused: " + e.what() + ".");
    }
    if (!outcome.Done) {
        Console::WriteErrorLine(outcome.Line);
        return 1;
    }
    Console::WriteLine(outcome.Line);
    return 0;
}

}  // namespace quorvel

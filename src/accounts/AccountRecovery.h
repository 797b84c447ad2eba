#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountInputRules.h"
#include "accounts/AccountStore.h"
#include "accounts/AuditLog.h"
#include "accounts/SetupTokenManager.h"
#include "core/PasswordEntry.h"

namespace quorvel {

// The way back in for operators who cannot sign in, from the command line of
// the appliance's machine: a new password for an account, or a new
// SuperAdmin. Both keep the site's rules for names and passwords and are
// audited as the command line's; a new password ends the account's sessions,
// as a reset on the site does. Storage failures are thrown.
class AccountRecovery {
public:
    // Asked only once the account is known to be one the command may change.
    using NewPassword = std::function<PasswordEntry::Entered(std::string_view username)>;

    struct Outcome {
        bool Done = false;
        // What the operator reads: what was changed, or why nothing was.
        std::string Line;
    };

    AccountRecovery(const AccountStore& accounts, const AuditLog& audit, const SetupTokenManager& setupToken,
                    AccountInputRules rules, NewPassword newPassword);

    Outcome ResetPassword(std::string_view username) const;
    // The first account ends first-run setup: the setup token goes.
    Outcome AddSuperAdmin(std::string_view username) const;

    // The exit status when `arguments` is "--reset-password <UserName>" or
    // "--add-superadmin <UserName>" (the switch in any letter case), the
    // outcome printed; none for any other command line. A cluster's etcd that
    // cannot be reached is a refusal like any other.
    std::optional<int> HandleCommand(const std::vector<std::string>& arguments) const;

private:
    // The password as entered, or why it cannot be used.
    PasswordEntry::Entered ReadPassword(std::string_view username) const;

    const AccountStore& accounts_;
    const AuditLog& audit_;
    const SetupTokenManager& setupToken_;
    AccountInputRules rules_;
    NewPassword newPassword_;
};

}  // namespace quorvel

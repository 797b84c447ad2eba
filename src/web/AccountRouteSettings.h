#pragma once

#include "accounts/AccountInputRules.h"
#include "web/LoginThrottle.h"
#include "web/SignInBudget.h"
#include "web/TrustedProxies.h"

namespace quorvel {

// What the sign-in, setup and account routes hold their callers to.
struct AccountRouteSettings {
    SignInBudget::Settings SignIn;
    // Per client address: the setup token is a secret of its own.
    LoginThrottle::Settings Setup;
    // Who the client is, for both budgets.
    TrustedProxies Proxies;
    // New names and passwords, the first administrator's included.
    AccountInputRules Inputs;
};

}  // namespace quorvel

#pragma once

#include <string>

#include "core/BlockingPool.h"
#include "web/PasswordWork.h"

namespace quorvel {

class AuthStore;
class KeyStore;
class IPackageGenerationService;
class SetupTokenManager;

// What the route handlers work with, built once by the composition root and
// living as long as the host; each route group captures the parts it uses.
struct WebDependencies {
    AuthStore& Accounts;
    KeyStore& Keys;
    const SetupTokenManager& SetupToken;
    IPackageGenerationService& Packages;
    // Blocking work that ends soon: SQLite, the key store, files.
    BlockingPool& Pool;
    PasswordWork Passwords;
};

}  // namespace quorvel

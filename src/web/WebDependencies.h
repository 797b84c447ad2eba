#pragma once

#include <functional>
#include <string>

#include "core/BlockingPool.h"
#include "core/Json.h"
#include "web/PasswordWork.h"

namespace quorvel {

class AccountStore;
class AuditRecorder;
class KeyStore;
class IPackageGenerationService;
class EndedSessionStore;
class SecretSlot;
class SetupTokenManager;
class ShardActivityBook;

// What the route handlers work with, built once by the composition root and
// living as long as the host; each route group captures the parts it uses.
struct WebDependencies {
    AccountStore& Accounts;
    KeyStore& Keys;
    const SetupTokenManager& SetupToken;
    IPackageGenerationService& Packages;
    // Blocking work that ends soon: SQLite, the key store, files.
    BlockingPool& Pool;
    PasswordWork Passwords;
    // What each shard did lately; none: nothing is kept.
    const ShardActivityBook* ShardActivity = nullptr;
    // The appliance's status as GET /api/status answers it; blocking work.
    // None: the route answers 404.
    std::function<Json::Value()> Status = {};
    // The logins' and heartbeats' counts per minute and every shard's activity
    // as GET /api/activity answers it. None: the route answers 404.
    std::function<Json::Value()> Activity = {};
    // Where the appliances that share their accounts keep the session-sealing
    // key and the sessions ended by logging out; none: a key file in the data
    // directory and this process's memory.
    const SecretSlot* SessionKey = nullptr;
    EndedSessionStore* EndedSessions = nullptr;
    // Where operator actions are recorded; none: they are not.
    const AuditRecorder* Audit = nullptr;
};

}  // namespace quorvel

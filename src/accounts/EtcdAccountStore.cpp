/*
 * Keeps accounts as JSON values in etcd and changes them by optimistic transactions: read, build
 * the new value, commit only if the revisions read still hold, otherwise start again. New accounts
 * go through Import, which draws ids from a shared counter; edits go through Change, which
 * searches a full listing for the id because keys hold names. Both throw after MaxRounds lost
 * rounds. Two atomics carry state between calls: the change counter, moved by commits here and by
 * the watch, and the time an account was last seen, which lets HasUsers skip etcd for a while.
 */
#include "accounts/EtcdAccountStore.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "accounts/AccountInputRules.h"
#include "cluster/EtcdClient.h"
#include "cluster/SharedStateCall.h"
#include "core/Json.h"
#include "core/SharedStateError.h"

namespace quorvel {

namespace {

constexpr std::chrono::milliseconds UserPresenceRecheck{250};

// A value that is not a string takes the same path as an unparsable one, so both end in an error
// that names the key.
UtcTime ReadTime(const Json::Value& value, const std::string& key) {
    auto time = value.is_string() ? ParseStoreTime(value.get<std::string>()) : std::nullopt;
    if (!time) throw std::runtime_error("Malformed time in the account at " + key);
    return *time;
}

// Change writes nothing when this answers true, so a field added to AuthUser must be compared here
// too, or an edit of that field alone would be dropped while reported as done.
bool Same(const AuthUser& a, const AuthUser& b) {
    return a.Id == b.Id && a.Username == b.Username && a.PasswordHash == b.PasswordHash && a.Role == b.Role &&
           a.Enabled == b.Enabled && a.CreatedUtc == b.CreatedUtc && a.LastLoginUtc == b.LastLoginUtc &&
           a.SecurityStamp == b.SecurityStamp;
}

bool IsEnabledSuperAdmin(const AuthUser& user) { return user.Enabled && user.Role == Roles::SuperAdmin; }

// Empty text counts as 0, the same start as a counter that does not exist yet; text without a
// leading number, or a number beyond int64_t, throws.
int64_t ParseId(const std::string& text, const std::string& key) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        throw std::runtime_error("Malformed account id counter at " + key + ": '" + text + "'");
    }
}

// Other appliances rarely change the same account at once; this many rounds
// in a row lost means something keeps rewriting it.
constexpr int MaxRounds = 200;

// Being noreturn lets the bool functions end with this call instead of a return value.
[[noreturn]] void ThrowContended(const std::string& key) {
    throw std::runtime_error("The account at " + key + " kept changing under " + std::to_string(MaxRounds) +
                             " attempts to change it.");
}

}  // namespace

EtcdRange EtcdAccountStore::Range(const std::string& key, bool wholePrefix) const {
    return CallShared([&] { return etcd_.Range(key, wholePrefix); });
}

// False means a compared revision no longer held and nothing was written; failures of the call
// itself are thrown, so callers may treat false as a reason to read again.
bool EtcdAccountStore::Commit(EtcdTxn txn) const {
    return CallShared([&] { return etcd_.Txn(std::move(txn)).Succeeded; });
}

EtcdAccountStore::EtcdAccountStore(EtcdClient& etcd, std::string prefix, int passwordWorkFactor)
    : etcd_(etcd), prefix_(std::move(prefix)), passwordWorkFactor_(passwordWorkFactor) {
    // From the revision read now; with etcd away, from whenever it answers
    // (the count also moves whenever the watch stops, so nothing in between is trusted).
    int64_t from = 0;
    try {
        // The listing already reflects its own revision, so the watch starts one later: read at
        // 41, watch from 42. The client is called directly here so that its EtcdUnavailableError
        // can be caught and construction succeeds without etcd.
        from = etcd_.Range(AccountsPrefix(), true).Revision + 1;
    } catch (const EtcdUnavailableError&) {
    }
    auto noteChange = [this] { NoteChange(); };
    // Missed and Running move the count as well, since changes may have gone unseen around a gap.
    // A commit made here is counted by NoteChange and can be reported by the watch again, so the
    // count tells that something changed, not how many changes there were.
    watch_ = std::make_unique<EtcdPrefixWatch>(
        etcd_, AccountsPrefix(), from,
        EtcdPrefixWatch::Handlers{.Changed = [noteChange](const EtcdWatchBatch&) { noteChange(); },
                                  .Missed = [noteChange](int64_t) { noteChange(); },
                                  .Running = [noteChange](bool) { noteChange(); }});
}

EtcdAccountStore::~EtcdAccountStore() = default;

std::string EtcdAccountStore::UserKey(std::string_view username) const { return UsersPrefix() + std::string(username); }

std::string EtcdAccountStore::IdentityKey(std::string_view username) const {
    return prefix_ + "accounts/identities/" + AccountInputRules::Identity(username);
}

std::string EtcdAccountStore::Encode(const AuthUser& user) {
    // LastLoginUtc is written as null rather than left out, because Decode requires the key to be
    // present.
    Json::Value value = {
        {"Id", user.Id},
        {"Username", user.Username},
        {"PasswordHash", user.PasswordHash},
        {"Role", user.Role},
        {"Enabled", user.Enabled},
        {"CreatedUtc", FormatStoreTime(user.CreatedUtc)},
        {"LastLoginUtc", user.LastLoginUtc ? Json::Value(FormatStoreTime(*user.LastLoginUtc)) : Json::Value(nullptr)},
        {"SecurityStamp", user.SecurityStamp},
    };
    return Json::WriteCompact(value);
}

AuthUser EtcdAccountStore::Decode(const EtcdKeyValue& kv) {
    // With exceptions switched off, unparsable text gives a discarded value, which the object
    // check below rejects. Missing keys and wrong types throw from at() and get(), and are
    // rethrown with the account's key.
    const Json::Value value = Json::Value::parse(kv.Value, nullptr, false);
    try {
        if (!value.is_object()) throw std::runtime_error("not an object");
        AuthUser user;
        user.Id = value.at("Id").get<int64_t>();
        user.Username = value.at("Username").get<std::string>();
        user.PasswordHash = value.at("PasswordHash").get<std::string>();
        user.Role = value.at("Role").get<std::string>();
        user.Enabled = value.at("Enabled").get<bool>();
        user.CreatedUtc = ReadTime(value.at("CreatedUtc"), kv.Key);
        if (const auto& last = value.at("LastLoginUtc"); !last.is_null()) user.LastLoginUtc = ReadTime(last, kv.Key);
        user.SecurityStamp = value.at("SecurityStamp").get<std::string>();
        return user;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("Malformed account at " + kv.Key + ": " + e.what());
    }
}

void EtcdAccountStore::NoteUsersExist() const {
    // Raised to at least 1 because 0 stands for "not known". Relaxed order is enough: the number
    // guards no other data.
    usersSeenAt_.store(std::max<std::chrono::steady_clock::rep>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
                       std::memory_order_relaxed);
}

bool EtcdAccountStore::UsersKnownToExist() const {
    const auto seenAt = usersSeenAt_.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return seenAt != 0 && now - std::chrono::steady_clock::duration(seenAt) < UserPresenceRecheck;
}

bool EtcdAccountStore::HasUsers() const {
    if (UsersKnownToExist()) return true;
    // Only the users prefix is asked: the id counter and the identity keys also live under
    // accounts/ and would pass for accounts.
    const bool any = !Range(UsersPrefix(), true).Values.empty();
    if (any) {
        NoteUsersExist();
    } else {
        usersSeenAt_.store(0, std::memory_order_relaxed);
    }
    return any;
}

std::vector<EtcdAccountStore::Stored> EtcdAccountStore::ReadAll() const {
    std::vector<Stored> all;
    // One malformed value throws out of the whole listing, so GetUsers and Change fail rather than
    // work on a partial set.
    for (auto& kv : Range(UsersPrefix(), true).Values) {
        all.push_back(Stored{Decode(kv), kv.Key, kv.ModRevision});
    }
    return all;
}

std::optional<AuthUser> EtcdAccountStore::GetUser(std::string_view username) const {
    auto found = Range(UserKey(username), false);
    if (found.Values.empty()) return std::nullopt;
    return Decode(found.Values.front());
}

std::vector<AuthUser> EtcdAccountStore::GetUsers() const {
    std::vector<AuthUser> users;
    // etcd orders keys byte for byte, and the name ends each key.
    for (auto& stored : ReadAll()) users.push_back(std::move(stored.User));
    // An empty listing overrides the remembered sighting, so the next HasUsers asks etcd instead
    // of answering true for the rest of the 250 ms.
    if (users.empty()) usersSeenAt_.store(0, std::memory_order_relaxed);
    return users;
}

AccountStore::NewUser EtcdAccountStore::CreateUser(std::string_view username, std::string_view password,
                                                   std::string_view role) const {
    AuthUser user;
    user.Username = std::string(username);
    user.PasswordHash = PasswordHasher::Hash(password, passwordWorkFactor_);
    user.Role = std::string(role);
    user.CreatedUtc = UtcClock::Now();
    user.SecurityStamp = NewSecurityStamp();
    // A refusal does not say which key was taken, so the identity's holder is read afterwards.
    // With "Admin" stored, asking for "admin" returns SimilarTo "Admin", while asking for "Admin"
    // again throws. No holder found also throws, as there is no look-alike to report.
    if (!Import(user)) {
        auto holder = Range(IdentityKey(username), false);
        std::string existing = holder.Values.empty() ? std::string() : holder.Values.front().Value;
        if (existing == username || existing.empty()) {
            throw std::runtime_error("An account named '" + std::string(username) + "' exists already.");
        }
        return NewUser{.Created = false, .SimilarTo = existing};
    }
    NoteUsersExist();
    return NewUser{.Created = true};
}

bool EtcdAccountStore::Import(const AuthUser& imported) const {
    const std::string userKey = UserKey(imported.Username);
    const std::string identityKey = IdentityKey(imported.Username);
    for (int round = 0; round < MaxRounds; ++round) {
        auto lastId = Range(LastIdKey(), false);
        // etcd gives a key that does not exist the modification revision 0, so comparing with 0
        // demands absence. That covers the first account's counter here and the identity and name
        // keys below.
        const int64_t lastRevision = lastId.Values.empty() ? 0 : lastId.Values.front().ModRevision;
        const int64_t last = lastId.Values.empty() ? 0 : ParseId(lastId.Values.front().Value, LastIdKey());
        // Copied afresh each round, so an id assigned in a lost round is not kept but drawn again
        // from the new counter.
        AuthUser user = imported;
        if (user.Id == 0) user.Id = last + 1;
        // The counter, the name's identity and the name are one transaction:
        // a look-alike or an id taken at another appliance meanwhile makes it fail.
        EtcdTxn txn;
        txn.Compares = {{LastIdKey(), lastRevision}, {identityKey, 0}, {userKey, 0}};
        // The counter never goes down: at 7, a new account gets 8 and stores 8, an imported id 20
        // stores 20, and an imported id 3 leaves 7. It is put even when unchanged, which still
        // moves its revision and makes concurrent imports fail their compare.
        txn.Puts = {{LastIdKey(), std::to_string(std::max(last, user.Id))},
                    {identityKey, user.Username},
                    {userKey, Encode(user)}};
        if (Commit(std::move(txn))) {
            NoteChange();
            return true;
        }
        // Only the counter may have moved; a name or identity taken is a refusal.
        if (!Range(identityKey, false).Values.empty() || !Range(userKey, false).Values.empty()) {
            return false;
        }
    }
    ThrowContended(LastIdKey());
}

// Runs `edit` on a fresh copy in each round, so an edit must bear being repeated. False means that
// no account has the id or that the last enabled SuperAdmin would be lost.
bool EtcdAccountStore::Change(int64_t id, bool keepsSuperAdmin, const Edit& edit) const {
    for (int round = 0; round < MaxRounds; ++round) {
        auto all = ReadAll();
        auto target = std::find_if(all.begin(), all.end(), [id](const Stored& s) { return s.User.Id == id; });
        if (target == all.end()) return false;
        AuthUser changed = target->User;
        edit(changed);
        if (Same(changed, target->User)) return true;
        EtcdTxn txn;
        txn.Compares.push_back({target->Key, target->ModRevision});
        // Only an edit that ends an enabled SuperAdmin needs the extra compares; disabling an
        // ordinary Admin passes by. With 1 and 2 the last two, demoting both at once compares both
        // keys in each transaction: the first commit moves one revision, the second fails, reads
        // again, finds no others and returns false.
        if (keepsSuperAdmin && IsEnabledSuperAdmin(target->User) && !IsEnabledSuperAdmin(changed)) {
            // The others must still be enabled SuperAdmins when this one stops being one.
            std::size_t others = 0;
            for (const auto& stored : all) {
                if (stored.User.Id == id || !IsEnabledSuperAdmin(stored.User)) continue;
                txn.Compares.push_back({stored.Key, stored.ModRevision});
                ++others;
            }
            if (others == 0) return false;
        }
        txn.Puts.push_back({target->Key, Encode(changed)});
        if (Commit(std::move(txn))) {
            NoteChange();
            return true;
        }
    }
    ThrowContended(UsersPrefix() + "#" + std::to_string(id));
}

void EtcdAccountStore::UpdateLastLogin(int64_t id) const {
    // The time is taken once, so retries write the moment of the sign-in. The stamp stays as it
    // was, and an id that no longer exists is ignored.
    Change(id, false, [now = UtcClock::Now()](AuthUser& user) { user.LastLoginUtc = now; });
}

namespace {

// A change that leaves the value as it was keeps the stamp, and with it the
// account's sessions.
template <typename T>
void SetWithNewStamp(AuthUser& user, T AuthUser::*field, T value) {
    if (user.*field == value) return;
    user.*field = std::move(value);
    user.SecurityStamp = AccountStore::NewSecurityStamp();
}

}  // namespace

bool EtcdAccountStore::DisableUser(int64_t id) const {
    return Change(id, true, [](AuthUser& user) { SetWithNewStamp(user, &AuthUser::Enabled, false); });
}

bool EtcdAccountStore::EnableUser(int64_t id) const {
    return Change(id, false, [](AuthUser& user) { SetWithNewStamp(user, &AuthUser::Enabled, true); });
}

bool EtcdAccountStore::PromoteToSuperAdmin(int64_t id) const {
    // The value is made a std::string to match the field, as T is deduced from both arguments.
    return Change(id, false,
                  [](AuthUser& user) { SetWithNewStamp(user, &AuthUser::Role, std::string(Roles::SuperAdmin)); });
}

bool EtcdAccountStore::DemoteToAdmin(int64_t id) const {
    return Change(id, true, [](AuthUser& user) { SetWithNewStamp(user, &AuthUser::Role, std::string(Roles::Admin)); });
}

bool EtcdAccountStore::ResetPassword(int64_t id, std::string_view newPassword, std::string_view securityStamp) const {
    // Hashed before Change, because bcrypt is deliberately slow and the edit may run once per
    // round.
    const std::string hash = PasswordHasher::Hash(newPassword, passwordWorkFactor_);
    return Change(id, false, [&](AuthUser& user) {
        user.PasswordHash = hash;
        user.SecurityStamp = std::string(securityStamp);
    });
}

bool EtcdAccountStore::RenewSecurityStamp(int64_t id) const {
    // The new stamp always differs from the stored one in practice, so Change writes it rather
    // than taking the no-change exit.
    return Change(id, false, [](AuthUser& user) { user.SecurityStamp = NewSecurityStamp(); });
}

}  // namespace quorvel

#include "accounts/AccountStore.h"

#include "accounts/PasswordHasher.h"
#include "core/Random.h"

namespace quorvel {

namespace {

// The hash of a random password nobody knows, at the same cost as every
// stored hash: an unknown name costs the same verification as a known one.
constexpr std::string_view DummyPasswordHash = "$2a$12$Fp46qcjykIOSIN29y/4jAO2UD16i4iJdXxAu1rfEnik0ucjZHHbXi";

}  // namespace

std::optional<AuthUser> AccountStore::ValidateCredentials(std::string_view username, std::string_view password) const {
    auto user = GetUser(username);
    if (!user) {
        PasswordHasher::Verify(password, DummyPasswordHash);
        return std::nullopt;
    }
    if (!PasswordHasher::Verify(password, user->PasswordHash)) return std::nullopt;
    return user;
}

std::string AccountStore::NewSecurityStamp() { return Random::HexUpper(16); }

}  // namespace quorvel

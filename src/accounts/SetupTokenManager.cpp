#include "accounts/SetupTokenManager.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/Random.h"
#include "core/Text.h"

namespace quorvel {

namespace {

std::string NewToken() {
    return Random::HexUpper(2) + "-" + Random::HexUpper(2) + "-" + Random::HexUpper(2);
}

}  // namespace

SetupTokenManager::SetupTokenManager(std::string path) : path_(std::move(path)) {}

std::optional<std::string> SetupTokenManager::ReadStoredToken() const {
    auto bytes = AtomicFile::Read(path_);
    if (!bytes) return std::nullopt;
    return std::string(Text::Trim(Text::DecodeWithByteOrderMark(*bytes)));
}

std::string SetupTokenManager::GetOrCreateToken() const {
    if (auto stored = ReadStoredToken()) return *stored;
    std::string token = NewToken();
    // The token is a credential: the new file is readable by its owner only.
    AtomicFile::Write(path_, token, 0600);
    return token;
}

bool SetupTokenManager::ValidateToken(std::optional<std::string_view> token) const {
    if (!token) return false;
    auto stored = ReadStoredToken();
    // A file holding only white space must not let a request without a token through.
    if (!stored || stored->empty()) return false;
    return Text::ConstantTimeEquals(Text::ToUpperInvariant(*token), Text::ToUpperInvariant(*stored));
}

void SetupTokenManager::InvalidateToken() const {
    if (std::remove(path_.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "Cannot delete '" + path_ + "'");
    }
}

}  // namespace quorvel

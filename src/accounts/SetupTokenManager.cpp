#include "accounts/SetupTokenManager.h"

#include "core/FileSecretSlot.h"
#include "core/Random.h"
#include "core/Text.h"

namespace quorvel {

namespace {

std::string NewToken() {
    return Random::HexUpper(2) + "-" + Random::HexUpper(2) + "-" + Random::HexUpper(2);
}

std::string Decoded(const std::string& bytes) { return std::string(Text::Trim(Text::DecodeWithByteOrderMark(bytes))); }

}  // namespace

SetupTokenManager::SetupTokenManager(std::string path)
    : SetupTokenManager(std::make_shared<FileSecretSlot>(std::move(path))) {}

SetupTokenManager::SetupTokenManager(std::shared_ptr<const SecretSlot> slot) : slot_(std::move(slot)) {}

std::optional<std::string> SetupTokenManager::ReadStoredToken() const {
    auto bytes = slot_->Read();
    if (!bytes) return std::nullopt;
    return Decoded(*bytes);
}

std::string SetupTokenManager::GetOrCreateToken() const {
    if (auto stored = ReadStoredToken()) return *stored;
    // Of two appliances starting at once, both show the token that was kept.
    return Decoded(slot_->CreateIfAbsent(NewToken()));
}

bool SetupTokenManager::ValidateToken(std::optional<std::string_view> token) const {
    if (!token) return false;
    auto stored = ReadStoredToken();
    // Stored white space only must not let a request without a token through.
    if (!stored || stored->empty()) return false;
    return Text::ConstantTimeEquals(Text::ToUpperInvariant(*token), Text::ToUpperInvariant(*stored));
}

void SetupTokenManager::InvalidateToken() const { slot_->Remove(); }

}  // namespace quorvel

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/SecretSlot.h"

namespace quorvel {

// The one-time token that authorises creating the first account. It is kept
// (readable by its owner only) until setup is done: in a small text file, or
// wherever the appliances that share their accounts keep it.
class SetupTokenManager {
public:
    static constexpr const char* DefaultFileName = "setup.token";

    // In the file at `path`.
    explicit SetupTokenManager(std::string path = DefaultFileName);
    explicit SetupTokenManager(std::shared_ptr<const SecretSlot> slot);

    const std::string& Path() const { return slot_->Location(); }

    // The stored token, trimmed; a new XXXX-XXXX-XXXX token when none is stored.
    std::string GetOrCreateToken() const;
    // Whether `token` equals the stored one, ignoring letter case. The
    // presented token is not trimmed; none is never equal, and an empty stored
    // token matches nothing.
    bool ValidateToken(std::optional<std::string_view> token) const;
    // Removes the token; nothing happens when there is none.
    void InvalidateToken() const;

private:
    // The stored text, decoded and trimmed; none when nothing is stored.
    std::optional<std::string> ReadStoredToken() const;

    std::shared_ptr<const SecretSlot> slot_;
};

}  // namespace quorvel

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The one-time token that authorises creating the first account. It lives in
// a small text file (readable by its owner only) until setup is done.
class SetupTokenManager {
public:
    static constexpr const char* DefaultFileName = "setup.token";

    explicit SetupTokenManager(std::string path = DefaultFileName);

    const std::string& Path() const { return path_; }

    // The stored token, trimmed; a new XXXX-XXXX-XXXX token when there is no file.
    std::string GetOrCreateToken() const;
    // Whether `token` equals the stored one, ignoring letter case. The
    // presented token is not trimmed; none is never equal, and an empty stored
    // token matches nothing.
    bool ValidateToken(std::optional<std::string_view> token) const;
    // Deletes the file; nothing happens when there is none.
    void InvalidateToken() const;

private:
    // The file's text, decoded and trimmed; none when there is no file.
    std::optional<std::string> ReadStoredToken() const;

    std::string path_;
};

}  // namespace quorvel

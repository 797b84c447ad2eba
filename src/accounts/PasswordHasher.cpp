/*
 * Makes and checks bcrypt hashes through libxcrypt. Hash draws a salt, builds a setting string
 * from it and the cost, and runs the password through that; Verify takes the stored hash itself as
 * the setting, since a bcrypt string begins with its version, cost and salt. Both run inside a
 * CryptWork and use IsWellFormed to check the text.
 */
#include "accounts/PasswordHasher.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/Random.h"

namespace quorvel::PasswordHasher {

namespace {

constexpr size_t BcryptLength = 60;
// bcrypt reads at most this many bytes of the password; passing no more keeps
// long passwords within libxcrypt's own input limit without changing a hash.
constexpr size_t BcryptKeyBytes = 72;

bool IsBcryptBase64(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Holds the password copy and libxcrypt's work area; wipes both.
struct CryptWork {
    crypt_data Data{};
    std::string Phrase;

    explicit CryptWork(std::string_view password) : Phrase(password.substr(0, BcryptKeyBytes)) {}
    ~CryptWork() {
        OPENSSL_cleanse(&Data, sizeof Data);
        OPENSSL_cleanse(Phrase.data(), Phrase.size());
    }
    // A copy would be one more place that holds the password.
    CryptWork(const CryptWork&) = delete;
    CryptWork& operator=(const CryptWork&) = delete;

    // The hash string, or none when libxcrypt refuses.
    const char* Run(const char* setting) {
        // The result points into Data and so lives no longer than this object. Failure shows as
        // null or as a string starting with '*', which no bcrypt hash does.
        const char* result = crypt_rn(Phrase.c_str(), setting, &Data, static_cast<int>(sizeof Data));
        if (result == nullptr || result[0] == '*') return nullptr;
        return result;
    }
};

}  // namespace

bool IsWellFormed(std::string_view hash) {
    // The length comes first, so that each fixed index below is in range.
    if (hash.size() != BcryptLength) return false;
    if (hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$') {
        return false;
    }
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') return false;
    // The digits "12" give 1 * 10 + 2 = 12, that is 2^12 rounds; bcrypt knows no cost below 4 or
    // above 31.
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (size_t i = 7; i < BcryptLength; ++i) {
        if (!IsBcryptBase64(hash[i])) return false;
    }
    return true;
}

std::string Hash(std::string_view password) { return Hash(password, WorkFactor); }

std::string Hash(std::string_view password, int workFactor) {
    if (password.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("A password must not contain a NUL character.");
    }
    std::string salt = Random::Bytes(16);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* made = crypt_gensalt_rn("$2a$", static_cast<unsigned long>(workFactor), salt.data(),
                                        static_cast<int>(salt.size()), setting, sizeof setting);
    OPENSSL_cleanse(salt.data(), salt.size());
    if (made == nullptr) throw std::system_error(errno, std::generic_category(), "bcrypt salt generation failed");

    CryptWork work(password);
    const char* result = work.Run(setting);
    if (result == nullptr || !IsWellFormed(result)) {
        throw std::system_error(errno, std::generic_category(), "bcrypt hashing failed");
    }
    return std::string(result);
}

bool Verify(std::string_view password, std::string_view storedHash) {
    if (!IsWellFormed(storedHash)) throw MalformedPasswordHash("The stored password hash is not a bcrypt hash.");
    // No hash is ever made of such a password, so none can match it.
    if (password.find('\0') != std::string_view::npos) return false;

    // libxcrypt needs a terminated string, which a string_view does not promise.
    std::string setting(storedHash);
    CryptWork work(password);
    const char* result = work.Run(setting.c_str());
    if (result == nullptr) throw MalformedPasswordHash("The stored password hash is not a bcrypt hash.");
    // The comparison below reads exactly 60 bytes of both sides, so the result must be that long.
    if (std::strlen(result) != BcryptLength) return false;
    return CRYPTO_memcmp(result, storedHash.data(), BcryptLength) == 0;
}

}  // namespace quorvel::PasswordHasher

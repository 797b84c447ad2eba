/*
 * Builds and parses the signatures of registration frames, in a legacy form and a stamped one.
 * Stamped writes a field from a time and a nonce, and Parse splits such a field back into its
 * parts. The expected HMAC can be rebuilt from those parts with StampedMessage and HmacHex, then
 * compared through MacMatches. Parse judges only the shape, not the HMAC or the age of the time.
 */
#include "federation/FrameSignature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

#include "core/Text.h"

namespace quorvel {

namespace {

bool IsHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

// The returned views point into the caller's text, so the result must not outlive that buffer.
std::optional<StampedSignature> StampedSignature::Parse(std::string_view field) {
    if (!Claims(field)) return std::nullopt;
    field.remove_prefix(Prefix.size());
    const size_t dot = field.find('.');
    // At most 18 digits keeps the sum below 10^18, inside int64_t, so the loop needs no overflow
    // check.
    if (dot == std::string_view::npos || dot == 0 || dot > 18) return std::nullopt;
    StampedSignature stamped;
    stamped.SecondsText = field.substr(0, dot);
    for (char c : stamped.SecondsText) {
        if (c < '0' || c > '9') return std::nullopt;
        stamped.UnixSeconds = stamped.UnixSeconds * 10 + (c - '0');
    }
    field.remove_prefix(dot + 1);
    // The rest must be exactly 32 + 1 + 64 = 97 characters, so index 32 exists when it is read and
    // nothing can follow the HMAC.
    if (field.size() != NonceDigits + 1 + MacDigits || field[NonceDigits] != '.') return std::nullopt;
    stamped.Nonce = field.substr(0, NonceDigits);
    stamped.Mac = field.substr(NonceDigits + 1);
    if (!IsHex(stamped.Nonce) || !IsHex(stamped.Mac)) return std::nullopt;
    return stamped;
}

std::string FrameSignature::HmacHex(std::string_view secretKey, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secretKey.data(), static_cast<int>(secretKey.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 computation failed");
    }
    return Text::HexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string FrameSignature::Legacy(std::string_view secretKey, std::string_view shardId,
                                   std::string_view shardName) {
    std::string message;
    message.reserve(shardId.size() + 1 + shardName.size());
    message.append(shardId).append(":").append(shardName);
    return HmacHex(secretKey, message);
}

std::string FrameSignature::StampedMessage(std::string_view signedText, std::string_view secondsText,
                                           std::string_view nonce) {
    std::string message;
    message.reserve(signedText.size() + secondsText.size() + 1 + nonce.size());
    message.append(signedText).append(secondsText).append(".").append(nonce);
    return message;
}

std::string FrameSignature::Stamped(std::string_view secretKey, std::string_view signedText, int64_t unixSeconds,
                                    std::string_view nonce) {
    // The same digits go into the field and under the HMAC; a negative time would give a '-' that
    // Parse refuses.
    const std::string seconds = std::to_string(unixSeconds);
    return std::string(StampedSignature::Prefix) + seconds + "." + std::string(nonce) + "." +
           HmacHex(secretKey, StampedMessage(signedText, seconds, nonce));
}

bool FrameSignature::MacMatches(std::string_view expectedUpper, std::string_view presented) {
    // Only the presented side is folded, as HmacHex already gives upper case.
    return Text::ConstantTimeEquals(expectedUpper, Text::ToUpperInvariant(presented));
}

}  // namespace quorvel

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The signature field of a registration frame. The legacy form signs only
// "id:name" and so never changes; the stamped form ("v2.<unix seconds>.<32
// hex nonce>.<64 hex HMAC>") signs the frame's own text, a time and a nonce.
struct StampedSignature {
    int64_t UnixSeconds = 0;
    // The parts as sent: the HMAC covers these characters.
    std::string_view SecondsText;
    std::string_view Nonce;
    std::string_view Mac;

    static constexpr std::string_view Prefix = "v2.";
    static constexpr std::size_t NonceDigits = 32;
    static constexpr std::size_t MacDigits = 64;

    // Whether the field claims the stamped form (then only that form is tried).
    static bool Claims(std::string_view field) { return field.starts_with(Prefix); }
    // None when the field is not a well-formed stamped signature.
    static std::optional<StampedSignature> Parse(std::string_view field);
};

namespace FrameSignature {

// HMAC-SHA256 keyed by the UTF-8 bytes of the secret's text, as 64 upper-case hex digits.
std::string HmacHex(std::string_view secretKey, std::string_view message);

// The legacy form: over "id:name".
std::string Legacy(std::string_view secretKey, std::string_view shardId, std::string_view shardName);

// What the stamped form's HMAC covers.
std::string StampedMessage(std::string_view signedText, std::string_view secondsText, std::string_view nonce);

// The stamped form's whole field for `signedText` (the request line up to and
// including the "|" before the signature), a time and a nonce.
std::string Stamped(std::string_view secretKey, std::string_view signedText, int64_t unixSeconds,
                    std::string_view nonce);

// Constant-time comparison of a presented hex MAC (either letter case) with
// the expected upper-case one.
bool MacMatches(std::string_view expectedUpper, std::string_view presented);

}  // namespace FrameSignature

}  // namespace quorvel

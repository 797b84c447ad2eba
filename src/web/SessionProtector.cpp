/*
 * Turns session tickets into cookie text and back, with AES-256-GCM under one server key. Seal
 * writes the ticket as JSON, encrypts it and encodes the result as base64url; Open undoes these
 * steps in reverse and gives nothing when one fails or the ticket's time is over. Both must agree
 * on the key, the associated data and the field names, or existing cookies stop opening. Issue,
 * renewal and sign-out all take their end time from ExpiryFor.
 */
#include "web/SessionProtector.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "core/FileSecretSlot.h"
#include "core/Json.h"
#include "core/Random.h"
#include "core/Text.h"

namespace quorvel {

namespace {

// A sealed value is nonce, ciphertext, tag, so changing either size moves the offsets in both Seal
// and Open.
constexpr size_t NonceBytes = 12;
constexpr size_t TagBytes = 16;
// Binds every sealed value to its use and format version.
constexpr std::string_view AssociatedData = "QuorvelAuth.v2";
constexpr size_t SessionIdBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw std::runtime_error("OpenSSL could not allocate a cipher context");
    return context;
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP_EncodeBlock also writes a closing zero byte, hence the extra one. For 32 bytes the buffer is
// 4 * 11 + 1 = 45, of which 44 are kept, and dropping one '=' leaves 43 characters.
std::string Base64UrlEncode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(Bytes(out), Bytes(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// Accepts just the unpadded URL alphabet: '=', '+', '/' and blanks are refused.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-') {
            standard += '+';
        } else if (c == '_') {
            standard += '/';
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            standard += c;
        } else {
            return std::nullopt;
        }
    }
    // One leftover character holds 6 bits, too few for a byte.
    if (standard.size() % 4 == 1) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off again: 43
    // characters get one '=', decode to 33 bytes and leave 32.
    size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(Bytes(out), Bytes(standard), static_cast<int>(standard.size()));
    if (written < 0) return std::nullopt;
    out.resize(static_cast<size_t>(written) - padding);
    // One text per value: unused low bits of the last character must be zero.
    if (Base64UrlEncode(out) != text) return std::nullopt;
    return out;
}

bool IsHexKey(std::string_view text) {
    if (text.size() != 2 * SessionProtector::KeyBytes) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Expects text that passed IsHexKey: the length must be even, and std::stoi throws where it finds
// no digit. "1F" becomes the byte 31.
std::string FromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace

SessionProtector::SessionProtector(std::string key, double absoluteLifetimeSeconds)
    : key_(std::move(key)), absoluteLifetimeSeconds_(absoluteLifetimeSeconds) {
    // OpenSSL reads 32 key bytes through a bare pointer, so a shorter key must be stopped here.
    if (key_.size() != KeyBytes) throw std::invalid_argument("A session key has 32 bytes.");
}

SessionProtector::~SessionProtector() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string SessionProtector::LoadOrCreateKey(const std::string& path) { return LoadOrCreateKey(FileSecretSlot(path)); }

std::string SessionProtector::LoadOrCreateKey(const SecretSlot& slot) {
    std::string stored = slot.Read().value_or(std::string());
    // The slot's answer is used instead of the key just drawn, which matters if another process
    // stored one in between.
    if (stored.empty()) stored = slot.CreateIfAbsent(Text::HexUpper(Random::Bytes(KeyBytes)));
    std::string_view text = Text::Trim(stored);
    // A malformed key is reported, not replaced: a new key would open none of the cookies sealed
    // before.
    if (!IsHexKey(text)) {
        throw std::runtime_error("The session key " + slot.Location() + " does not hold a 64-digit hexadecimal key.");
    }
    return FromHex(text);
}

SessionTicket SessionProtector::Issue(SessionIdentity identity, std::string securityStamp) const {
    return Issue(std::move(identity), std::move(securityStamp), UtcClock::Now());
}

SessionTicket SessionProtector::Issue(SessionIdentity identity, std::string securityStamp, UtcTime now) const {
    return SessionTicket{std::move(identity), now,          ExpiryFor(now, now), Random::HexUpper(SessionIdBytes),
                         std::move(securityStamp), now};
}

SessionTicket SessionProtector::Renew(const SessionTicket& ticket, UtcTime now) const {
    SessionTicket renewed = ticket;
    renewed.IssuedUtc = now;
    renewed.ExpiresUtc = ExpiryFor(now, ticket.StartedUtc);
    return renewed;
}

// The earlier of two limits wins. If LifetimeSeconds were 100 and the absolute lifetime 250, a
// ticket issued 200 seconds after the start would expire at 250, not 300.
UtcTime SessionProtector::ExpiryFor(UtcTime issued, UtcTime started) const {
    return std::min(issued.AddSeconds(LifetimeSeconds), started.AddSeconds(absoluteLifetimeSeconds_));
}

UtcTime SessionProtector::EndOfSession(const SessionTicket& ticket, UtcTime endedAt) const {
    return ExpiryFor(endedAt, ticket.StartedUtc);
}

std::string SessionProtector::Seal(const SessionTicket& ticket) const {
    Json::Value payload = Json::Value::object();
    payload["name"] = ticket.Identity.Name;
    // An absent role is written as null; Open then leaves it unset but still accepts the ticket.
    payload["role"] = ticket.Identity.Role ? Json::Value(*ticket.Identity.Role) : Json::Value(nullptr);
    payload["auth"] = ticket.Identity.AuthenticationType;
    payload["issuer"] = ticket.Identity.Issuer;
    payload["issued"] = ticket.IssuedUtc.Ticks;
    payload["expires"] = ticket.ExpiresUtc.Ticks;
    payload["sid"] = ticket.SessionId;
    payload["stamp"] = ticket.SecurityStamp;
    payload["started"] = ticket.StartedUtc.Ticks;
    std::string plain = Json::WriteCompact(payload);

    // GCM must not use the same nonce twice under one key, so each seal draws a new one and stores
    // it in front.
    std::string nonce = Random::Bytes(NonceBytes);
    std::string sealed = nonce;
    sealed.resize(NonceBytes + plain.size() + TagBytes);
    auto context = NewContext();
    int length = 0;
    int total = 0;
    // The order matters: the nonce length is set before key and nonce are given, and the
    // associated data goes in, with a null output, before the plaintext. The chain stops at the
    // first failing call.
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(context.get(), nullptr, nullptr, Bytes(key_), Bytes(nonce)) == 1 &&
              EVP_EncryptUpdate(context.get(), nullptr, &length, Bytes(AssociatedData),
                                static_cast<int>(AssociatedData.size())) == 1 &&
              EVP_EncryptUpdate(context.get(), Bytes(sealed) + NonceBytes, &length, Bytes(plain),
                                static_cast<int>(plain.size())) == 1;
    // Here length is the size of the last update. GCM adds no padding, so the ciphertext is as
    // long as the plaintext and the final call writes no bytes.
    total = length;
    ok = ok && EVP_EncryptFinal_ex(context.get(), Bytes(sealed) + NonceBytes + total, &length) == 1;
    // The tag can be fetched only after the final call.
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagBytes,
                                   Bytes(sealed) + NonceBytes + plain.size()) == 1;
    // Wiped before the check, so a failed seal clears this buffer too.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) throw std::runtime_error("OpenSSL could not seal a session");
    return Base64UrlEncode(sealed);
}

std::optional<SessionTicket> SessionProtector::Open(std::string_view cookieValue, UtcTime now) const {
    auto sealed = Base64UrlDecode(cookieValue);
    // At least 28 bytes are needed, which also keeps the subtraction below from wrapping: 128
    // bytes leave 100 of ciphertext.
    if (!sealed || sealed->size() < NonceBytes + TagBytes) return std::nullopt;
    const size_t cipherLength = sealed->size() - NonceBytes - TagBytes;
    std::string plain(cipherLength, '\0');
    std::string tag = sealed->substr(NonceBytes + cipherLength);
    auto context = NewContext();
    int length = 0;
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(context.get(), nullptr, nullptr, Bytes(key_), Bytes(*sealed)) == 1 &&
              EVP_DecryptUpdate(context.get(), nullptr, &length, Bytes(AssociatedData),
                                static_cast<int>(AssociatedData.size())) == 1 &&
              EVP_DecryptUpdate(context.get(), Bytes(plain), &length, Bytes(*sealed) + NonceBytes,
                                static_cast<int>(cipherLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, Bytes(tag)) == 1;
    int finalLength = 0;
    // The tag is compared here, so nothing in plain may be used before this call succeeds.
    ok = ok && EVP_DecryptFinal_ex(context.get(), Bytes(plain) + length, &finalLength) == 1;
    if (!ok) return std::nullopt;

    // Authenticated, so made by this server; still read defensively.
    auto payload = Json::Value::parse(plain, nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    // Gives a pointer into payload, valid while payload lives, or null for a field that is missing
    // or not a string.
    auto text = [&](const char* name) -> const std::string* {
        auto it = payload.find(name);
        return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto ticks = [&](const char* name) -> std::optional<int64_t> {
        auto it = payload.find(name);
        if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    const std::string* name = text("name");
    const std::string* auth = text("auth");
    const std::string* issuer = text("issuer");
    const std::string* sessionId = text("sid");
    const std::string* stamp = text("stamp");
    auto issued = ticks("issued");
    auto expires = ticks("expires");
    auto started = ticks("started");
    if (!name || !auth || !issuer || !sessionId || !stamp || !issued || !expires || !started) return std::nullopt;
    SessionTicket ticket;
    ticket.Identity.Name = *name;
    if (const std::string* role = text("role")) ticket.Identity.Role = *role;
    ticket.Identity.AuthenticationType = *auth;
    ticket.Identity.Issuer = *issuer;
    ticket.IssuedUtc = UtcTime{*issued};
    ticket.ExpiresUtc = UtcTime{*expires};
    ticket.SessionId = *sessionId;
    ticket.SecurityStamp = *stamp;
    ticket.StartedUtc = UtcTime{*started};
    // At the very instant of expiry the ticket is already refused. The second test uses the
    // absolute lifetime set now, so lowering it also shortens sessions sealed earlier.
    if (now >= ticket.ExpiresUtc || now >= ticket.StartedUtc.AddSeconds(absoluteLifetimeSeconds_)) return std::nullopt;
    return ticket;
}

// True past half the lifetime, and only if renewing gains time. A ticket issued at 0 and expiring
// at 100 waits at 50 and is due at 51, unless the absolute limit already caps it at 100.
bool SessionProtector::NeedsRenewal(const SessionTicket& ticket, UtcTime now) const {
    const double lifetime = ticket.ExpiresUtc.SecondsSince(ticket.IssuedUtc);
    return now.SecondsSince(ticket.IssuedUtc) > lifetime / 2 && ExpiryFor(now, ticket.StartedUtc) > ticket.ExpiresUtc;
}

}  // namespace quorvel

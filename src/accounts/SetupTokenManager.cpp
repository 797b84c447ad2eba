#include "accounts/SetupTokenManager.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/Random.h"
#include "core/Text.h"

namespace quorvel {

namespace {

constexpr UChar32 Replacement = 0xFFFD;

void AppendUtf8(std::string& out, UChar32 c) {
    if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = Replacement;
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    auto unit = [&](size_t i) {
        auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        return static_cast<uint16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    std::string out;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            uint16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD there
    }
    if (i < bytes.size()) AppendUtf8(out, Replacement);
    return out;
}

std::string DecodeUtf32(std::string_view bytes, bool bigEndian) {
    std::string out;
    size_t i = 0;
    for (; i + 3 < bytes.size(); i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            auto b = static_cast<uint8_t>(bytes[i + (bigEndian ? k : 3 - k)]);
            v = (v << 8) | b;
        }
        AppendUtf8(out, v > 0x10FFFF ? Replacement : static_cast<UChar32>(v));
    }
    if (i < bytes.size()) AppendUtf8(out, Replacement);
    return out;
}

// The file as text: a byte-order mark picks the encoding and is dropped;
// without one the bytes are UTF-8.
std::string DecodeText(std::string_view bytes) {
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    if (starts("\xEF\xBB\xBF"sv)) return Text::DecodeUtf8Lenient(bytes.substr(3));
    if (starts("\xFF\xFE\x00\x00"sv)) return DecodeUtf32(bytes.substr(4), false);
    if (starts("\x00\x00\xFE\xFF"sv)) return DecodeUtf32(bytes.substr(4), true);
    if (starts("\xFF\xFE"sv)) return DecodeUtf16(bytes.substr(2), false);
    if (starts("\xFE\xFF"sv)) return DecodeUtf16(bytes.substr(2), true);
    return Text::DecodeUtf8Lenient(bytes);
}

std::string NewToken() {
    return Random::HexUpper(2) + "-" + Random::HexUpper(2) + "-" + Random::HexUpper(2);
}

}  // namespace

SetupTokenManager::SetupTokenManager(std::string path) : path_(std::move(path)) {}

std::optional<std::string> SetupTokenManager::ReadStoredToken() const {
    auto bytes = AtomicFile::Read(path_);
    if (!bytes) return std::nullopt;
    return std::string(Text::Trim(DecodeText(*bytes)));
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

#include "federation/RegistrationFrame.h"

#include <unicode/utf8.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/Text.h"

namespace quorvel {

namespace {

void AppendCodePoint(std::string& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<size_t>(length));
}

uint32_t Byte(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

bool RequestLineReader::DetectEncoding(bool finished) {
    // Longest first: FF FE 00 00 is UTF-32 LE, not UTF-16 LE followed by U+0000.
    static constexpr std::array<std::pair<std::string_view, Encoding>, 5> marks{{
        {std::string_view("\xFF\xFE\x00\x00", 4), Encoding::Utf32Le},
        {std::string_view("\x00\x00\xFE\xFF", 4), Encoding::Utf32Be},
        {std::string_view("\xEF\xBB\xBF", 3), Encoding::Utf8},
        {std::string_view("\xFE\xFF", 2), Encoding::Utf16Be},
        {std::string_view("\xFF\xFE", 2), Encoding::Utf16Le},
    }};
    std::string_view received(pending_);
    if (!finished) {
        for (const auto& [mark, encoding] : marks) {
            if (received.size() < mark.size() && mark.starts_with(received)) return false;
        }
    }
    encoding_ = Encoding::Utf8;
    for (const auto& [mark, encoding] : marks) {
        if (received.starts_with(mark)) {
            encoding_ = encoding;
            pending_.erase(0, mark.size());
            break;
        }
    }
    return true;
}

void RequestLineReader::DecodePending(bool finished) {
    switch (encoding_) {
        case Encoding::Unknown:
            return;
        case Encoding::Utf8:
            text_ += pending_;
            pending_.clear();
            return;
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            const bool little = encoding_ == Encoding::Utf16Le;
            auto unitAt = [&](size_t i) {
                return little ? Byte(pending_, i) | (Byte(pending_, i + 1) << 8)
                              : (Byte(pending_, i) << 8) | Byte(pending_, i + 1);
            };
            size_t i = 0;
            while (i + 2 <= pending_.size()) {
                uint32_t unit = unitAt(i);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (i + 4 > pending_.size()) {
                        if (!finished) break;
                        AppendCodePoint(text_, 0xFFFD);
                        i += 2;
                        continue;
                    }
                    uint32_t next = unitAt(i + 2);
                    if (next >= 0xDC00 && next <= 0xDFFF) {
                        AppendCodePoint(text_, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                        i += 4;
                    } else {
                        AppendCodePoint(text_, 0xFFFD);
                        i += 2;
                    }
                    continue;
                }
                AppendCodePoint(text_, unit);  // a lone low surrogate becomes U+FFFD there
                i += 2;
            }
            pending_.erase(0, i);
            break;
        }
        case Encoding::Utf32Le:
        case Encoding::Utf32Be: {
            const bool little = encoding_ == Encoding::Utf32Le;
            size_t i = 0;
            for (; i + 4 <= pending_.size(); i += 4) {
                uint32_t c = little ? Byte(pending_, i) | (Byte(pending_, i + 1) << 8) | (Byte(pending_, i + 2) << 16) |
                                          (Byte(pending_, i + 3) << 24)
                                    : (Byte(pending_, i) << 24) | (Byte(pending_, i + 1) << 16) |
                                          (Byte(pending_, i + 2) << 8) | Byte(pending_, i + 3);
                AppendCodePoint(text_, c);
            }
            pending_.erase(0, i);
            break;
        }
    }
    if (finished && !pending_.empty()) {
        AppendCodePoint(text_, 0xFFFD);
        pending_.clear();
    }
}

RequestLineReader::Status RequestLineReader::Scan(bool finished) {
    size_t end = text_.find_first_of("\r\n");
    if (end != std::string::npos) {
        if (end > MaxLineBytes) return Status::TooLong;
        // A CR as the last character so far: the next one decides whether it is CR LF.
        if (text_[end] == '\r' && end + 1 == text_.size() && !finished) return Status::NeedMore;
        line_ = Text::DecodeUtf8Lenient(std::string_view(text_).substr(0, end));
        return Status::Line;
    }
    if (text_.size() > MaxLineBytes) return Status::TooLong;
    if (!finished) return Status::NeedMore;
    if (text_.empty()) return Status::NoLine;
    line_ = Text::DecodeUtf8Lenient(text_);
    return Status::Line;
}

RequestLineReader::Status RequestLineReader::Feed(std::string_view bytes) {
    if (done_) return result_;
    pending_.append(bytes);
    if (encoding_ == Encoding::Unknown && !DetectEncoding(false)) return Status::NeedMore;
    DecodePending(false);
    Status status = Scan(false);
    if (status != Status::NeedMore) {
        done_ = true;
        result_ = status;
    }
    return status;
}

RequestLineReader::Status RequestLineReader::Finish() {
    if (done_) return result_;
    if (encoding_ == Encoding::Unknown) DetectEncoding(true);
    DecodePending(true);
    done_ = true;
    result_ = Scan(true);
    return result_;
}

bool ParseFederationFlag(std::string_view field) {
    if (field == "1") return true;
    if (field.size() != 4) return false;
    static constexpr std::string_view True = "true";
    for (size_t i = 0; i < 4; ++i) {
        char c = field[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != True[i]) return false;
    }
    return true;
}

RegistrationRequest ParseRegistrationLine(std::string_view line) {
    RegistrationRequest request;
    if (Text::IsNullOrWhiteSpace(line)) return request;

    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (fields.size() != 11 || fields[0] != "REG") {
        request.Result = RegistrationRequest::Kind::Malformed;
        return request;
    }

    request.Result = RegistrationRequest::Kind::InvalidFields;
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(fields[3]), error);
    if (error) return request;
    auto loginPort = Text::TryParseInt32(fields[4]);
    if (!loginPort) return request;
    auto gamePort = Text::TryParseInt32(fields[5]);
    if (!gamePort) return request;
    auto load = Text::TryParseUInt8(fields[6]);
    if (!load) return request;
    auto players = Text::TryParseUInt16(fields[7]);
    if (!players) return request;
    auto timeZone = Text::TryParseUInt8(fields[8]);
    if (!timeZone) return request;

    auto shard = std::make_shared<RegisteredShard>();
    shard->ShardId = std::string(Text::Trim(fields[1]));
    shard->ShardName = std::string(Text::Trim(fields[2]));
    shard->PublicIp = address;
    shard->LoginPort = *loginPort;
    shard->GamePort = *gamePort;
    shard->LoadPercent.store(*load, std::memory_order_relaxed);
    shard->CurrentPlayers = *players;
    shard->TimeZone.store(*timeZone, std::memory_order_relaxed);
    shard->IsFederated = ParseFederationFlag(fields[9]);

    request.Result = RegistrationRequest::Kind::Frame;
    request.Shard = std::move(shard);
    request.Signature = std::string(Text::Trim(fields[10]));
    return request;
}

}  // namespace quorvel

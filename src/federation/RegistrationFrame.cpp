/*
 * Turns the bytes of a registration connection into a parsed request in two separate stages.
 * RequestLineReader settles the encoding, moves bytes from pending_ to text_ and scans text_ for a
 * line end; the first final status is kept and given for every later call. ParseRegistrationLine
 * then splits the finished line at its bars and converts the fields, building a shard record when
 * all of them parse. Signatures are extracted here but not checked.
 */
#include "federation/RegistrationFrame.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/Text.h"

namespace quorvel {

bool RequestLineReader::DetectEncoding(bool finished) {
    // The start of a mark can be split between reads, so a prefix that may still become one waits
    // for more bytes. At the end of the stream no more will come, and the decision is made on what
    // is there.
    if (!finished && Text::CouldGrowIntoByteOrderMark(pending_)) return false;
    const Text::ByteOrderMark mark = Text::ReadByteOrderMark(pending_);
    encoding_ = mark.Selected;
    pending_.erase(0, mark.Length);
    return true;
}

void RequestLineReader::DecodePending(bool finished) {
    if (!encoding_) return;
    if (*encoding_ == Text::Encoding::Utf8) {
        // Kept as received: the length limit counts these bytes, and Scan decodes the line.
        text_ += pending_;
        pending_.clear();
        return;
    }
    // Just the bytes reported as consumed are dropped; a character cut off by the end of a read
    // stays pending until the rest arrives.
    pending_.erase(0, Text::AppendAsUtf8(text_, pending_, *encoding_, finished));
}

RequestLineReader::Status RequestLineReader::Scan(bool finished) {
    size_t end = text_.find_first_of("\r\n");
    if (end != std::string::npos) {
        // The line end itself does not count: 4096 bytes followed by LF pass, 4097 do not.
        if (end > MaxLineBytes) return Status::TooLong;
        // A CR as the last character so far: the next one decides whether it is CR LF.
        if (text_[end] == '\r' && end + 1 == text_.size() && !finished) return Status::NeedMore;
        line_ = Text::DecodeUtf8Lenient(std::string_view(text_).substr(0, end));
        return Status::Line;
    }
    // Without a line end the limit applies to all text so far, which stops a peer from growing the
    // buffer by never ending its line.
    if (text_.size() > MaxLineBytes) return Status::TooLong;
    if (!finished) return Status::NeedMore;
    if (text_.empty()) return Status::NoLine;
    // A line cut off by the end of the stream still counts as a line.
    line_ = Text::DecodeUtf8Lenient(text_);
    return Status::Line;
}

RequestLineReader::Status RequestLineReader::Feed(std::string_view bytes) {
    if (done_) return result_;
    pending_.append(bytes);
    if (!encoding_ && !DetectEncoding(false)) return Status::NeedMore;
    DecodePending(false);
    Status status = Scan(false);
    if (status != Status::NeedMore) {
        // The result is final from here on, so bytes after the line end are ignored.
        done_ = true;
        result_ = status;
    }
    return status;
}

RequestLineReader::Status RequestLineReader::Finish() {
    if (done_) return result_;
    if (!encoding_) DetectEncoding(true);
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

namespace {

// A port no connection can use would only fail later, at every login's query.
std::optional<int32_t> TryParsePort(std::string_view field) {
    const std::optional<int32_t> port = Text::TryParseInt32(field);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return port;
}

}  // namespace

RegistrationRequest ParseRegistrationLine(std::string_view line) {
    RegistrationRequest request;
    if (Text::IsNullOrWhiteSpace(line)) return request;

    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t bar = line.find('|', start);
        // Empty fields are kept: "a||b" gives three. Eleven fields therefore mean exactly ten
        // bars, and a bar inside a name makes the frame malformed.
        fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (fields.size() != 11 || fields[0] != "REG") {
        request.Result = RegistrationRequest::Kind::Malformed;
        return request;
    }

    // Set ahead of the conversions, so each early return below reports InvalidFields without a
    // shard.
    request.Result = RegistrationRequest::Kind::InvalidFields;
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(fields[3]), error);
    if (error) return request;
    auto loginPort = TryParsePort(fields[4]);
    if (!loginPort) return request;
    auto gamePort = TryParsePort(fields[5]);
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
    // Uses the untrimmed size of the last field, so blanks around the signature are cut off with
    // it. A 60-byte line whose last field has 8 bytes leaves the first 52, ending in the bar.
    request.SignedText = std::string(line.substr(0, line.size() - fields[10].size()));
    return request;
}

}  // namespace quorvel

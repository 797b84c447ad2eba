#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Text.h"
#include "federation/RegisteredShard.h"

namespace quorvel {

// Assembles the one request line of a registration connection from the bytes
// as they arrive. A leading byte-order mark selects UTF-8, UTF-16 or UTF-32
// (UTF-8 without one); the line is handed out as valid UTF-8, invalid
// sequences replaced by U+FFFD.
class RequestLineReader {
public:
    // Longest line content accepted, in bytes as received (UTF-8) or as
    // decoded to UTF-8 (UTF-16, UTF-32).
    static constexpr std::size_t MaxLineBytes = 4096;

    enum class Status {
        NeedMore,  // no complete line yet
        Line,      // Line() holds the request line
        NoLine,    // the stream ended before any character
        TooLong,   // the line exceeds MaxLineBytes
    };

    Status Feed(std::string_view bytes);
    // The peer closed its sending direction.
    Status Finish();
    const std::string& Line() const { return line_; }

private:
    bool DetectEncoding(bool finished);
    void DecodePending(bool finished);
    Status Scan(bool finished);

    std::optional<Text::Encoding> encoding_;  // none until the mark, if any, is known
    std::string pending_;  // received bytes not yet decoded
    std::string text_;     // decoded so far: raw bytes for UTF-8, UTF-8 otherwise
    std::string line_;
    bool done_ = false;
    Status result_ = Status::NeedMore;
};

// The outcome of parsing one request line.
struct RegistrationRequest {
    enum class Kind {
        Empty,          // empty or blank line: no reply
        Malformed,      // not 11 fields, or the tag is not "REG"
        InvalidFields,  // the address or a number does not parse, or a port is outside 1 to 65535
        Frame,          // Shard and Signature are set
    };
    Kind Result = Kind::Empty;
    RegisteredShardPtr Shard;
    std::string Signature;
    // The line up to and including the "|" before the signature: what a
    // replay-proof signature covers.
    std::string SignedText;
};

RegistrationRequest ParseRegistrationLine(std::string_view line);

// "1" or "true" in any letter case; anything else is false.
bool ParseFederationFlag(std::string_view field);

}  // namespace quorvel

/*
 * Turns the raw body and route text of a request into typed inputs, or into the status that
 * refuses them. BodyJson works in a fixed order: is there a body, is its type JSON, can its
 * charset be decoded, does it parse; the first failure decides between 400 and 415. Decoding
 * brings the bytes to UTF-8 before the parser sees them.
 */
#include "web/RequestBinder.h"

#include <boost/beast/http/field.hpp>

#include "core/Console.h"
#include "core/Text.h"

namespace quorvel {

namespace http = boost::beast::http;

namespace {

// Type is a view into the parsed header text and must not outlive it; Charset is an owned
// lower-case copy.
struct MediaType {
    std::string_view Type;
    std::optional<std::string> Charset;
};

MediaType ParseMediaType(std::string_view contentType) {
    MediaType media;
    auto semicolon = contentType.find(';');
    media.Type = Text::Trim(contentType.substr(0, semicolon));
    // Each pass cuts off what stands before the next semicolon. Parameters other than charset are
    // skipped, and a later charset replaces an earlier one.
    while (semicolon != std::string_view::npos) {
        contentType.remove_prefix(semicolon + 1);
        semicolon = contentType.find(';');
        std::string_view parameter = Text::Trim(contentType.substr(0, semicolon));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!Text::EqualsIgnoreCase(Text::Trim(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = Text::Trim(parameter.substr(equals + 1));
        // Quotes are optional: charset="UTF-8" and charset=UTF-8 both end as utf-8.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        media.Charset = Text::ToLowerInvariant(value);
    }
    return media;
}

// The body as UTF-8 by its charset; none for a charset we cannot read.
std::optional<std::string> DecodeBody(std::string_view body, const std::optional<std::string>& charset) {
    const std::string name = charset.value_or("utf-8");
    if (name == "utf-8" || name == "utf8" || name == "us-ascii") {
        if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
        return std::string(body);
    }
    if (name == "iso-8859-1" || name == "latin1") {
        std::string out;
        // Latin-1 bytes equal their code points, so those from 0x80 up become two UTF-8 bytes:
        // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        for (unsigned char c : body) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    using Encoding = Text::Encoding;
    std::optional<Encoding> encoding;
    if (name == "utf-16" || name == "utf-16le") encoding = Encoding::Utf16Le;
    if (name == "utf-16be") encoding = Encoding::Utf16Be;
    if (name == "utf-32" || name == "utf-32le") encoding = Encoding::Utf32Le;
    if (name == "utf-32be") encoding = Encoding::Utf32Be;
    if (!encoding) return std::nullopt;
    // A byte order mark in the body outranks the charset's byte order and is removed before
    // conversion. The refusal above comes first, so a mark does not rescue an unknown charset
    // name.
    auto mark = Text::ReadByteOrderMark(body);
    if (mark.Length > 0) {
        encoding = mark.Selected;
        body.remove_prefix(mark.Length);
    }
    std::string out;
    Text::AppendAsUtf8(out, body, *encoding, true);
    return out;
}

}  // namespace

bool RequestBinder::IsJsonMediaType(std::string_view contentType) {
    std::string_view type = ParseMediaType(contentType).Type;
    if (Text::EqualsIgnoreCase(type, "application/json")) return true;
    auto slash = type.find('/');
    // Both the type and the suffix need something before them: application/problem+json passes,
    // while /a+json and application/+json do not.
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view subtype = type.substr(slash + 1);
    return subtype.size() > 5 && Text::EqualsIgnoreCase(subtype.substr(subtype.size() - 5), "+json");
}

std::variant<Json::Value, WebResponse::Status> RequestBinder::BodyJson(const Request& request,
                                                                        std::string_view typeName,
                                                                        std::string_view parameterName) const {
    auto missing = [&] {
        Log("Implicit body inferred for parameter \"" + std::string(parameterName) +
            "\" but no body was provided. Did you mean to use a Service instead?");
        return WebResponse::Status::bad_request;
    };
    const auto length = request.find(http::field::content_length);
    const bool chunked = request.chunked();
    // Without chunked coding, a Content-Length that is absent or 0 means no body. A chunked body
    // has no length to test, so an empty one of a JSON type fails later, in the parser.
    if (!chunked && (length == request.end() || Text::Trim(length->value()) == "0")) return missing();

    const auto type = request.find(http::field::content_type);
    if (type == request.end() || !IsJsonMediaType(type->value())) {
        Log("Expected a supported JSON media type but got \"" +
            (type == request.end() ? std::string("(none)") : std::string(type->value())) + "\".");
        return WebResponse::Status::unsupported_media_type;
    }
    auto text = DecodeBody(request.body(), ParseMediaType(type->value()).Charset);
    if (!text) {
        Log("Expected a supported JSON media type but got \"" + std::string(type->value()) + "\".");
        return WebResponse::Status::unsupported_media_type;
    }
    // Strict: no comments, nothing but white space after the value.
    Json::Value json = Json::Value::parse(*text, nullptr, false);
    if (json.is_discarded()) {
        LogInvalidJson(typeName, parameterName);
        return WebResponse::Status::bad_request;
    }
    // A body holding just null counts as no body, so callers never receive a null value.
    if (json.is_null()) return missing();
    return json;
}

Bound<int64_t> RequestBinder::RouteInt64(std::string_view text, std::string_view parameterName) const {
    if (auto value = Text::TryParseInteger(text, INT64_MIN, INT64_MAX)) return *value;
    Log("Failed to bind parameter \"long " + std::string(parameterName) + "\" from \"" + std::string(text) + "\".");
    return WebResponse::Status::bad_request;
}

// Shared by BodyJson, for text that does not parse, and by Body, for JSON that the record refuses,
// so both read alike in the log.
void RequestBinder::LogInvalidJson(std::string_view typeName, std::string_view parameterName) const {
    Log("Failed to read parameter \"" + std::string(typeName) + " " + std::string(parameterName) +
        "\" from the request body as JSON.");
}

void RequestBinder::Log(const std::string& message) const {
    if (debugLog_) Console::WriteLine("[WebUX] " + message);
}

}  // namespace quorvel

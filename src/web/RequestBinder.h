#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Json.h"
#include "web/ApiRecords.h"
#include "web/WebResponse.h"

namespace quorvel {

// An input taken from a request, or the status that refuses the request.
template <typename T>
class Bound {
public:
    Bound(T value) : value_(std::move(value)) {}
    Bound(WebResponse::Status failure) : failure_(failure) {}

    bool Ok() const { return value_.has_value(); }
    const T& Value() const { return *value_; }
    T& Value() { return *value_; }
    std::optional<WebResponse::Status> Failure() const { return failure_; }

private:
    std::optional<T> value_;
    std::optional<WebResponse::Status> failure_;
};

// Takes a route's inputs from a request before its handler runs: JSON
// bodies as records, and route values. Failures are answered empty (400,
// 413, 415) and, with debug logging on, described on the console.
class RequestBinder {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    explicit RequestBinder(bool debugLog) : debugLog_(debugLog) {}

    // The body as what `Record::FromJson` makes (Record also has TypeName);
    // `parameterName` is for the log.
    template <typename Record, typename Value = decltype(Record::FromJson(std::declval<const Json::Value&>()))>
    Bound<Value> Body(const Request& request, std::string_view parameterName) const {
        auto json = BodyJson(request, Record::TypeName, parameterName);
        if (auto* failure = std::get_if<WebResponse::Status>(&json)) return *failure;
        try {
            return Record::FromJson(std::get<Json::Value>(json));
        } catch (const JsonBindError&) {
            LogInvalidJson(Record::TypeName, parameterName);
            return WebResponse::Status::bad_request;
        }
    }

    // A route value as a signed 64-bit decimal integer (blanks around and one sign allowed).
    Bound<int64_t> RouteInt64(std::string_view text, std::string_view parameterName) const;

    // The answer for the first failed input in `inputs`, in the order given:
    // list a body before route values, since a body failure wins.
    template <typename... Inputs>
    static std::optional<WebResponse> FirstFailure(const Inputs&... inputs) {
        std::optional<WebResponse::Status> status;
        ((status = status ? status : inputs.Failure()), ...);
        if (!status) return std::nullopt;
        return WebResponse::Empty(*status);
    }

    // The JSON value of the body, before it becomes a record.
    std::variant<Json::Value, WebResponse::Status> BodyJson(const Request& request, std::string_view typeName,
                                                            std::string_view parameterName) const;

    // Whether a Content-Type names JSON: application/json or any "+json" type.
    static bool IsJsonMediaType(std::string_view contentType);

private:
    void LogInvalidJson(std::string_view typeName, std::string_view parameterName) const;
    void Log(const std::string& message) const;

    bool debugLog_;
};

}  // namespace quorvel

#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace quorvel {

// One answer of the web host. Handlers build it with the factories below and
// may add headers; the host adds the headers every answer carries.
class WebResponse {
public:
    using Message = boost::beast::http::response<boost::beast::http::string_body>;
    using Status = boost::beast::http::status;

    static constexpr std::string_view JsonContentType = "application/json; charset=utf-8";

    // The status code only: no body, no content type.
    static WebResponse Empty(Status status);
    // A record or a list as compact JSON.
    static WebResponse Json(Status status, const Json::Value& value);
    // A message sent as one JSON string.
    static WebResponse JsonText(Status status, std::string_view message);
    static WebResponse Content(Status status, std::string_view contentType, std::string body);
    // 302 with the Location header.
    static WebResponse Redirect(std::string_view location);

    WebResponse& SetHeader(std::string_view name, std::string_view value);
    WebResponse& AddHeader(std::string_view name, std::string_view value);

    Status StatusCode() const { return message_.result(); }
    Message& Raw() { return message_; }
    const Message& Raw() const { return message_; }

private:
    explicit WebResponse(Status status);
    Message message_;
};

}  // namespace quorvel

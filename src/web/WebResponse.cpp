/*
 * Wraps a Beast response message behind a few factories. JsonText goes through Json, and Json
 * through Content, so the content type and body are set in one place.
 */
#include "web/WebResponse.h"

#include <boost/beast/http/field.hpp>

namespace quorvel {

namespace http = boost::beast::http;

// 11 is Beast's notation for HTTP/1.1.
WebResponse::WebResponse(Status status) : message_(status, 11) {}

WebResponse WebResponse::Empty(Status status) { return WebResponse(status); }

WebResponse WebResponse::Json(Status status, const Json::Value& value) {
    return Content(status, JsonContentType, Json::WriteCompact(value));
}

WebResponse WebResponse::JsonText(Status status, std::string_view message) {
    // The message becomes a JSON string value, so the writer adds the quotes and escapes.
    return Json(status, Json::Value(std::string(message)));
}

WebResponse WebResponse::Content(Status status, std::string_view contentType, std::string body) {
    WebResponse response(status);
    response.message_.set(http::field::content_type, contentType);
    response.message_.body() = std::move(body);
    return response;
}

WebResponse WebResponse::Redirect(std::string_view location) {
    WebResponse response(Status::found);
    response.message_.set(http::field::location, location);
    return response;
}

WebResponse& WebResponse::SetHeader(std::string_view name, std::string_view value) {
    // set replaces a field of the same name; insert, used by AddHeader, keeps it and adds another.
    message_.set(name, value);
    return *this;
}

WebResponse& WebResponse::AddHeader(std::string_view name, std::string_view value) {
    message_.insert(name, value);
    return *this;
}

}  // namespace quorvel

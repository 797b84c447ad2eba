#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>

namespace quorvel {

// Whether a request head says unambiguously where its body ends and which
// site it is for. A front proxy that reads the framing another way would
// otherwise see one request where the host sees two.
class RequestFraming {
public:
    using Head = boost::beast::http::request_header<>;
    using Status = boost::beast::http::status;

    // None when the head may be served: 501 for a transfer coding other than
    // "chunked"; 400 for "chunked" that is not the last coding, for a transfer
    // coding over HTTP/1.0, and for HTTP/1.1 without exactly one Host.
    static std::optional<Status> Refusal(const Head& head);
};

}  // namespace quorvel

/*
 * Checks the number of Host fields first, then walks the transfer codings in the order they were
 * sent and returns the first reason to refuse. The codings are views into the head's fields, so
 * they may be used only while the head lives.
 */
#include "web/RequestFraming.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <iterator>
#include <vector>

#include "core/Text.h"

namespace quorvel {

namespace http = boost::beast::http;

namespace {

// Every coding of every Transfer-Encoding field, in order.
std::vector<std::string_view> TransferCodings(const RequestFraming::Head& head) {
    std::vector<std::string_view> codings;
    auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        const std::string_view value = it->value();
        // A blank field leaves an empty entry, so Refusal answers 400 instead of taking the head
        // for one without a transfer coding.
        if (Text::Trim(value).empty()) codings.emplace_back();
        for (auto coding : http::token_list(value)) codings.emplace_back(coding.data(), coding.size());
    }
    return codings;
}

}  // namespace

std::optional<RequestFraming::Status> RequestFraming::Refusal(const Head& head) {
    const auto hosts = head.count(http::field::host);
    if (head.version() >= 11 && hosts != 1) return Status::bad_request;
    if (head.version() < 11 && hosts > 1) return Status::bad_request;

    const auto codings = TransferCodings(head);
    if (codings.empty()) return std::nullopt;
    if (head.version() < 11) return Status::bad_request;
    // Codings are judged left to right: "chunked, gzip" gives 400 at its first coding, "gzip,
    // chunked" gives 501 at its first, and a lone "chunked" passes.
    for (size_t i = 0; i < codings.size(); ++i) {
        if (codings[i].empty()) return Status::bad_request;
        const bool chunked = Text::EqualsIgnoreCase(codings[i], "chunked");
        if (chunked && i + 1 != codings.size()) return Status::bad_request;
        if (!chunked) return Status::not_implemented;
    }
    return std::nullopt;
}

}  // namespace quorvel

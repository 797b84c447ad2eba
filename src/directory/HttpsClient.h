#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Shutdown.h"

namespace quorvel {

// A request that did not complete: bad URL, name lookup, connection, TLS,
// time limit, shutdown. The message is meant for the operator's console.
class HttpsRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsAnswer {
    unsigned Status = 0;
    std::string Body;
};

// One HTTPS client for the life of its owner: the server's certificate chain
// must lead to a CA of the system's trust store (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and name the host of the URL.
class HttpsClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit HttpsClient(std::chrono::milliseconds requestLimit);

    // POSTs `body` to the absolute https URL and reads the whole answer within
    // the request limit; shutdown cancels the request. Every failure throws
    // HttpsRequestError.
    boost::asio::awaitable<HttpsAnswer> PostAsync(std::string url, Headers headers, std::string contentType,
                                                  std::string body, const Shutdown& shutdown);

    // An answer body beyond this is refused rather than held in memory.
    static constexpr std::size_t BodyLimit = 1024 * 1024;

private:
    boost::asio::ssl::context tls_;
    std::chrono::milliseconds requestLimit_;
};

}  // namespace quorvel

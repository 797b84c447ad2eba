#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/Shutdown.h"
#include "web/WebServerOptions.h"

namespace quorvel {

class Dispatcher;

// One accepted connection of the web host: requests read one after another
// within the options' time and size limits, each answered by the
// dispatcher, until the client closes, a limit ends it, or shutdown finds it
// waiting for its next request (a request in progress is finished first).
// A peer gone, a timeout or a broken request ends it silently; what escapes
// is for the caller's task group to report.
class HttpConnection {
public:
    static boost::asio::awaitable<void> ServeAsync(boost::asio::ip::tcp::socket socket, const Dispatcher& dispatcher,
                                                   const WebServerOptions& options, const Shutdown& shutdown);
    // The same after a TLS handshake, which must end within the head timeout.
    static boost::asio::awaitable<void> ServeTlsAsync(boost::asio::ip::tcp::socket socket,
                                                      boost::asio::ssl::context& tls, const Dispatcher& dispatcher,
                                                      const WebServerOptions& options, const Shutdown& shutdown);
};

}  // namespace quorvel

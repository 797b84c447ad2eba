/*
 * Serves one accepted socket, plain or TLS, until it is closed. The two public methods wrap the
 * socket in its stream type and share one path: a shutdown hook, the TLS handshake if there is
 * one, then a loop that reads a request, has the dispatcher answer it and writes the answer. Each
 * phase sets its own deadline on the lowest layer before it starts. Requests that are too large or
 * malformed are refused here and end the connection without reaching the dispatcher. The
 * dispatcher, options and shutdown object are held by reference and must outlive the connection.
 */
#include "web/HttpConnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <array>
#include <type_traits>

#include "core/Console.h"
#include "core/Text.h"
#include "web/Dispatcher.h"
#include "web/HttpText.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Status = WebResponse::Status;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Tells a parser's complaint, which can still be answered, from a socket error or timeout, where
// nobody may be left to read an answer. Every Beast HTTP error shares the category of the one used
// here.
bool IsHttpError(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Shared by the request loop and the shutdown hook. True only while the loop waits for the first
// bytes of a request, the one moment when cancelling loses no work.
struct ConnectionState {
    bool WaitingForRequest = false;
};

// Sends a refusal that ends the connection.
template <typename Stream>
asio::awaitable<void> SendFinalAsync(Stream& stream, const WebServerOptions& options, Status status) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::connection, "close");
    response.set(http::field::date, HttpText::HttpDate(UtcClock::Now()));
    response.keep_alive(false);
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(options.WriteTimeout);
    // as_tuple turns a write error into a value, which is dropped: the connection ends either way.
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

// Closes the sending side, then reads and drops what the client still sends
// for a moment, so that a client still sending its body reads our answer
// instead of a reset.
asio::awaitable<void> LingerAndClose(PlainStream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole loop, so all reads together get two seconds, not each of them.
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    size_t dropped = 0;
    // Also stops after 8 MiB, so a fast sender cannot keep the loop busy until the deadline.
    while (dropped < 8 * 1024 * 1024) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += n;
    }
    stream.socket().close(ignored);
}

asio::awaitable<void> LingerAndClose(TlsStream& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    // Sends the TLS close message and waits for the client's, for two seconds at most. A client
    // that just disconnects gives an error, which is ignored.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

// Sends `response` as the answer to `request`: HEAD gets the head of what GET would send.
template <typename Stream>
asio::awaitable<void> WriteAnswerAsync(Stream& stream, const HttpContext::Request& request, WebResponse& response,
                                       bool keepAlive, const WebServerOptions& options) {
    auto& message = response.Raw();
    message.version(request.version());
    message.keep_alive(keepAlive);
    const bool head = request.method() == http::verb::head;
    if (head) {
        // The length must be taken before the body is cleared: a body of 1200 bytes leaves
        // Content-Length 1200 and no body. A length already set is kept.
        if (!message.has_content_length()) message.content_length(message.body().size());
        message.body().clear();
    } else {
        message.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(options.WriteTimeout);
    if (head) {
        http::response_serializer<http::string_body> serializer(message);
        // Makes the serializer stop after the header.
        serializer.split(true);
        // Without as_tuple, a failed write throws here and ends the connection's coroutine.
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    } else {
        co_await http::async_write(stream, message, asio::use_awaitable);
    }
}

template <typename Stream>
asio::awaitable<void> ServeRequestsAsync(Stream& stream, const Dispatcher& dispatcher, const WebServerOptions& options,
                                         RequestOrigin origin, const Shutdown& shutdown, ConnectionState& state) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    bool first = true;
    while (!shutdown.IsRequested()) {
        // The last read may have taken in the start of the next request, when a client sends
        // several without waiting. Those bytes are parsed at once instead of waiting for more.
        if (buffer.size() == 0) {
            // Between requests the client may think; a new connection must start at once.
            lowest.expires_after(first ? options.HeadTimeout : options.IdleTimeout);
            state.WaitingForRequest = true;
            auto [error, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            state.WaitingForRequest = false;
            // The client closed, the time ran out or shutdown cancelled the read; no request has
            // begun, so there is nothing to answer.
            if (error) co_return;
            buffer.commit(n);
        }
        first = false;

        // A parser reads one message only, so each request gets a new one, while the buffer
        // carries over.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.HeaderLimit));
        parser.body_limit(options.BodyLimit);
        lowest.expires_after(options.HeadTimeout);
        auto [headError, headBytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (headError == http::error::header_limit) {
            co_await SendFinalAsync(stream, options, Status::request_header_fields_too_large);
            co_return co_await LingerAndClose(stream);
        }
        auto length = parser.content_length();
        // A declared length over the limit is refused before "100 Continue" goes out, so a client
        // waiting for that need not send its body.
        if (headError == http::error::body_limit || (!headError && length && *length > options.BodyLimit)) {
            co_await SendFinalAsync(stream, options, Status::payload_too_large);
            co_return co_await LingerAndClose(stream);
        }
        // end_of_stream is a client that closed cleanly between requests, so it gets no answer.
        if (headError && IsHttpError(headError) && headError != http::error::end_of_stream) {
            co_await SendFinalAsync(stream, options, Status::bad_request);
            co_return co_await LingerAndClose(stream);
        }
        if (headError) co_return;

        auto expect = parser.get().find(http::field::expect);
        // Such a client holds its body back until it is told to go on.
        if (expect != parser.get().end() && Text::EqualsIgnoreCase(expect->value(), "100-continue")) {
            http::response<http::empty_body> proceed(Status::continue_, 11);
            lowest.expires_after(options.WriteTimeout);
            co_await http::async_write(stream, proceed, asio::use_awaitable);
        }
        lowest.expires_after(options.BodyTimeout);
        // The same parser goes on from the header it has read. The limit is needed here again for
        // chunked bodies, which declare no length in advance.
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (bodyError == http::error::body_limit) {
            co_await SendFinalAsync(stream, options, Status::payload_too_large);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError && IsHttpError(bodyError) && bodyError != http::error::end_of_stream) {
            if (options.DebugLog) Console::WriteLine("[WebUX] Reading the request body failed with an IOException.");
            co_await SendFinalAsync(stream, options, Status::bad_request);
            co_return co_await LingerAndClose(stream);
        }
        if (bodyError) co_return;

        // The handler's time counts against no deadline; writing the answer sets a new one.
        lowest.expires_never();
        // Kept in this frame until the answer is written, because the dispatcher and the writer
        // both refer to it.
        HttpContext::Request request = parser.release();
        WebResponse response = co_await dispatcher.DispatchAsync(request, origin, UtcClock::Now());
        // Asked again after the handler, so a shutdown that began meanwhile closes the connection
        // with this answer.
        const bool keepAlive = request.keep_alive() && !shutdown.IsRequested();
        co_await WriteAnswerAsync(stream, request, response, keepAlive, options);
        if (!keepAlive) co_return co_await LingerAndClose(stream);
    }
}

template <typename Stream>
asio::awaitable<void> ServeStreamAsync(Stream stream, const Dispatcher& dispatcher, const WebServerOptions& options,
                                       const Shutdown& shutdown) {
    // Declared before the hook, whose lambda refers to it, so the hook is destroyed first.
    ConnectionState state;
    auto& lowest = beast::get_lowest_layer(stream);
    // A connection waiting for its next request ends at shutdown; one in
    // the middle of a request finishes it first.
    ShutdownHook stopIdle(shutdown, lowest.get_executor(), [&lowest, &state] {
        if (state.WaitingForRequest) lowest.cancel();
    });
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
    // The client may be gone already; with an error code this gives an empty address instead of
    // throwing.
    RequestOrigin origin{lowest.socket().remote_endpoint(ignored).address(), std::is_same_v<Stream, TlsStream>};
    // Decided at compile time, since a plain stream has no handshake. A failed handshake throws
    // and ends the connection.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        lowest.expires_after(options.HeadTimeout);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    co_await ServeRequestsAsync(stream, dispatcher, options, std::move(origin), shutdown, state);
}

}  // namespace

asio::awaitable<void> HttpConnection::ServeAsync(tcp::socket socket, const Dispatcher& dispatcher,
                                                 const WebServerOptions& options, const Shutdown& shutdown) {
    // Not a coroutine itself: the stream is moved into the frame of ServeStreamAsync, so nothing
    // refers to this method's own socket afterwards.
    return ServeStreamAsync(PlainStream(std::move(socket)), dispatcher, options, shutdown);
}

asio::awaitable<void> HttpConnection::ServeTlsAsync(tcp::socket socket, asio::ssl::context& tls,
                                                    const Dispatcher& dispatcher, const WebServerOptions& options,
                                                    const Shutdown& shutdown) {
    return ServeStreamAsync(TlsStream(PlainStream(std::move(socket)), tls), dispatcher, options, shutdown);
}

}  // namespace quorvel

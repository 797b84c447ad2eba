/*
 * Speaks to etcd through its JSON gateway, with Beast coroutines on an io_context that one thread
 * of the client runs. A request becomes a JSON body and passes through CallAsync, which notes
 * whether etcd can be reached, CallMembersAsync, which tries the endpoints in turn, and
 * ExchangeAsync, which sends it over a kept or a new connection. The sign-in token, the preferred
 * endpoint and the idle connections are shared by these coroutines without a lock, so they belong
 * to that thread. A watch has a connection of its own and reads JSON lines from it until the
 * stream breaks or its EtcdWatch goes away.
 */
#include "cluster/EtcdClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/Console.h"
#include "core/Text.h"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// A watch is quiet for as long as nothing changes, so a member whose host
// vanished without closing the connection would never be noticed: the kernel
// probes the idle stream and ends it within about half a minute.
void KeepProbing(boost::asio::ip::tcp::socket& socket) {
    // The three timings below have no effect unless probing is switched on.
    socket.set_option(boost::asio::socket_base::keep_alive(true));
    const int fd = socket.native_handle();
    // In seconds: after 10 of silence come three probes 5 apart, so a vanished host is noticed
    // after about 10 + 3 * 5 = 25, and the pending read fails.
    const int idle = 10, interval = 5, probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// As many as heartbeats may wait on etcd at once: a connection closed for
// want of room is opened again for the next request, and a new connection
// costs etcd several times what a request on a kept one does.
constexpr std::size_t IdleConnectionsPerEndpoint = 128;
// A whole prefix of shards and accounts fits many times over.
constexpr std::size_t AnswerLimit = 64 * 1024 * 1024;
// gRPC's status codes that etcd answers with.
constexpr int CodeOutOfRange = 11;
// The one code for which CallMembersAsync goes on to another member instead of throwing what etcd
// said.
constexpr int CodeUnavailable = 14;
constexpr int CodeUnauthenticated = 16;

// The gateway's JSON carries bytes as base64, so keys and values pass through here on their way
// out. Five bytes take 4 * ((5 + 2) / 3) = 8 characters, padding included.
std::string Encode(std::string_view bytes) {
    std::string out(beast::detail::base64::encoded_size(bytes.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

// The way back from Encode; empty text gives an empty string. Code 0 in the error marks a fault
// found on this side, with no gRPC status behind it.
std::string Decode(std::string_view text) {
    std::string out(beast::detail::base64::decoded_size(text.size()), '\0');
    auto [written, read] = beast::detail::base64::decode(out.data(), text.data(), text.size());
    // Decoding stops at the padding.
    if (text.find_first_not_of('=', read) != std::string_view::npos || text.size() - read > 2) throw EtcdRequestError(0, "etcd answered with a value that is not base64");
    // The buffer was sized for text without padding. "YWI=" gets 3 bytes, but decoding writes 2
    // and stops at the '=', so the third is cut off.
    out.resize(written);
    return out;
}

// The gateway writes 64-bit numbers as strings, and leaves out zeros.
int64_t Number(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return 0;
    if (found->is_string()) return std::stoll(found->get<std::string>());
    if (found->is_number_integer()) return found->get<int64_t>();
    // A fraction, a boolean or null is refused here instead of passing for 0.
    throw EtcdRequestError(0, std::string("etcd answered with a ") + name + " that is not a number");
}

// Fields etcd leaves out become empty or 0 and are no error: a range read with keys_only has no
// values, a key without a lease has Lease 0, and a delete event carries little more than the key
// and the revision of the deletion.
EtcdKeyValue ParseKeyValue(const Json& kv) {
    EtcdKeyValue out;
    out.Key = Decode(kv.value("key", ""));
    out.Value = Decode(kv.value("value", ""));
    out.CreateRevision = Number(kv, "create_revision");
    out.ModRevision = Number(kv, "mod_revision");
    out.Version = Number(kv, "version");
    out.Lease = Number(kv, "lease");
    return out;
}

// The revision of the whole store when etcd answered, not that of one key; 0 when the answer has
// no header. A caller that read at revision 41 can watch from 42 and miss nothing.
int64_t HeaderRevision(const Json& answer) {
    auto header = answer.find("header");
    return header == answer.end() ? 0 : Number(*header, "revision");
}

// Parsing without exceptions gives a discarded value for malformed text, which is not an object
// either, so broken JSON and a bare array or string end in the same error.
Json ParseAnswer(const std::string& body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) throw EtcdRequestError(0, "etcd answered with something other than a JSON object");
    return parsed;
}

// Does not throw for a body that is not JSON, since it runs while another failure is being
// reported; such a body gives code 0 and a general message.
std::pair<int, std::string> ParseError(const std::string& body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {0, "etcd answered with an error it did not describe"};
    const Json* error = &parsed;
    // Two shapes are understood. {"error":{"code":14,"message":"x"}} is read from the inner
    // object, {"error":"x","code":14} from the outer one with the text taken from "error"; both
    // give 14 and "x".
    if (auto inner = parsed.find("error"); inner != parsed.end() && inner->is_object()) error = &*inner;
    int code = error->value("code", 0);
    std::string message = error->value("message", std::string());
    if (message.empty() && error->contains("error") && (*error)["error"].is_string()) message = (*error)["error"];
    return {code, message.empty() ? "etcd refused the request" : message};
}

// Without a range_end etcd takes the key as one exact key; with the prefix's end it takes each key
// that starts with it.
Json RangeRequest(std::string_view key, bool wholePrefix) {
    Json request{{"key", Encode(key)}};
    if (wholePrefix) request["range_end"] = Encode(EtcdClient::PrefixEnd(key));
    return request;
}

Json PutRequest(const EtcdPut& put) {
    Json request{{"key", Encode(put.Key)}, {"value", Encode(put.Value)}};
    // Lease 0 stands for none and is left out. Such a put also detaches the key from a lease it
    // had before.
    if (put.Lease != 0) request["lease"] = std::to_string(put.Lease);
    return request;
}

Json DeleteRequest(const EtcdDelete& erase) { return RangeRequest(erase.Key, erase.WholePrefix); }

// The compares must hold together for the puts and deletions to be made. A ModRevision of 0 holds
// only while the key does not exist, which is how EtcdAuditTrail::Append creates an entry without
// overwriting another's. There is no failure branch: when a compare does not hold, nothing is
// written and the answer lacks "succeeded".
Json TxnRequest(const EtcdTxn& txn) {
    Json compares = Json::array();
    for (const auto& compare : txn.Compares) {
        compares.push_back({{"target", "MOD"},
                            {"result", "EQUAL"},
                            {"key", Encode(compare.Key)},
                            {"mod_revision", std::to_string(compare.ModRevision)}});
    }
    Json success = Json::array();
    for (const auto& put : txn.Puts) success.push_back({{"request_put", PutRequest(put)}});
    for (const auto& erase : txn.Deletes) success.push_back({{"request_delete_range", DeleteRequest(erase)}});
    return Json{{"compare", std::move(compares)}, {"success", std::move(success)}};
}

// A file the TLS context would only call unusable, told with the system's reason.
void CheckReadable(const std::string& path, const std::string& what) {
    // Only the opening is tried; whether the contents can be used is for the TLS context to find
    // out.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("The " + what + " " + path + " cannot be read: " + std::strerror(errno) + ".");
}

void UseClientCertificate(ssl::context& tls, const std::string& certFile, const std::string& keyFile) {
    CheckReadable(certFile, "etcd client certificate");
    CheckReadable(keyFile, "etcd client key");
    boost::system::error_code error;
    // The key first: a certificate loaded after a key that is not its own
    // drops the key, where the other order fails with OpenSSL's bare words.
    tls.use_private_key_file(keyFile, ssl::context::pem, error);
    if (error) throw std::runtime_error("The etcd client key " + keyFile + " cannot be used: " + error.message() + ".");
    // The chain form also loads the intermediate certificates that follow the first in the file,
    // which a member may need to get from this certificate to its CA.
    tls.use_certificate_chain_file(certFile, error);
    if (error) {
        throw std::runtime_error("The etcd client certificate " + certFile + " cannot be used: " + error.message() + ".");
    }
    // A key that did not belong to the certificate was dropped when the certificate was loaded, so
    // the mismatch shows here, where the message can name both files.
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        throw std::runtime_error("The etcd client key " + keyFile + " is not the key of the certificate " + certFile + ".");
    }
}

// A member that ends the handshake over the appliance's certificate, or the
// lack of one, says only which TLS alert it sent.
bool RefusesClientCertificate(const boost::system::error_code& error) {
    // Only in the TLS category is the value a packed OpenSSL error; a socket error's number would
    // be misread below.
    if (error.category() != asio::error::get_ssl_category()) return false;
    // OpenSSL reports an alert it received as a reason of 1000 plus the alert's number, so reason
    // 1042 becomes 42, the alert for a bad certificate.
    switch (ERR_GET_REASON(static_cast<unsigned long>(error.value())) - SSL_AD_REASON_OFFSET) {
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        // TLS 1.3's alert for a client that sent no certificate. There the client's side of the
        // handshake can finish before the member has judged the certificate, so the refusal may
        // first show when the answer is read. That is why FailureAt looks at the errors of an
        // exchange as well as those of connecting.
        case SSL_AD_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

std::string FailureAt(const std::string& url, const boost::system::error_code& error) {
    std::string text = url + ": " + error.message();
    if (RefusesClientCertificate(error)) text += "; the member takes only a client certificate its CA signed";
    return text;
}

// The ways a connection shows that the other side has closed it. This excuses only a connection
// taken from the idle ones, so ExchangeAsync tests it together with `reused`; on a new connection
// the same errors are real failures.
bool IsStaleConnection(const boost::system::error_code& error) {
    return error == http::error::end_of_stream || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::broken_pipe;
}

}  // namespace

struct EtcdClient::Endpoint {
    std::string Url;
    std::string Host;
    std::string Port;
    std::string HostHeader;
    bool Tls = false;
    // Connections not in use, the last one used at the back and taken first. A request moves its
    // connection out for as long as it runs, so two requests never write to the same one.
    std::vector<std::unique_ptr<Connection>> Idle;
};

// One connection, plain or TLS. tls_ decides which of the two streams is used, and the methods
// hide the difference. They return errors as values, so that ExchangeAsync can look at an error
// and try again without catching exceptions.
class EtcdClient::Connection {
public:
    Connection(const asio::any_io_executor& executor, ssl::context* tls)
        : plain_(executor), tls_(tls ? std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *tls) : nullptr) {}

    // The TCP layer under either kind of stream: deadlines, socket options and closing apply
    // there.
    beast::tcp_stream& Lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : plain_; }
    beast::ssl_stream<beast::tcp_stream>* Tls() { return tls_.get(); }
    beast::flat_buffer& Buffer() { return buffer_; }

    template <typename Body>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Write(http::request<Body>& request) {
        if (tls_) co_return co_await http::async_write(*tls_, request, asio::as_tuple(asio::use_awaitable));
        co_return co_await http::async_write(plain_, request, asio::as_tuple(asio::use_awaitable));
    }
    template <typename Parser>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Read(Parser& parser) {
        if (tls_) co_return co_await http::async_read(*tls_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        co_return co_await http::async_read(plain_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    }
    template <typename Parser>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(Parser& parser) {
        if (tls_) co_return co_await http::async_read_some(*tls_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        co_return co_await http::async_read_some(plain_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    }
    template <typename Parser>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadHeader(Parser& parser) {
        if (tls_) co_return co_await http::async_read_header(*tls_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        co_return co_await http::async_read_header(plain_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    }

private:
    beast::tcp_stream plain_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
    // Kept with the connection because a read may take in bytes beyond what its parser needed, and
    // the next read must begin with those.
    beast::flat_buffer buffer_;
};

struct EtcdClient::Answer {
    unsigned Status = 0;
    std::string Body;
};

// What a watch's handle and its coroutine share. Each holds it by shared_ptr, so it lasts until
// the later of the two is done, whichever ends first.
struct EtcdWatch::State {
    State(asio::io_context::executor_type executor, std::shared_ptr<std::atomic<bool>> clientRunning)
        : Executor(std::move(executor)), ClientRunning(std::move(clientRunning)) {}
    asio::io_context::executor_type Executor;
    // Shared with the client and set to false by its destructor, so that a watch that outlives the
    // client can still ask.
    std::shared_ptr<std::atomic<bool>> ClientRunning;
    // Held while a handler runs, so that a destructor on another thread waits for it.
    std::recursive_mutex Mutex;
    // Read and written under Mutex; once it is false neither handler is called again. The mutex is
    // recursive because a handler may destroy its own watch, which takes the lock a second time on
    // the same thread.
    bool Alive = true;
    EtcdClient::BatchHandler OnBatch;
    EtcdClient::EndHandler OnEnd;
    // On the client's thread only.
    bool Stopped = false;
    // The stream the watch is reading from, owned by the running coroutine; null while there is
    // none to close.
    beast::tcp_stream* Socket = nullptr;
};

EtcdWatch::~EtcdWatch() {
    {
        // Waits for a handler running on another thread. After this block the owner may free
        // whatever its handlers use.
        std::lock_guard lock(state_->Mutex);
        state_->Alive = false;
    }
    // The executor belongs to the client's io_context and must not be used once the client is
    // gone.
    if (!*state_->ClientRunning) return;
    asio::post(state_->Executor, [state = state_] {
        // Set before the close, so that the coroutine takes the read error it causes as the wanted
        // end and not as a broken stream. The work is posted because the socket may be touched
        // only on the client's thread.
        state->Stopped = true;
        if (state->Socket) state->Socket->close();
    });
}

namespace {

// Keeps the scheme, host and port of the URL and refuses what cannot be connected to, so that a
// wrong setting fails in the constructor and not at the first request.
EtcdClient::Endpoint ParseEndpoint(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) throw std::invalid_argument("The etcd endpoint " + url + " is not an absolute URL.");
    const auto& view = *parsed;
    EtcdClient::Endpoint endpoint;
    endpoint.Url = url;
    if (view.scheme_id() == boost::urls::scheme::https) {
        endpoint.Tls = true;
    } else if (view.scheme_id() != boost::urls::scheme::http) {
        throw std::invalid_argument("The etcd endpoint " + url + " is neither http nor https.");
    }
    endpoint.Host = view.host_address();
    if (endpoint.Host.empty()) throw std::invalid_argument("The etcd endpoint " + url + " has no host.");
    auto port = view.has_port() ? Text::TryParseInteger(view.port(), 1, 65535) : std::nullopt;
    if (view.has_port() && !port) throw std::invalid_argument("The etcd endpoint " + url + " has an invalid port.");
    endpoint.Port = port ? std::to_string(*port) : (endpoint.Tls ? "443" : "80");
    endpoint.HostHeader = std::string(view.encoded_host()) + ":" + endpoint.Port;
    return endpoint;
}

}  // namespace

// work_ keeps io_.run() from returning while no request is pending; without it the thread would
// end before the first call.
EtcdClient::EtcdClient(EtcdSettings settings) : settings_(std::move(settings)), work_(io_.get_executor()) {
    if (settings_.Endpoints.empty()) throw std::invalid_argument("No etcd endpoint is set.");
    bool anyTls = false;
    for (const auto& url : settings_.Endpoints) {
        endpoints_.push_back(std::make_unique<Endpoint>(ParseEndpoint(url)));
        anyTls = anyTls || endpoints_.back()->Tls;
    }
    const bool hasCertificate = !settings_.CertFile.empty() || !settings_.KeyFile.empty();
    // One without the other is a mistake in the settings, reported here and not left to show up as
    // a refused handshake.
    if (hasCertificate && (settings_.CertFile.empty() || settings_.KeyFile.empty())) {
        throw std::invalid_argument("An etcd client certificate needs its key, and a key its certificate.");
    }
    if (hasCertificate && !anyTls) {
        throw std::invalid_argument("An etcd client certificate is only sent to https endpoints, and none is set.");
    }
    if (anyTls) {
        tls_.emplace(ssl::context::tls_client);
        // Without a CA file the certificate authorities the system trusts are used.
        if (settings_.CaFile.empty()) {
            tls_->set_default_verify_paths();
        } else {
            tls_->load_verify_file(settings_.CaFile);
        }
        // A member whose certificate does not lead to one of these authorities fails the
        // handshake. Which name the certificate must carry is set for each connection in
        // ConnectAsync.
        tls_->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        if (hasCertificate) UseClientCertificate(*tls_, settings_.CertFile, settings_.KeyFile);
    }
    // Started last, since the checks above may throw: a thread still joinable when the constructor
    // unwinds would end the whole process.
    thread_ = std::thread([this] { io_.run(); });
}

EtcdClient::~EtcdClient() {
    *running_ = false;
    work_.reset();
    // Makes run() return without waiting for pending requests or watches, whose coroutines are not
    // resumed after this.
    io_.stop();
    // A thread cannot join itself, so the client must not be destroyed from a watch handler or
    // other work on its own thread.
    thread_.join();
}

// The first key after all those that start with `prefix`, for use as an exclusive range end.
// "audit/entries/" gives "audit/entries0", since '0' follows '/' in ASCII. A last byte of 0xFF
// cannot be raised, so it is dropped and the byte before it raised: 'a' followed by 0xFF gives
// "b".
std::string EtcdClient::PrefixEnd(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        // As unsigned, because a plain char may be signed: 0xFF would then read as -1, pass the
        // test below and wrap to 0.
        auto& last = reinterpret_cast<unsigned char&>(end.back());
        if (last < 0xFF) {
            ++last;
            return end;
        }
        end.pop_back();
    }
    // Every key: etcd's "\0" range end.
    return std::string(1, '\0');
}

// Sends one POST to one member and returns its answer, whatever the HTTP status. `sent` is a
// reference and not part of the result because the caller needs it just when this throws: true
// means the member may have acted on the request.
asio::awaitable<EtcdClient::Answer> EtcdClient::ExchangeAsync(std::size_t index, const std::string& path,
                                                             const std::string& body, bool& sent) {
    Endpoint& endpoint = *endpoints_[index];
    http::request<http::string_body> request(http::verb::post, path, 11);
    request.set(http::field::host, endpoint.HostHeader);
    request.set(http::field::content_type, "application/json");
    if (!token_.empty()) request.set(http::field::authorization, token_);
    request.keep_alive(true);
    request.body() = body;
    // Sets Content-Length from the body, so it must come after the body is in place.
    request.prepare_payload();

    // Another round happens only after a kept connection proved stale, and that connection is
    // dropped. After a member restarts, the loop works through its dead connections and then opens
    // a new one, whose errors are thrown.
    for (;;) {
        std::unique_ptr<Connection> connection;
        const bool reused = !endpoint.Idle.empty();
        if (reused) {
            connection = std::move(endpoint.Idle.back());
            endpoint.Idle.pop_back();
        } else {
            connection = co_await ConnectAsync(endpoint);
        }
        // One deadline for the writing and the reading together, counted afresh after connecting.
        connection->Lowest().expires_after(settings_.RequestLimit);
        auto [writeError, written] = co_await connection->Write(request);
        if (writeError && reused && IsStaleConnection(writeError)) continue;
        // `sent` is still false here, so CallMembersAsync may pass even a transaction on to the
        // next member.
        if (writeError) throw boost::system::system_error(writeError);
        // Set before the read: from here on a failure leaves open whether the request was carried
        // out.
        sent = true;
        http::response_parser<http::string_body> parser;
        // Beast would otherwise refuse a response body above its own default of 8 MiB.
        parser.body_limit(AnswerLimit);
        auto [readError, read] = co_await connection->Read(parser);
        // A member closes a connection it kept idle too long; the request never reached it.
        if (readError && reused && IsStaleConnection(readError) && connection->Buffer().size() == 0 &&
            !parser.got_some()) {
            sent = false;
            continue;
        }
        if (readError) throw boost::system::system_error(readError);
        auto response = parser.release();
        // A connection the member wants closed, or one too many, is not kept; it closes when
        // `connection` goes out of scope.
        if (response.keep_alive() && endpoint.Idle.size() < IdleConnectionsPerEndpoint) {
            // Takes the finished request's deadline off the idle connection; the next request sets
            // its own.
            connection->Lowest().expires_never();
            endpoint.Idle.push_back(std::move(connection));
        }
        co_return Answer{response.result_int(), std::move(response.body())};
    }
}

// Opens a connection ready for requests, the TLS handshake included. Failures come as
// system_error, which CallMembersAsync and RunWatchAsync turn into a try at another member or an
// error of their own.
asio::awaitable<std::unique_ptr<EtcdClient::Connection>> EtcdClient::ConnectAsync(Endpoint& endpoint) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_unique<Connection>(executor, endpoint.Tls ? &*tls_ : nullptr);
    tcp::resolver resolver(executor);
    auto results = co_await resolver.async_resolve(endpoint.Host, endpoint.Port, asio::use_awaitable);
    connection->Lowest().expires_after(settings_.RequestLimit);
    co_await connection->Lowest().async_connect(results, asio::use_awaitable);
    // Requests are small and wait for their answer, so they should not be held back to be joined
    // with later bytes.
    connection->Lowest().socket().set_option(tcp::no_delay(true));
    if (auto* tls = connection->Tls()) {
        SSL* handle = tls->native_handle();
        // A member named by its address has it in the certificate's IP
        // entries, and server names never carry addresses.
        boost::system::error_code notAnAddress;
        // Only the error is of interest: it tells a name from an address.
        asio::ip::make_address(endpoint.Host, notAnAddress);
        if (notAnAddress) {
            SSL_set_tlsext_host_name(handle, endpoint.Host.c_str());
            // Trusting the CA alone would accept the certificate of any host it signed; this ties
            // the connection to the configured name. Like the server name above, it has to be set
            // before the handshake.
            SSL_set1_host(handle, endpoint.Host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), endpoint.Host.c_str());
        }
        co_await tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    co_return connection;
}

asio::awaitable<void> EtcdClient::AuthenticateAsync(std::size_t index) {
    // The sign-in must not carry the lapsed token, and when it fails the token stays empty, so
    // that the next call signs in again.
    token_.clear();
    Json request{{"name", settings_.User}, {"password", settings_.Password}};
    // A flag of its own: a sign-in that went out does not mean that the caller's request did.
    bool sent = false;
    Answer answer = co_await ExchangeAsync(index, "/v3/auth/authenticate", request.dump(), sent);
    if (answer.Status != 200) {
        auto [code, message] = ParseError(answer.Body);
        // Not an unavailable member but a refusal, so CallMembersAsync lets it through without
        // asking the others.
        throw EtcdRequestError(code, "etcd refused the appliance's user " + settings_.User + ": " + message);
    }
    token_ = ParseAnswer(answer.Body).value("token", std::string());
}

// Writes to the console only when the state changes. reachable_ begins unknown: failures before
// the first answer leave it so, and the first answer is noted silently. Failure, answer, answer,
// failure, failure, answer gives two lines, one at the fourth call and one at the sixth.
void EtcdClient::NoteReachable(bool reachable, const std::string& failure) {
    if (!reachable_ && !reachable) return;
    if (reachable_ == reachable) return;
    const bool wasKnown = reachable_.has_value();
    reachable_ = reachable;
    if (!wasKnown) return;
    if (reachable) {
        Console::WriteLine("[Cluster] etcd answers again; the shared state is back.");
    } else {
        Console::WriteErrorLine("[Cluster] etcd cannot be reached: " + failure +
                                ". Heartbeats are refused and changes answer 503 until it is back.");
    }
}

// Holds the path and body by value, since it runs after its caller's strings may be gone;
// CallMembersAsync can then take references into this frame.
asio::awaitable<std::string> EtcdClient::CallAsync(std::string path, std::string body, Retry retry) {
    try {
        std::string answer = co_await CallMembersAsync(path, body, retry);
        NoteReachable(true, {});
        co_return answer;
    } catch (const EtcdUnavailableError& error) {
        NoteReachable(false, error.what());
        throw;
    } catch (const EtcdRequestError&) {
        // A member answered: etcd is there, whatever it said.
        NoteReachable(true, {});
        throw;
    }
}

// Tries each endpoint at most once and returns the body of the first answer with status 200.
// Trouble with one member leads to the next, while an answer about the request itself is thrown at
// once.
asio::awaitable<std::string> EtcdClient::CallMembersAsync(const std::string& path, const std::string& body,
                                                          Retry retry) {
    const bool signsIn = !settings_.User.empty();
    std::string lastFailure;
    for (std::size_t attempt = 0; attempt < endpoints_.size(); ++attempt) {
        // Begins with the member that last answered: with three endpoints and preferred_ 2 the
        // order is 2, 0, 1.
        const std::size_t index = (preferred_ + attempt) % endpoints_.size();
        const std::string& url = endpoints_[index]->Url;
        bool sent = false;
        try {
            if (signsIn && token_.empty()) co_await AuthenticateAsync(index);
            Answer answer = co_await ExchangeAsync(index, path, body, sent);
            auto [code, message] = answer.Status == 200 ? std::pair<int, std::string>{} : ParseError(answer.Body);
            if (code == CodeUnauthenticated && signsIn) {
                // Tokens lapse after a while unused; one fresh sign-in, then the request again.
                co_await AuthenticateAsync(index);
                // etcd refused the request for its token and did not carry it out, so sending it
                // again counts as the first time.
                sent = false;
                answer = co_await ExchangeAsync(index, path, body, sent);
                std::tie(code, message) =
                    answer.Status == 200 ? std::pair<int, std::string>{} : ParseError(answer.Body);
            }
            if (answer.Status == 200) {
                preferred_ = index;
                co_return std::move(answer.Body);
            }
            // Other codes concern the request, and asking another member would not change them.
            if (code != CodeUnavailable) throw EtcdRequestError(code, message);
            lastFailure = url + ": " + message;
        } catch (const boost::system::system_error& error) {
            lastFailure = FailureAt(url, error.code());
        }
        // A transaction that may have landed must not be repeated. Its own first run would have
        // changed the revisions it compares, so the second would report failure for a change that
        // was made.
        if (sent && retry == Retry::BeforeSending) {
            throw EtcdUnavailableError("etcd did not answer (" + lastFailure + "); the change may or may not be made");
        }
    }
    throw EtcdUnavailableError("No etcd member answered (" + lastFailure + ")");
}

// Not a coroutine itself: the JSON is written before it returns, so the arguments need not outlive
// the call, and the work coroutine owns its string. The request methods below are built the same
// way.
asio::awaitable<EtcdRange> EtcdClient::RangeAsync(const std::string& key, bool wholePrefix, EtcdReadLevel level) {
    Json request = RangeRequest(key, wholePrefix);
    // The member answers from its own data without asking the quorum: quicker, and possible
    // without a leader, but perhaps a little behind.
    if (level == EtcdReadLevel::Serializable) request["serializable"] = true;
    return OnClientThread(RangeWorkAsync(request.dump()));
}

// Reads from Key up to but not including End, which is why EtcdAuditTrail adds a byte to a key it
// wants included.
asio::awaitable<EtcdRange> EtcdClient::RangeAsync(const EtcdRangeRequest& request) {
    Json body{{"key", Encode(request.Key)}, {"range_end", Encode(request.End)}};
    // A limit of 0 is left out and means no limit.
    if (request.Limit > 0) body["limit"] = std::to_string(request.Limit);
    if (request.Descending) {
        // With a limit the order decides which keys are returned: descending gives the highest
        // ones, which for the audit trail are the newest.
        body["sort_order"] = "DESCEND";
        body["sort_target"] = "KEY";
    }
    if (request.KeysOnly) body["keys_only"] = true;
    return OnClientThread(RangeWorkAsync(body.dump()));
}

asio::awaitable<EtcdRange> EtcdClient::RangeWorkAsync(std::string request) {
    Json answer = ParseAnswer(co_await CallAsync("/v3/kv/range", std::move(request), Retry::Always));
    EtcdRange range;
    range.Revision = HeaderRevision(answer);
    // Counts the whole range and not just what the limit let through: a page of 50 out of 1200
    // keys has 50 Values and a Count of 1200.
    range.Count = Number(answer, "count");
    // An empty range comes without "kvs", and Values then stays empty.
    if (auto kvs = answer.find("kvs"); kvs != answer.end()) {
        for (const auto& kv : *kvs) range.Values.push_back(ParseKeyValue(kv));
    }
    co_return range;
}

// Sent again freely, because writing the same value twice leaves the same value. Returns the
// store's revision after the put.
asio::awaitable<int64_t> EtcdClient::PutAsync(const EtcdPut& put) {
    // The lambda captures nothing on purpose. A coroutine's captures live in the lambda object,
    // which is gone once this method returns, whereas its parameters are copied into the
    // coroutine's frame.
    auto work = [](EtcdClient* self, std::string request) -> asio::awaitable<int64_t> {
        co_return HeaderRevision(ParseAnswer(co_await self->CallAsync("/v3/kv/put", std::move(request), Retry::Always)));
    };
    return OnClientThread(work(this, PutRequest(put).dump()));
}

// A repeated deletion finds nothing left to delete, so this too may be sent to another member
// after a failure.
asio::awaitable<int64_t> EtcdClient::DeleteAsync(const EtcdDelete& erase) {
    auto work = [](EtcdClient* self, std::string request) -> asio::awaitable<int64_t> {
        co_return HeaderRevision(
            ParseAnswer(co_await self->CallAsync("/v3/kv/deleterange", std::move(request), Retry::Always)));
    };
    return OnClientThread(work(this, DeleteRequest(erase).dump()));
}

asio::awaitable<EtcdTxnResult> EtcdClient::TxnAsync(const EtcdTxn& txn) {
    auto work = [](EtcdClient* self, std::string body) -> asio::awaitable<EtcdTxnResult> {
        Json answer = ParseAnswer(co_await self->CallAsync("/v3/kv/txn", std::move(body), Retry::BeforeSending));
        // The gateway leaves out a false "succeeded", so a missing one means that a compare did
        // not hold and nothing was written.
        co_return EtcdTxnResult{answer.value("succeeded", false), HeaderRevision(answer)};
    };
    return OnClientThread(work(this, TxnRequest(txn).dump()));
}

// Sends everything as one outer transaction without compares, so the puts are always made, while
// each nested transaction decides by its own compares. One whose compare does not hold does not
// stop the rest.
asio::awaitable<EtcdBatchResult> EtcdClient::PutAllAsync(const std::vector<EtcdPut>& puts,
                                                         const std::vector<EtcdTxn>& txns) {
    Json success = Json::array();
    for (const auto& put : puts) success.push_back({{"request_put", PutRequest(put)}});
    for (const auto& txn : txns) success.push_back({{"request_txn", TxnRequest(txn)}});
    Json request{{"success", std::move(success)}};
    // Puts alone come out the same when done twice; a transaction that
    // compares does not, so it is not sent again once it may have landed.
    const Retry once = txns.empty() ? Retry::Always : Retry::BeforeSending;
    auto work = [](EtcdClient* self, std::string body, Retry retry,
                   std::size_t putCount) -> asio::awaitable<EtcdBatchResult> {
        Json answer = ParseAnswer(co_await self->CallAsync("/v3/kv/txn", std::move(body), retry));
        EtcdBatchResult result{HeaderRevision(answer), {}};
        if (auto responses = answer.find("responses"); responses != answer.end()) {
            // The responses stand in the order of the requests, puts first: with 3 puts and 2
            // transactions, those at 3 and 4 belong to the transactions. Succeeded thus lines up
            // with `txns`.
            for (std::size_t index = putCount; index < responses->size(); ++index) {
                const Json& nested = (*responses)[index];
                auto txn = nested.find("response_txn");
                result.Succeeded.push_back(txn != nested.end() && txn->value("succeeded", false));
            }
        }
        co_return result;
    };
    return OnClientThread(work(this, request.dump(), once, puts.size()));
}

// Sent again after a failure even though the first try may have made a lease: nobody knows that
// one's id, and it lapses by itself after its TTL.
asio::awaitable<int64_t> EtcdClient::GrantLeaseAsync(std::chrono::seconds ttl) {
    auto work = [](EtcdClient* self, std::string body) -> asio::awaitable<int64_t> {
        Json answer = ParseAnswer(co_await self->CallAsync("/v3/lease/grant", std::move(body), Retry::Always));
        // A grant can be refused inside an answer with status 200, so the error field has to be
        // looked at as well.
        if (auto error = answer.value("error", std::string()); !error.empty()) throw EtcdRequestError(0, error);
        co_return Number(answer, "ID");
    };
    return OnClientThread(work(this, Json{{"TTL", std::to_string(ttl.count())}}.dump()));
}

// True while the lease lives: a TTL of "10" gives true, a missing one reads as 0 and gives false.
// After false the keys put under the lease are gone too, and a new lease is needed.
asio::awaitable<bool> EtcdClient::KeepAliveAsync(int64_t lease) {
    auto work = [](EtcdClient* self, std::string body) -> asio::awaitable<bool> {
        // A stream of one answer here; a lease that is gone answers without a TTL.
        Json answer = ParseAnswer(co_await self->CallAsync("/v3/lease/keepalive", std::move(body), Retry::Always));
        auto result = answer.find("result");
        co_return result != answer.end() && Number(*result, "TTL") > 0;
    };
    return OnClientThread(work(this, Json{{"ID", std::to_string(lease)}}.dump()));
}

// Deletes the keys under the lease at once instead of when it lapses. As a lease that is not found
// counts as done, a second try after a first one that landed unanswered succeeds too.
asio::awaitable<void> EtcdClient::RevokeLeaseAsync(int64_t lease) {
    auto work = [](EtcdClient* self, std::string body) -> asio::awaitable<void> {
        try {
            co_await self->CallAsync("/v3/lease/revoke", std::move(body), Retry::Always);
        } catch (const EtcdRequestError& error) {
            // Gone already is what revoking wants.
            if (error.Code() != 5) throw;
        }
    };
    return OnClientThread(work(this, Json{{"ID", std::to_string(lease)}}.dump()));
}

// Drops the history before `revision`; a watch can no longer start there. etcd uses the same code
// for a revision that is still to come, so the end of its message tells that error, which is
// thrown, from a compaction already done.
asio::awaitable<void> EtcdClient::CompactAsync(int64_t revision) {
    auto work = [](EtcdClient* self, std::string body) -> asio::awaitable<void> {
        try {
            co_await self->CallAsync("/v3/kv/compaction", std::move(body), Retry::Always);
        } catch (const EtcdRequestError& error) {
            // Another compaction went as far or further, which is what this one wanted.
            if (error.Code() != CodeOutOfRange || !std::string_view(error.what()).ends_with("has been compacted")) throw;
        }
    };
    return OnClientThread(work(this, Json{{"revision", std::to_string(revision)}}.dump()));
}

// Returns before the watch is in place; failures to start reach onEnd as well. startRevision
// itself is included, so an owner resumes from the last revision it saw plus one. The handlers run
// on the client's thread, so one that blocks holds up the client's other requests.
std::unique_ptr<EtcdWatch> EtcdClient::Watch(std::string prefix, int64_t startRevision, BatchHandler onBatch,
                                             EndHandler onEnd) {
    auto state = std::make_shared<EtcdWatch::State>(io_.get_executor(), running_);
    state->OnBatch = std::move(onBatch);
    state->OnEnd = std::move(onEnd);
    Json create = RangeRequest(prefix, true);
    create["start_revision"] = std::to_string(startRevision);
    Json request{{"create_request", std::move(create)}};
    // Runs once, when the coroutine ends in whatever way. The captured state keeps the handlers
    // alive until then, even if the EtcdWatch is gone.
    asio::co_spawn(io_, RunWatchAsync(state, request.dump()), [state](std::exception_ptr error) {
        std::lock_guard lock(state->Mutex);
        if (!state->Alive || !state->OnEnd) return;
        if (!error) error = std::make_exception_ptr(EtcdUnavailableError("The etcd watch ended"));
        state->OnEnd(error);
    });
    return std::make_unique<EtcdWatch>(std::move(state));
}

// Looks for a member that takes the watch, then hands its messages to OnBatch until the stream
// ends. Its errors leave by exception and reach OnEnd through the completion handler in Watch.
asio::awaitable<void> EtcdClient::RunWatchAsync(std::shared_ptr<EtcdWatch::State> state, std::string body) {
    const bool signsIn = !settings_.User.empty();
    std::string lastFailure;
    for (std::size_t attempt = 0; attempt < endpoints_.size() && !state->Stopped; ++attempt) {
        const std::size_t index = (preferred_ + attempt) % endpoints_.size();
        Endpoint& endpoint = *endpoints_[index];
        try {
            if (signsIn && token_.empty()) co_await AuthenticateAsync(index);
            // Always a new connection and never one put among the idle ones, since the stream
            // occupies it to its end.
            auto connection = co_await ConnectAsync(endpoint);
            // The watch may have been destroyed during the connecting, when Socket was still null
            // and there was nothing to close.
            if (state->Stopped) break;
            KeepProbing(connection->Lowest().socket());
            state->Socket = &connection->Lowest();
            // Clears the pointer on every way out of this block. Declared after `connection`, it
            // is destroyed first, so Socket never points to a stream that is gone.
            struct Forget {
                EtcdWatch::State& State;
                ~Forget() { State.Socket = nullptr; }
            } forget{*state};

            http::request<http::string_body> request(http::verb::post, "/v3/watch", 11);
            request.set(http::field::host, endpoint.HostHeader);
            request.set(http::field::content_type, "application/json");
            if (!token_.empty()) request.set(http::field::authorization, token_);
            // etcd's require-leader option, which the gateway passes on as
            // request metadata: a member cut off from the quorum ends the
            // stream instead of holding it open while no change reaches it.
            request.set("Grpc-Metadata-hasleader", "true");
            request.body() = body;
            request.prepare_payload();
            auto [writeError, written] = co_await connection->Write(request);
            if (writeError) throw boost::system::system_error(writeError);

            // The body has no end to wait for, so it is taken in pieces through a buffer, and its
            // total size is not limited.
            http::response_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            auto [headerError, headerRead] = co_await connection->ReadHeader(parser);
            if (headerError) throw boost::system::system_error(headerError);
            // The stream stays open as long as the watch; only the start is bounded.
            connection->Lowest().expires_never();
            if (parser.get().result_int() != 200) {
                throw EtcdRequestError(0, "etcd refused the watch with HTTP status " +
                                              std::to_string(parser.get().result_int()));
            }
            preferred_ = index;
            // Bytes read but not yet ended by a newline: a message may be spread over several
            // reads, and one read may bring several messages.
            std::string pending;
            char chunk[16384];
            while (!parser.is_done()) {
                // Set anew for each read, because the parser moves the pointer on and lowers the
                // size as it fills the buffer.
                parser.get().body().data = chunk;
                parser.get().body().size = sizeof chunk;
                auto [readError, read] = co_await connection->ReadSome(parser);
                // need_buffer only says that the chunk is full; what is in it is used and the
                // reading goes on.
                if (readError && readError != http::error::need_buffer) throw boost::system::system_error(readError);
                // size now holds the room left: if 300 bytes came, it is 16084, and 16384 - 16084
                // = 300 are appended.
                pending.append(chunk, sizeof chunk - parser.get().body().size);
                // The erasing stands in the loop's step so that a skipped line is removed too.
                // `line` points into `pending` and is valid only until then.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    std::string_view line(pending.data(), end);
                    if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
                    Json message = ParseAnswer(std::string(line));
                    if (message.contains("error")) {
                        auto [code, text] = ParseError(std::string(line));
                        throw EtcdRequestError(code, text);
                    }
                    const Json& result = message.contains("result") ? message["result"] : message;
                    // Looked at before "canceled", because etcd sets both when the start revision
                    // has been compacted. The separate error tells the owner that resuming there
                    // cannot work and that it must read the state afresh.
                    if (int64_t compacted = Number(result, "compact_revision"); compacted > 0) {
                        throw EtcdCompactedError(compacted);
                    }
                    if (result.value("canceled", false)) {
                        throw EtcdUnavailableError("etcd cancelled the watch: " +
                                                   result.value("cancel_reason", std::string("no reason given")));
                    }
                    EtcdWatchBatch batch;
                    batch.Revision = HeaderRevision(result);
                    if (auto events = result.find("events"); events != result.end()) {
                        for (const auto& event : *events) {
                            // A put is the default event type, which the gateway leaves out, so
                            // only deletions are sure to name theirs.
                            batch.Events.push_back({event.value("type", "PUT") == "DELETE", ParseKeyValue(event["kv"])});
                        }
                    }
                    // The first message says the watch is in place; the owner may want to know.
                    if (batch.Events.empty() && !result.value("created", false)) continue;
                    // Held through OnBatch, so the watch's destructor cannot finish on another
                    // thread while the handler still uses its owner.
                    std::lock_guard lock(state->Mutex);
                    if (!state->Alive) co_return;
                    state->OnBatch(batch);
                }
            }
            // The member finished the response in good order, yet a watch has no natural end; the
            // owner gets an error and can start a new one.
            throw EtcdUnavailableError("etcd ended the watch stream at " + endpoint.Url);
        } catch (const boost::system::system_error& error) {
            // The destructor closed the socket, so the error was expected and nobody is left to
            // tell.
            if (state->Stopped) co_return;
            lastFailure = FailureAt(endpoint.Url, error.code());
            // A stream that ran and broke is the caller's to resume from the revision it saw.
            if (error.code() != asio::error::connection_refused && error.code() != asio::error::timed_out &&
                error.code() != beast::error::timeout && error.code() != asio::error::host_unreachable) {
                throw EtcdUnavailableError("The etcd watch broke (" + lastFailure + ")");
            }
        }
    }
    if (state->Stopped) co_return;
    throw EtcdUnavailableError("No etcd member took the watch (" + lastFailure + ")");
}

}  // namespace quorvel

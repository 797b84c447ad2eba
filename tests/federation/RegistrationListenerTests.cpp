/*
 * Tests the intake of shard registrations on two levels. The line reader and frame parser are
 * first fed from memory, where the size of the pieces can be controlled. Then a real listener runs
 * on loopback with two io threads and a key store in a temporary directory, and a small blocking
 * socket client talks to it. A listener test adjusts the configuration and settings, calls Start,
 * exchanges frames and compares replies, console lines or stored state; teardown stops the
 * coroutines before the objects they use are destroyed.
 */
#include "federation/FederationTestSupport.h"
#include "support/TempDirectory.h"
#include "federation/RegistrationListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Console.h"
#include "core/TaskGroup.h"
#include "federation/FederationKeyManager.h"
#include "federation/FileKeyStore.h"
#include "federation/FrameSignature.h"
#include "federation/KeyStoreLock.h"
#include "federation/RegistrationFrame.h"
#include "federation/ShardActivityBook.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = RequestLineReader::Status;

// The UTF-8 byte-order mark. The listener sends it as soon as a connection opens, before reading a
// request, so expected replies start with it.
constexpr const char* Bom = "\xEF\xBB\xBF";
using testing::KnownSecret;
using testing::KnownSignature;

// ---------------------------------------------------------------------------
// Line reading, without sockets.

std::string Utf16(std::u16string_view text, bool little) {
    std::string out;
    for (char16_t unit : text) {
        // The unit is split by value, not by memory layout, so the result does not depend on the
        // host: u'R' (0x0052) becomes 52 00 when little and 00 52 otherwise.
        char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

std::string Utf32(std::u32string_view text, bool little) {
    std::string out;
    for (char32_t c : text) {
        char b[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                     static_cast<char>(c)};
        // The bytes were laid out big-endian; swapping the outer and the inner pair reverses them.
        // U+1F600 is 00 01 F6 00 and becomes 00 F6 01 00.
        if (little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        out.append(b, 4);
    }
    return out;
}

// The line is filled in for Status::Line and left empty for the other outcomes, which is why their
// table rows expect "".
struct ReaderResult {
    Status status;
    std::string line;
};

// Feeds `bytes` in pieces of `chunk` bytes, then (optionally) ends the stream.
ReaderResult ReadLine(const std::string& bytes, size_t chunk, bool endStream) {
    RequestLineReader reader;
    Status status = Status::NeedMore;
    // Feeding stops at the first verdict, so bytes after the line end may never reach the reader.
    // substr shortens the last piece by itself.
    for (size_t i = 0; i < bytes.size() && status == Status::NeedMore; i += chunk) {
        status = reader.Feed(std::string_view(bytes).substr(i, chunk));
    }
    // Finish is called just when the bytes alone settled nothing, as with a lone CR or a line
    // without an end.
    if (status == Status::NeedMore && endStream) status = reader.Finish();
    return {status, status == Status::Line ? reader.Line() : std::string()};
}

// Checks where a line ends, how the encodings are told apart and where the length limit falls. A
// CR as the last byte seen is undecided, since an LF may follow; another character or the end of
// the stream settles it.
TEST(RequestLineReaderTest, LineEndsEncodingsAndLimits) {
    // The limit counts the line without its end: this string plus LF is accepted, one more 'x' is
    // too long even before a line end arrives.
    const std::string big(RequestLineReader::MaxLineBytes, 'x');
    // The UTF-32 LE mark begins with the two bytes of the UTF-16 LE mark, so two bytes are not
    // enough to choose. Literals holding zero bytes are built with an explicit length, or they
    // would be cut at the first zero. "\xBD" and "b" are separate literals because b is a hex
    // digit and would otherwise join the escape.
    struct Case {
        std::string label;
        std::string bytes;
        bool endStream;
        Status status;
        std::string line;
    } cases[] = {
        {"LF", "REG|a\nrest", false, Status::Line, "REG|a"},
        {"CR LF", "REG|a\r\nrest", false, Status::Line, "REG|a"},
        {"lone CR followed by a character", "REG|a\rb", false, Status::Line, "REG|a"},
        {"lone CR at the end waits", "REG|a\r", false, Status::NeedMore, ""},
        {"lone CR then end of stream", "REG|a\r", true, Status::Line, "REG|a"},
        {"no line end then end of stream", "REG|a", true, Status::Line, "REG|a"},
        {"no line end, stream open", "REG|a", false, Status::NeedMore, ""},
        {"empty stream", "", true, Status::NoLine, ""},
        {"only a byte-order mark", Bom, true, Status::NoLine, ""},
        {"empty line", "\n", false, Status::Line, ""},
        {"UTF-8 mark skipped", std::string(Bom) + "REG|\xC3\xA9\n", false, Status::Line, "REG|\xC3\xA9"},
        {"UTF-8 mark only once", std::string(Bom) + Bom + "R\n", false, Status::Line, std::string(Bom) + "R"},
        {"invalid UTF-8 replaced", "REG|\xC3(\xFF\n", false, Status::Line, "REG|\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"UTF-16 LE", "\xFF\xFE" + Utf16(u"REG|\u00E9\U0001F600\r\n", true), false, Status::Line,
         "REG|\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16 BE", "\xFE\xFF" + Utf16(u"REG|\u00E9\n", false), false, Status::Line, "REG|\xC3\xA9"},
        {"UTF-16 lone surrogate", "\xFF\xFE" + Utf16(u"a", true) + std::string("\x00\xD8", 2) + Utf16(u"b\n", true),
         false, Status::Line, "a\xEF\xBF\xBD" "b"},
        {"UTF-16 odd trailing byte at end of stream", "\xFF\xFE" + Utf16(u"ab", true) + "c", true, Status::Line,
         "ab\xEF\xBF\xBD"},
        {"UTF-32 LE", std::string("\xFF\xFE\x00\x00", 4) + Utf32(U"REG|\U0001F600\n", true), false, Status::Line,
         "REG|\xF0\x9F\x98\x80"},
        {"UTF-32 BE", std::string("\x00\x00\xFE\xFF", 4) + Utf32(U"REG|x\n", false), false, Status::Line, "REG|x"},
        {"line of the maximum length", big + "\n", false, Status::Line, big},
        {"maximum length, CR still undecided", big + "\r", false, Status::NeedMore, ""},
        {"maximum length then CR and more", big + "\rz", false, Status::Line, big},
        {"one byte too long, terminated", big + "x\n", false, Status::TooLong, ""},
        {"one byte too long, open", big + "x", false, Status::TooLong, ""},
        {"far too long", big + big + big, false, Status::TooLong, ""},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every mark, character and CR LF. Three bytes fall out of step
        // with two- and four-byte units. The largest size delivers each input whole.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{1024}, size_t{1} << 20}) {
            SCOPED_TRACE(c.label + ", pieces of " + std::to_string(chunk));
            ReaderResult result = ReadLine(c.bytes, chunk, c.endStream);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.line, c.line);
        }
    }
}

TEST(RequestLineReaderTest, ParsedFrameFillsTheRecord) {
    // The line has the right eleven fields, so the tag alone makes it malformed.
    RegistrationRequest request =
        ParseRegistrationLine(" \t|x|y|z|1|2|3|4|5|1|s");  // tag with blanks is not REG
    EXPECT_EQ(request.Result, RegistrationRequest::Kind::Malformed);

    // Fields in order: tag, id, name, address, login port, game port, load, players, time zone,
    // flag, signature. Several values sit on the edge of their range, such as login port 1, load
    // 255 and players 65535. Blanks around the id, name, numbers and signature are dropped, and a
    // plus sign is accepted.
    request = ParseRegistrationLine("REG| alpha |\tAlpha Realm |2001:db8::7|1| +2594 |255|65535| 0 |TRUE| ab12 ");
    // Has to stop the test on failure, because the next line dereferences the shard, which a
    // refused frame need not have.
    ASSERT_EQ(request.Result, RegistrationRequest::Kind::Frame);
    const RegisteredShard& shard = *request.Shard;
    EXPECT_EQ(shard.ShardId, "alpha");
    EXPECT_EQ(shard.ShardName, "Alpha Realm");
    EXPECT_EQ(shard.PublicIp, asio::ip::make_address("2001:db8::7"));
    EXPECT_EQ(shard.LoginPort, 1);
    EXPECT_EQ(shard.GamePort, 2594);
    EXPECT_EQ(shard.LoadPercent.load(), 255);
    EXPECT_EQ(shard.CurrentPlayers, 65535);
    EXPECT_EQ(shard.TimeZone.load(), 0);
    EXPECT_TRUE(shard.IsFederated);
    EXPECT_EQ(request.Signature, "ab12");
}

// ---------------------------------------------------------------------------
// The running listener, over loopback sockets.

class Client {
public:
    // Connects synchronously and records a failure instead of asserting, because one test expects
    // the connection to be refused. Success means that the kernel completed the handshake; the
    // listener may not have accepted yet.
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it twice and might hit an
    // unrelated one that reused the number.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    // Loops because send may take part of the data. MSG_NOSIGNAL keeps a connection already closed
    // by the listener from killing the test process with SIGPIPE. A failed send just ends the
    // loop, and tests judge the outcome by what they read.
    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Ends the sending direction only: the listener sees the end of the stream, while its reply
    // can still be read.
    void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

    // If `ended` is false, the time limit ran out with the connection still open, and `bytes`
    // holds what had arrived by then.
    struct Received {
        std::string bytes;
        bool ended = false;  // the appliance closed the connection
    };
    // Reads until the appliance closes, or until `limit` passes.
    Received ReadUntilClosed(std::chrono::milliseconds limit) {
        Received received;
        auto deadline = Clock::now() + limit;
        while (true) {
            // The limit covers the whole call, not each read, so the time left is worked out anew
            // on every round. Less than a full millisecond rounds down to zero and ends the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return received;
            pollfd p{fd_, POLLIN, 0};
            // A poll that timed out or was interrupted goes back to the deadline check, which
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[8192];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close (0) and an error such as a reset (-1) both count as the end of the
            // connection.
            if (n <= 0) {
                received.ended = true;
                return received;
            }
            received.bytes.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Owns what the listener needs and the threads that drive it. Members are destroyed in reverse
// order of declaration, so the temporary directory and io context, declared early, outlast the
// listener.
class RegistrationListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.FederationKeysFile = (dir_ / "federation_keys.json").string();
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. Start
        // returns the one chosen.
        config_.RegistrationPort = 0;
        // The threads start before there is anything to run; the work guard keeps run() from
        // returning straight away.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // The order matters. The coroutines must finish first, then the guard is dropped so that run()
    // can return, then the threads are joined. After that nothing can still be using the listener
    // or the registry, and the listener goes before the registry it refers to.
    void TearDown() override {
        Stop();
        work_.reset();
        for (auto& t : threads_) t.join();
        listener_.reset();
        registry_.reset();
    }

    // Starts a listener on loopback; returns its port.
    uint16_t Start() {
        // The listener is built here, so a test changes config_ and settings_ before calling this.
        keys_ = std::make_unique<FileKeyStore>(config_.FederationKeysFile);
        registry_ = std::make_unique<ShardRegistry>(config_, *keys_);
        FederationKeyManager(*keys_).AddOrRotateShard({"alpha", "Alpha Realm", std::nullopt});
        // Replaces the secret of the new shard by KnownSecret, on which KnownSignature and the
        // stamped frames depend. Without this the valid frames would be refused.
        keys_->Modify([](KeyStoreEdit& edit) {
            edit.FindShard("alpha")->SecretKey = KnownSecret;
            return true;
        });

        listener_ = std::make_unique<RegistrationListener>(
            config_, *registry_, *keys_, [this] { return asio::any_io_executor(io_.get_executor()); }, pool_, connections_,
            settings_, asio::ip::address_v4::loopback());
        // use_future hands the end of the accept loop, or its exception, to running_, where Stop
        // or the test collects it. The strand keeps the coroutine's steps from running at the same
        // time on the two io threads.
        running_ = asio::co_spawn(asio::make_strand(io_), listener_->StartAsync(shutdown_), asio::use_future);
        auto deadline = Clock::now() + 5s;
        // The port is bound on another thread, so this polls for it. The 1ms wait on the future
        // doubles as the pause and notices a start that failed; 0 is returned then, without
        // waiting out the 5s.
        while (listener_->BoundPort() == 0 && Clock::now() < deadline) {
            if (running_.wait_for(1ms) == std::future_status::ready) break;
        }
        return listener_->BoundPort();
    }

    // May run twice, once from a test and again from TearDown. get() leaves the future invalid, so
    // the second call skips the accept loop; the same holds when a test has collected the future
    // itself.
    void Stop() {
        shutdown_.Request();
        if (running_.valid()) {
            ASSERT_EQ(running_.wait_for(5s), std::future_status::ready) << "the accept loop did not end";
            // Rethrows an exception that ended the accept loop, so that it fails the test instead
            // of being lost.
            running_.get();
        }
        // The accept loop ending does not mean that the connections have; they are counted in
        // their own group and waited for separately.
        EXPECT_TRUE(connections_.Wait(5000ms)) << "connections still running after shutdown";
    }

    // One connection: send, optionally end the sending direction, read to the close.
    std::string Exchange(uint16_t port, const std::string& request, bool closeWrite = true) {
        Client client(port);
        EXPECT_TRUE(client.Connected());
        client.Send(request);
        // With closeWrite false the sending side stays open, which shows that the reply came
        // because of the line end and not because the stream ended.
        if (closeWrite) client.CloseWrite();
        // Longer than the production limit of 3s, so a connection that the listener drops for
        // being slow still counts as closed here.
        auto received = client.ReadUntilClosed(6s);
        EXPECT_TRUE(received.ended) << "the appliance should close after its reply";
        return received.bytes;
    }

    testing::TempDirectory temp_{"quorvel-reglistener"};
    fs::path dir_ = temp_.Path();
    ProxyConfig config_;
    asio::io_context io_;
    // Keeps the io threads running while no handler is pending; TearDown releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    BlockingPool pool_{2};
    TaskGroup connections_;
    RegistrationSettings settings_;  // the production limits unless a test shortens them
    Shutdown shutdown_;
    std::unique_ptr<FileKeyStore> keys_;
    std::unique_ptr<ShardRegistry> registry_;
    std::unique_ptr<RegistrationListener> listener_;
    // The result of the accept loop. It becomes invalid once collected, which Stop relies on.
    std::future<void> running_;
};

// The defaults form a valid heartbeat for "alpha", and tests replace single fields to make one
// thing wrong. The signature is fixed text and is not recomputed: frames with another load or
// player count still pass with it. No line end is added, so the caller chooses one.
std::string Frame(const std::string& id = "alpha", const std::string& name = "Alpha Realm",
                  const std::string& address = "203.0.113.7", const std::string& loginPort = "2593",
                  const std::string& gamePort = "2594", const std::string& load = "12",
                  const std::string& players = "40", const std::string& timeZone = "0",
                  const std::string& flag = "1", const std::string& signature = KnownSignature) {
    return "REG|" + id + "|" + name + "|" + address + "|" + loginPort + "|" + gamePort + "|" + load + "|" + players +
           "|" + timeZone + "|" + flag + "|" + signature;
}

// Sends the rows one after another to a single listener, so their order counts: the first accepted
// frame makes the live entry that later rows refresh or are refused for trying to move.
TEST_F(RegistrationListenerTest, FrameTable) {
    uint16_t port = Start();
    ASSERT_NE(port, 0);
    const std::string ok = "OK\n";
    const std::string malformed = "ERR|Malformed registration frame\n";
    const std::string invalid = "ERR|Invalid numeric or IP fields\n";
    // The refusal of a shard that is not federated carries no reason, so nothing follows the bar.
    const std::string notFederated = "ERR|\n";
    const std::string moved = "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n";
    // The signature in lower case, which must be accepted as well. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    const std::string lower = [] {
        std::string s = KnownSignature;
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }();
    // A reserved name padded so that its frame is exactly `length` bytes long.
    auto reservedName = [](size_t length) { return "Europa" + std::string(length - Frame("alpha", "").size() - 6, 'e'); };
    // Widened to UTF-16 further down by copying character by character, which works because the
    // frame is pure ASCII.
    const std::string frame = Frame();
    // A wrong tag or field count is malformed, a bad number or address is invalid, and a blank
    // line gets the mark alone. The flag is compared untrimmed, so " 1" does not count as 1. For
    // the length rows the padding is the wanted length less the frame with an empty name and the 6
    // letters of "Europa". The reply quotes the name, which proves that a line of 4096 bytes was
    // read whole; 4097 bytes are malformed.
    struct Case {
        std::string label;
        std::string request;
        bool closeWrite;
        std::string reply;  // without the leading byte-order mark
    } cases[] = {
        {"LF", Frame() + "\n", false, ok},
        {"CR LF", Frame() + "\r\n", false, ok},
        {"no line end, then end of stream", Frame(), true, ok},
        {"CR, then end of stream", Frame() + "\r", true, ok},
        {"lower-case signature", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1",
                                       lower) + "\n",
         false, ok},
        {"fields 2, 3 and 11 trimmed", Frame(" alpha\t", "  Alpha Realm ", "203.0.113.7", "2593", "2594", "12", "40",
                                             "0", "1", std::string(" ") + KnownSignature + " ") + "\n",
         false, ok},
        {"UTF-16 frame", "\xFF\xFE" + Utf16(std::u16string(frame.begin(), frame.end()) + u"\n", true), false, ok},
        // Parsed, then refused: a legacy frame cannot move the live entry the frames above made.
        {"IPv6 address", Frame("alpha", "Alpha Realm", "2001:db8::7") + "\n", false, moved},
        {"ports 1 and 65535", Frame("alpha", "Alpha Realm", "203.0.113.7", "1", "65535") + "\n", false, moved},
        {"numbers with blanks and sign", Frame("alpha", "Alpha Realm", "203.0.113.7", " +2593 ", "2594 ", " 255",
                                               "65535", "255") + "\n",
         false, ok},
        {"flag 1", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1") + "\n", false,
         ok},
        {"flag true", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "true") + "\n",
         false, ok},
        {"flag TRUE", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "TRUE") + "\n",
         false, ok},
        {"flag True", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "True") + "\n",
         false, ok},
        {"flag yes", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "yes") + "\n",
         false, notFederated},
        {"flag 01", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "01") + "\n",
         false, notFederated},
        {"flag ' 1'", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", " 1") + "\n",
         false, notFederated},
        {"flag empty", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "") + "\n",
         false, notFederated},
        {"wrong signature", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1",
                                  std::string(64, 'A')) + "\n",
         false, "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"},
        {"reserved name", Frame("alpha", "Europa Reborn") + "\n", false,
         "ERR|Charter Violation (Article II): Shard name 'Europa Reborn' uses a reserved official name.\n"},
        {"blank name is reserved", Frame("alpha", "   ") + "\n", false,
         "ERR|Charter Violation (Article II): Shard name '' uses a reserved official name.\n"},
        {"lower-case tag", "reg" + Frame().substr(3) + "\n", false, malformed},
        {"space before the tag", " " + Frame() + "\n", false, malformed},
        {"10 fields", Frame().substr(0, Frame().rfind('|')) + "\n", false, malformed},
        {"12 fields", Frame() + "|\n", false, malformed},
        {"one field", "hello\n", false, malformed},
        {"load 256", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "256") + "\n", false, invalid},
        {"players 70000", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "70000") + "\n", false,
         invalid},
        {"time zone -1", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "-1") + "\n", false,
         invalid},
        {"address with a leading space", Frame("alpha", "Alpha Realm", " 203.0.113.7") + "\n", false, invalid},
        {"address not an address", Frame("alpha", "Alpha Realm", "shard.example") + "\n", false, invalid},
        {"port beyond 32 bits", Frame("alpha", "Alpha Realm", "203.0.113.7", "2147483648") + "\n", false, invalid},
        {"hexadecimal port", Frame("alpha", "Alpha Realm", "203.0.113.7", "0x10") + "\n", false, invalid},
        {"login port -5", Frame("alpha", "Alpha Realm", "203.0.113.7", "-5") + "\n", false, invalid},
        {"login port 0", Frame("alpha", "Alpha Realm", "203.0.113.7", "0") + "\n", false, invalid},
        {"login port 65536", Frame("alpha", "Alpha Realm", "203.0.113.7", "65536") + "\n", false, invalid},
        {"game port 0", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "0") + "\n", false, invalid},
        {"game port 65536", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "65536") + "\n", false, invalid},
        {"decimal point", Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "1.5") + "\n", false,
         invalid},
        {"empty line", "\n", false, ""},
        {"line of spaces", "    \r\n", false, ""},
        {"nothing at all", "", true, ""},
        {"line of exactly 4096 bytes", Frame("alpha", reservedName(4096)) + "\n", false,
         "ERR|Charter Violation (Article II): Shard name '" + reservedName(4096) + "' uses a reserved official name.\n"},
        {"line of 4097 bytes", Frame("alpha", reservedName(4097)) + "\n", false, malformed},
        {"line of 64 KiB", std::string(65536, 'R') + "\n", false, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Exchange(port, c.request, c.closeWrite), Bom + c.reply);
    }
}

// The stamped form signs the line as read: after the byte-order mark, decoded
// from UTF-16, with the untrimmed fields.
TEST_F(RegistrationListenerTest, StampedFramesAreCheckedAgainstTheLineAsRead) {
    uint16_t port = Start();
    // Seconds since the Unix epoch from the system clock, unlike the steady clock used for the
    // time limits in these tests.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The text ends with a bar, so the signature appended to it becomes the eleventh field. The
    // bar itself is part of what is signed.
    auto stamped = [&](const std::string& text, const std::string& nonce) {
        return text + FrameSignature::Stamped(KnownSecret, text, now, nonce);
    };
    // The blanks inside the fields are signed too, although the parser later drops them.
    const std::string padded = "REG| alpha |Alpha Realm |203.0.113.7| 2593|2594|12|40|0|1|";
    // Signed as single-byte text and widened afterwards, so the signature matches only if the
    // listener checks the decoded line and not the bytes received.
    const std::string utf16 = stamped("REG|alpha|Alpha Realm|203.0.113.7|2593|2594|12|40|0|1|", std::string(32, 'b'));
    // substr(padded.size()) cuts the bare signature off a stamped line, to put blanks around it or
    // to attach it to other text. In the last row the fields mean the same once trimmed, yet the
    // refusal shows that the text itself is signed. The rows use different nonces, so none can be
    // taken for a repeat of another.
    struct Case {
        std::string label;
        std::string request;
        std::string reply;
    } cases[] = {
        {"padded fields, CR LF, blanks around the signature",
         padded + " " + stamped(padded, std::string(32, 'a')).substr(padded.size()) + " \r\n", "OK\n"},
        {"UTF-16 with its mark", "\xFF\xFE" + Utf16(std::u16string(utf16.begin(), utf16.end()) + u"\n", true),
         "OK\n"},
        {"signed with padded fields, sent trimmed",
         "REG|alpha|Alpha Realm|203.0.113.7|2593|2594|12|40|0|1|" +
             stamped(padded, std::string(32, 'c')).substr(padded.size()) + "\n",
         "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Exchange(port, c.request), Bom + c.reply);
    }
}

TEST_F(RegistrationListenerTest, LogsOneLinePerFrameThatReachesTheRegistry) {
    uint16_t port = Start();
    // Capturing begins after Start, so the line announcing the listener is not among those
    // compared.
    Console::Capture capture;
    Exchange(port, Frame("alpha", "Alpha Realm", "2001:db8::7", "2593", "2594", "12", "40") + "\n");
    // The same address in a longer spelling. It is logged in its short form and does not count as
    // a move, so the heartbeat is accepted.
    Exchange(port, Frame("alpha", " Alpha Realm ", "2001:0db8:0000::0007", "2593", "2594", "3", "9") + "\n");
    Exchange(port, Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "no") + "\n");
    Exchange(port, Frame("alpha", "Sakura Isle") + "\n");
    // This frame and the next two end in parsing, as malformed, invalid and blank, and must leave
    // no line on the console.
    Exchange(port, "reg|malformed\n");
    Exchange(port, Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "300") + "\n");
    Exchange(port, "\n");
    // Compares the complete output in order. The notice about the legacy signature comes once,
    // although the second heartbeat carries the same kind of signature.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{
                  "[Registry] Shard 'alpha' uses the legacy signature; update its bridge script.",
                  "[Registry] Heartbeat OK: Alpha Realm (2001:db8::7:2594) [Load: 12%] [Players: 40]",
                  "[Registry] Heartbeat OK: Alpha Realm (2001:db8::7:2594) [Load: 3%] [Players: 9]",
                  "[Registry] Rejected 'Alpha Realm': ",
                  "[Registry] Rejected 'Sakura Isle': Charter Violation (Article II): Shard name 'Sakura Isle' uses a "
                  "reserved official name.",
              }));
    // The not-federated refusal carried the shard's legacy signature, which
    // anyone who saw a frame can send: the live entry stays.
    EXPECT_EQ(registry_->GetActiveShards().size(), 1u);
    auto stored = FederationKeyManager(*keys_).GetShard("alpha");
    ASSERT_TRUE(stored && stored->LastHeartbeatUtc);
    // The load and players of the second heartbeat; the refused frames that followed have not
    // overwritten them.
    EXPECT_EQ(stored->LastLoadPercent, 3);
    EXPECT_EQ(stored->CurrentPlayers, 9);
}

// Anyone may send frames with made-up ids; were they each given an activity
// record, they would fill the book before the real shards had theirs.
TEST_F(RegistrationListenerTest, OnlyIdsOfTheKeyStoreGetActivityRecords) {
    // Room for four records, fewer than the ten made-up ids sent below, so records made for those
    // would leave no place for alpha.
    ShardActivityBook book(4);
    settings_.Activity = &book;
    uint16_t port = Start();
    for (int i = 0; i < 10; ++i) {
        const std::string reply = Exchange(port, Frame("made-up-" + std::to_string(i)) + "\n");
        EXPECT_NE(reply.find("ERR|Unauthorized: ShardId 'made-up-"), std::string::npos) << reply;
    }
    // A known id with a wrong signature: the refusal is entered in alpha's own record and not
    // counted as an unknown id.
    EXPECT_NE(Exchange(port, Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1",
                                   std::string(64, '0')) + "\n").find("ERR|"),
              std::string::npos);
    EXPECT_NE(Exchange(port, Frame() + "\n").find("OK"), std::string::npos);

    EXPECT_EQ(book.UnknownIdsRefused(), 10u);
    // Ten unknown ids and one wrong signature. The total covers both kinds, while alpha's record
    // below shows just its own refusal.
    EXPECT_EQ(book.HeartbeatsRefused(), 11u);
    EXPECT_EQ(book.Find("made-up-0"), nullptr);
    const auto alpha = book.Find("alpha");
    ASSERT_NE(alpha, nullptr);
    const auto seen = alpha->Read();
    EXPECT_EQ(seen.HeartbeatsAccepted, 1u);
    EXPECT_EQ(seen.HeartbeatsRefused, 1u);
    EXPECT_EQ(book.All().size(), 1u);
}

// Frames are checked against the key store before anything waits on its
// write path, and a heartbeat that cannot be recorded in time ends like any
// other time-out.
TEST_F(RegistrationListenerTest, AStuckStoreTimesHeartbeatsOutButRefusalsAreAnsweredAtOnce) {
    // Short enough to keep the test quick, yet above the 300ms within which the refusal must
    // arrive.
    settings_.IoLimit = 400ms;
    uint16_t port = Start();
    ASSERT_EQ(Exchange(port, Frame() + "\n"), std::string(Bom) + "OK\n");
    Console::Capture capture;
    // Optional, so that the lock can be released in the middle of the test. While it is held, the
    // listener cannot write to the key store.
    std::optional<KeyStoreLock> held;
    held.emplace(config_.FederationKeysFile);

    Client honest(port);
    // The load of 77 marks this heartbeat, so its log line can be told apart from those of the
    // others.
    honest.Send(Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "77") + "\n");
    auto start = Clock::now();
    EXPECT_EQ(Exchange(port, Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1",
                                   std::string(64, 'A')) + "\n"),
              std::string(Bom) + "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n");
    // Below the 400ms limit, so a refusal that had waited for the lock until the time-out would
    // fail here.
    EXPECT_LT(Clock::now() - start, 300ms) << "the refusal did not wait for the store";
    auto received = honest.ReadUntilClosed(3000ms);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, Bom) << "no reply for a heartbeat not on disk";
    // Somewhat less than the limit, because the clock was started after this connection had been
    // opened and its frame sent.
    EXPECT_GE(Clock::now() - start, 350ms);

    // With the lock free, the listener must work again without a restart.
    held.reset();
    ASSERT_EQ(Exchange(port, Frame() + "\n"), std::string(Bom) + "OK\n");
    // The timed-out heartbeat must not be logged as OK, not even after the lock was released.
    EXPECT_FALSE(capture.Contains("[Registry] Heartbeat OK: Alpha Realm (203.0.113.7:2594) [Load: 77%] [Players: 40]"));
    EXPECT_TRUE(capture.ErrorLines().empty());
}

TEST_F(RegistrationListenerTest, AnUnreadableKeyStoreEndsTheConnectionSilently) {
    uint16_t port = Start();
    // Overwritten after Start, so the listener began with a good store and meets the broken one at
    // the next frame. The temporary stream is closed at the end of the statement, which puts the
    // text on disk before the exchange.
    std::ofstream(config_.FederationKeysFile, std::ios::trunc) << "{ broken";
    Console::Capture capture;
    EXPECT_EQ(Exchange(port, Frame() + "\n"), Bom);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(capture.ErrorLines().empty()) << "a broken store is no fault of the code";
}

// A store that cannot be written is the operator's problem, not the peer's:
// one line per kind of failure while it lasts (not one per heartbeat), again
// once it has worked in between; the shard's connection ends without a reply.
TEST_F(RegistrationListenerTest, AHeartbeatThatCannotBeSavedIsReportedOncePerFailure) {
    uint16_t port = Start();
    const std::string lockFile = KeyStoreLock::LockFileFor(config_.FederationKeysFile);
    const std::string line = "[Registry] Heartbeats cannot be recorded in the key store: Cannot open the key store lock '" +
                             lockFile + "': Is a directory";
    // A directory in place of the lock file makes opening it fail even for root, whom file
    // permissions would not stop. The file has to be removed first, since a directory cannot be
    // created over it.
    auto breakLock = [&] {
        fs::remove(lockFile);
        fs::create_directory(lockFile);
    };
    Console::Capture capture;
    breakLock();
    // Three failures of the same kind must give one error line in total.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(port, Frame() + "\n"), Bom) << "no reply for a heartbeat not stored";
    EXPECT_EQ(capture.ErrorLines(), std::vector<std::string>{line});
    EXPECT_EQ(Exchange(port, Frame("alpha", "Alpha Realm", "203.0.113.7", "2593", "2594", "12", "40", "0", "1",
                                   std::string(64, 'A')) + "\n"),
              std::string(Bom) + "ERR|Unauthorized: Invalid HMAC signature for 'alpha'.\n")
        << "refusals need no write";

    fs::remove(lockFile);
    // The successful write ends the first spell of failure, so the next failure is reported again
    // and the line appears twice.
    EXPECT_EQ(Exchange(port, Frame() + "\n"), std::string(Bom) + "OK\n");
    breakLock();
    EXPECT_EQ(Exchange(port, Frame() + "\n"), Bom);
    EXPECT_EQ(capture.ErrorLines(), (std::vector<std::string>{line, line}));
    fs::remove(lockFile);
    const auto lines = capture.Lines();
    // Of the five valid heartbeats sent, the one between the two failures was stored.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[Registry] Heartbeat OK: Alpha Realm (203.0.113.7:2594) [Load: 12%] [Players: 40]"),
              1)
        << "only the stored heartbeat is logged as OK";
}

// The one test at the production limit; the others that wait for a limit shorten it.
TEST_F(RegistrationListenerTest, ABareConnectGetsTheByteOrderMarkAtOnceThenIsClosedAfterThreeSeconds) {
    // The bounds below are written for 3s; if the default changes, this fails first and says why.
    ASSERT_EQ(settings_.IoLimit, 3000ms);
    uint16_t port = Start();
    Client client(port);
    ASSERT_TRUE(client.Connected());
    auto start = Clock::now();
    // After a second the mark must be there and the connection still open, which shows that the
    // mark does not wait for a request.
    auto first = client.ReadUntilClosed(1000ms);
    EXPECT_EQ(first.bytes, Bom);
    EXPECT_FALSE(first.ended);
    auto rest = client.ReadUntilClosed(6000ms);
    auto elapsed = Clock::now() - start;
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "") << "nothing but the mark";
    // A little under 3s, since the clock starts after the connection is made and the listener's
    // own count may already be running.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 5000ms);
}

TEST_F(RegistrationListenerTest, ALoneCrWithTheStreamOpenIsNotYetALineAndTimesOut) {
    settings_.IoLimit = 300ms;
    uint16_t port = Start();
    Client client(port);
    // The CR might be the first half of a CR LF, and the sending side stays open, so nothing
    // settles it before the limit. The same bytes followed by the end of the stream are accepted
    // in the frame table.
    client.Send(Frame() + "\r");
    auto received = client.ReadUntilClosed(3000ms);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, Bom);
}

TEST_F(RegistrationListenerTest, ARequestTrickledOverMoreThanTheLimitIsDropped) {
    // A limit applied to single reads would not fire at pauses of 60ms; one for the whole request
    // must.
    settings_.IoLimit = 400ms;
    uint16_t port = Start();
    Client client(port);
    // Takes the mark out of the way, so the bytes read at the end can show that no reply was sent.
    ASSERT_EQ(client.ReadUntilClosed(100ms).bytes, Bom);
    std::string frame = Frame() + "\n";
    // Every piece comes well within the limit; the whole request does not.
    auto start = Clock::now();
    // Nine pieces with 60ms between them take at least 540ms, and the loop also ends once 500ms
    // have passed. Either way the 400ms are over before the rest is sent.
    for (size_t i = 0; i < 9 && Clock::now() - start < 500ms; ++i) {
        client.Send(frame.substr(i, 1));
        std::this_thread::sleep_for(60ms);
    }
    client.Send(frame.substr(9));
    auto received = client.ReadUntilClosed(3000ms);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
}

TEST_F(RegistrationListenerTest, ShutdownClosesTheListenerAndOpenConnections) {
    uint16_t port = Start();
    Client waiting(port);
    // Reading the mark proves that the listener has accepted this connection, so shutdown meets it
    // open and not still queued.
    ASSERT_EQ(waiting.ReadUntilClosed(500ms).bytes, Bom);
    auto start = Clock::now();
    Stop();
    auto received = waiting.ReadUntilClosed(2000ms);
    EXPECT_TRUE(received.ended);
    // About 500ms of the 3s limit were used up by the read above, so the time limit alone would
    // need some 2.5s more.
    EXPECT_LT(Clock::now() - start, 2000ms) << "closed by shutdown, not by its time limit";
    // The listening socket is gone, so the system refuses the connection at once.
    Client late(port);
    EXPECT_FALSE(late.Connected());
}

TEST_F(RegistrationListenerTest, APortThatCannotBeBoundEndsStartWithAReadableError) {
    // Occupies a port on the address that the listener will use. Its port field is left at 0, so
    // the system picks one and getsockname tells which.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    int taken = ntohs(address.sin_port);

    // The port is wider than 16 bits so that values outside the range reach the check instead of
    // wrapping: 65536 would turn into 0, which means a free port.
    struct Case {
        int32_t port;
        std::string message;
    } cases[] = {
        {taken, "Cannot listen on port " + std::to_string(taken) + ": Address already in use"},
        {-5, "Cannot listen on port -5: port number outside 0 to 65535"},
        {65536, "Cannot listen on port 65536: port number outside 0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        config_.RegistrationPort = c.port;
        Console::Capture capture;
        // The returned port is of no use here, as starting is expected to fail; the reason arrives
        // through the future.
        Start();
        ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
        try {
            running_.get();
            ADD_FAILURE() << "start should have failed";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(listener_->BoundPort(), 0);
        // The line announcing an active listener must not appear when nothing was bound.
        for (const auto& line : capture.Lines()) EXPECT_EQ(line.find("[Control]"), std::string::npos) << line;
        // Clears the listener before the registry, as in TearDown, so that the next round builds
        // both afresh.
        listener_.reset();
        registry_.reset();
    }
    ::close(blocker);
}

// Configured as 0, the line names the port the system gave, which is all a
// caller that started it that way can learn the port from.
TEST_F(RegistrationListenerTest, StartLineNamesTheBoundPort) {
    // Has to exist before Start, because the line is written while starting.
    Console::Capture capture;
    const uint16_t port = Start();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(capture.Contains("[Control] Registration Listener active on port " + std::to_string(port)));
}

// Out of descriptors, accepting fails until one is free again; the loop must
// report, back off instead of spinning, and go on.
TEST_F(RegistrationListenerTest, AcceptFailuresAreLoggedWithBackOffAndTheLoopGoesOn) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own threads open files at any moment and may take the
    // one descriptor this test leaves free.
    GTEST_SKIP() << "exact descriptor accounting does not hold under ThreadSanitizer";
#endif
    uint16_t port = Start();
    // A complete exchange first, so that the listener has done its usual work once before
    // descriptors run out.
    ASSERT_EQ(Exchange(port, Frame() + "\n"), std::string(Bom) + "OK\n");

    // Everything the window without descriptors touches for the first time is
    // touched here first: sanitizers probe memory through a pipe and would
    // misreport when none can be opened.
    Console::Capture capture;
    (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // New descriptors get the lowest free number, so the highest one in use shows how far the
    // limit can come down.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = original;
    // RLIMIT_NOFILE bounds descriptor numbers, so this leaves a few dozen to fill instead of the
    // thousands the original limit may allow.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    // Opens files until the limit refuses one. Closing the last then leaves exactly one descriptor
    // free, for the client below.
    while (true) {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ::close(filler.back());
    // Already closed, so it must leave the list, or the cleanup would close the number again when
    // the client owns it.
    filler.pop_back();

    std::optional<Client> client;
    client.emplace(port);  // takes the one free descriptor; the appliance has none left for it
    // The handshake is completed by the kernel, so the connection waits in the queue while
    // accepting fails repeatedly during this time.
    std::this_thread::sleep_for(500ms);
    auto lines = capture.Lines();
    // Descriptors and limit are restored before the assertions, which may leave the test early and
    // would otherwise starve the tests that follow.
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);

    ASSERT_TRUE(client->Connected());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Control] Accept error: Too many open files");
    // Under 100 lines in 500ms means more than 5ms between attempts on average; a loop without a
    // pause would write far more.
    EXPECT_LT(lines.size(), 100u) << "the loop spins without a pause";

    // Descriptors are free again: the waiting connection is served.
    client->Send(Frame() + "\n");
    // The wait leaves room for the pause the loop may still be in before it accepts again.
    auto received = client->ReadUntilClosed(5s);
    EXPECT_EQ(received.bytes, std::string(Bom) + "OK\n");
}

}  // namespace
}  // namespace quorvel

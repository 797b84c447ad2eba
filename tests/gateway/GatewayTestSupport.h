/*
 * Runs the login gateway end to end over loopback TCP: a blocking client connects to the listener,
 * the listener asks the registered shards, and scripted fake shards answer well or badly. The
 * fakes run on one io_context and the listener on another, each with its own threads, so work on
 * one side does not take threads from the other. Fakes note what they see in a record guarded by a
 * mutex, which the test thread copies or waits on. The listener must be started before a client
 * connects, because its port is not known earlier. Teardown stops the listener, waits for the
 * sessions, stops both contexts and joins their threads before the fakes are destroyed.
 */
#pragma once

// Fake shard login servers, a plain blocking game client and a running
// ClientLoginListener over a real ShardRegistry, all on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDirectory.h"
#include "core/Console.h"
#include "core/ProxyConfig.h"
#include "core/Shutdown.h"
#include "federation/RegisteredShard.h"
#include "federation/FileKeyStore.h"
#include "federation/ShardRegistry.h"
#include "support/RegistrationSteps.h"
#include "gateway/ClientLoginListener.h"

namespace quorvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A server list as a shard sends it: header and `entries` zero entries.
inline Bytes ShardServerList(uint16_t entries = 1) {
    // The size is 6 header bytes plus 40 for each entry: one entry gives 46 bytes, two give 86.
    const size_t length = 6 + 40 * size_t{entries};
    Bytes list(length, 0);
    list[0] = 0xA8;
    // The length counts the whole packet, header included, and goes high byte first: 46 becomes 00
    // 2E.
    list[1] = static_cast<uint8_t>(length >> 8);
    list[2] = static_cast<uint8_t>(length & 0xFF);
    list[3] = 0x5D;
    // Byte 4, the high half of the count, stays zero, so the count holds for up to 255 entries.
    list[5] = static_cast<uint8_t>(entries);
    return list;
}

// Sphere's list of two entries, numbered from 1: A8 00 56 FF 00 02 00 01 53 70 68 ...
inline Bytes SphereServerList() {
    Bytes list(6 + 80, 0);
    // The length is fixed here: 00 56 is 86, the header plus two entries of 40. Adding a name
    // below means changing this header and the buffer size too.
    const Bytes header{0xA8, 0x00, 0x56, 0xFF, 0x00, 0x02};
    std::copy(header.begin(), header.end(), list.begin());
    const char* names[] = {"Sphere Test", "Sphere Second"};
    for (size_t i = 0; i < 2; ++i) {
        // Entries start at 6 and 46; each opens with its two-byte number, followed by the name.
        const size_t e = 6 + 40 * i;
        list[e + 1] = static_cast<uint8_t>(i + 1);
        // The name is copied without its terminator; the zeros already in the list end it.
        std::copy(names[i], names[i] + strlen(names[i]), list.begin() + static_cast<std::ptrdiff_t>(e + 2));
        list[e + 36] = 127;
        list[e + 39] = 1;
    }
    return list;
}

// 127.0.0.1:2600 with the key DE AD BE EF.
inline Bytes DefaultRelay() { return {0x8C, 0x7F, 0x00, 0x00, 0x01, 0x0A, 0x28, 0xDE, 0xAD, 0xBE, 0xEF}; }

// Does not begin with EF, the byte by which VersionRequestFirst recognises the new seed.
inline Bytes LegacySeed() { return {0x01, 0x02, 0x03, 0x04}; }
inline Bytes NewSeed() {
    // The bytes count up from 0x10 to 0x24, so one that is lost or moved shows in a comparison;
    // the first is then replaced by EF.
    Bytes seed(21);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x10 + i);
    seed[0] = 0xEF;
    return seed;
}
// With the 4-byte legacy seed these 62 bytes make 66, the default loginLength of FakeShard; with
// the 21-byte seed they make 83.
inline Bytes AccountLogin(uint8_t id = 0x80) {
    Bytes login(62);
    for (size_t i = 0; i < login.size(); ++i) login[i] = static_cast<uint8_t>(0x40 + i);
    login[0] = id;
    return login;
}

// A shard login server played by the test.
class FakeShard {
public:
    // The script that Serve follows on a connection. A value without a case in its switch goes
    // through the default branch, which sends the server list and then waits for the choice.
    enum class Behaviour {
        Accept,            // server list; answers the choice with the relay packet
        AcceptPipelined,   // server list and relay packet at once, without waiting
        Deny,              // 82 03
        Silent,            // reads the login and says nothing
        CloseHalfway,      // announces 46 bytes, sends 20 and closes
        HeaderInPieces,    // A8, 00 and the rest of the server list, 50 ms apart, then like Accept
        IdThenClose,       // A8 and closes
        AnnounceLength3,   // A8 00 03, then like Accept
        Trickle,           // A8 00 2E, then one byte every 100 ms
        WrongRelay,        // server list; answers the choice with a denial
        SilentAfterChoice, // server list; never answers the choice
        VersionRequestFirst,  // after a legacy seed, BD 00 03 and the server list in one burst, as Sphere does
        CloseAtOnce,       // accepts and closes before reading anything, as a shard that bans the address
    };

    // Port 0 lets the system pick a free port, which Port() reports. The loginLength must match
    // the bytes that arrive as seed and login: with fewer, Serve goes on waiting; with more, the
    // surplus is taken for the choice or thrown away.
    FakeShard(asio::io_context& io, Behaviour behaviour, size_t loginLength = 66,
              std::chrono::milliseconds answerDelay = 0ms)
        : io_(io), acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), behaviour_(behaviour),
          loginLength_(loginLength), answerDelay_(answerDelay) {
        // The acceptor already listens at this point, so a connect can succeed before the loop has
        // had its first turn on an io_context thread.
        asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), asio::detached);
    }
    // Destroy only after the io_context's threads have stopped: the
    // connection coroutines use this object until then.
    ~FakeShard() {
        // A destructor must not throw, so the overload that reports through an error code is used.
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    // Serve reads this and Relay without taking the mutex, so a test that replaces either must do
    // so before a connection can reach this shard.
    Bytes ServerList = ShardServerList();
    Bytes Relay = DefaultRelay();

    // Logins and FirstReadSizes grow together, one element for each login read in full, so an
    // index means the same connection in both. Connections also counts those that end before a
    // login is complete.
    struct Observed {
        int Connections = 0;
        std::vector<Bytes> Logins;
        std::vector<size_t> FirstReadSizes;
        std::vector<Bytes> Choices;
        // Counts ends noticed while waiting for the choice or for the close. A connection that
        // breaks off during the login, or that the fake closes itself, is not counted.
        int ClosedByAppliance = 0;
    };
    Observed Snapshot() const {
        std::lock_guard lock(mutex_);
        return observed_;
    }
    // Waits until `predicate` holds for what was observed.
    bool WaitFor(const std::function<bool(const Observed&)>& predicate, std::chrono::milliseconds limit = 5s) const {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so a state already reached returns at
        // once; false means the limit passed without it. It runs with the mutex held and must not
        // call Snapshot or WaitFor on the same shard.
        return changed_.wait_for(lock, limit, [&] { return predicate(observed_); });
    }

private:
    // Changes the record under the mutex and notifies after releasing it, so that a woken WaitFor
    // does not run straight into a lock still held here.
    template <typename F>
    void Record(F change) {
        {
            std::lock_guard lock(mutex_);
            change(observed_);
        }
        changed_.notify_all();
    }

    asio::awaitable<void> AcceptLoop() {
        for (;;) {
            // Each socket gets a strand of its own: the handlers of one connection never overlap,
            // while different connections can run on different threads. Closing the acceptor
            // arrives here as an error value and ends the loop without an exception.
            auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                                   asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            Record([](Observed& o) { ++o.Connections; });
            // Taken before the call below, because function arguments are evaluated in no fixed
            // order and the socket could already have been moved from.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, Serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> Sleep(std::chrono::milliseconds delay) {
        // The timer uses the executor of the calling coroutine, so a connection resumes on its own
        // strand after the pause.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Reads until a read fails, which is how the fake learns that the other side has gone; end of
    // stream and reset count alike. Bytes that still arrive are dropped without a record.
    asio::awaitable<void> AwaitClose(tcp::socket& socket) {
        uint8_t sink[256];
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (error) break;
        }
        Record([](Observed& o) { ++o.ClosedByAppliance; });
    }

    // The error is dropped; where a read follows, that read notices a lost peer. The buffer only
    // refers to the bytes, so they must live until the write has ended.
    asio::awaitable<void> Write(tcp::socket& socket, const Bytes& bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }

    // Plays one connection from login to close. Branches of the switch that finish the
    // conversation return by themselves; those that break go on to the shared ending, which reads
    // the choice and answers it.
    asio::awaitable<void> Serve(tcp::socket socket) {
        // Returning destroys the socket and so closes it; AcceptLoop has already counted the
        // connection.
        if (behaviour_ == Behaviour::CloseAtOnce) co_return;
        // Without this the system could hold back small writes and join them, and the pieces of
        // HeaderInPieces and Trickle would be less likely to arrive apart.
        socket.set_option(tcp::no_delay(true));
        Bytes login(loginLength_);
        // Takes whatever has arrived and keeps the size, so a test can tell a seed and login that
        // came together, 66 bytes, from a seed that came alone, 4 bytes.
        auto [firstError, first] =
            co_await socket.async_read_some(asio::buffer(login), asio::as_tuple(asio::use_awaitable));
        if (firstError) co_return;
        if (first < login.size()) {
            // Fills the rest exactly: after a first read of 4 bytes, 62 more go in from offset 4.
            auto [error, n] = co_await asio::async_read(socket, asio::buffer(login.data() + first, login.size() - first),
                                                        asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
        }
        Record([&](Observed& o) {
            o.Logins.push_back(login);
            o.FirstReadSizes.push_back(first);
        });
        // The login is recorded before this pause, so a test can wait for it and act while the
        // shard still owes its answer.
        if (answerDelay_ > 0ms) co_await Sleep(answerDelay_);

        switch (behaviour_) {
            case Behaviour::Deny: {
                const Bytes denial{0x82, 0x03};
                co_await Write(socket, denial);
                co_await AwaitClose(socket);
                co_return;
            }
            case Behaviour::Silent:
                co_await AwaitClose(socket);
                co_return;
            case Behaviour::CloseHalfway: {
                Bytes list = ShardServerList();
                // The header still announces 46 bytes, so the reader is left short of 26.
                list.resize(20);
                co_await Write(socket, list);
                co_return;  // closes
            }
            case Behaviour::HeaderInPieces: {
                // The cuts fall after the id and in the middle of the two-byte length, so the
                // reader must carry a partial header from one read to the next.
                const Bytes id(ServerList.begin(), ServerList.begin() + 1);
                const Bytes high(ServerList.begin() + 1, ServerList.begin() + 2);
                const Bytes rest(ServerList.begin() + 2, ServerList.end());
                co_await Write(socket, id);
                co_await Sleep(50ms);
                co_await Write(socket, high);
                co_await Sleep(50ms);
                co_await Write(socket, rest);
                break;
            }
            case Behaviour::IdThenClose: {
                const Bytes id{0xA8};
                co_await Write(socket, id);
                co_return;  // closes
            }
            case Behaviour::Trickle: {
                const Bytes header{0xA8, 0x00, 0x2E};
                co_await Write(socket, header);
                // 43 zeros after the 3 header bytes make up the announced 46. At 100 ms each the
                // list takes about 4.3 s, longer than the harness's default query limit of 2000
                // ms, although no single read waits long.
                for (int i = 0; i < 43; ++i) {
                    co_await Sleep(100ms);
                    static const uint8_t zero = 0;
                    auto [error, n] = co_await asio::async_write(socket, asio::buffer(&zero, 1),
                                                                 asio::as_tuple(asio::use_awaitable));
                    // Leaves only the loop; AwaitClose below still runs and counts the close.
                    if (error) break;
                }
                co_await AwaitClose(socket);
                co_return;
            }
            case Behaviour::AcceptPipelined: {
                // One write carries 46 + 11 = 57 bytes by default, so the relay packet can reach
                // the reader before it has sent a choice. A choice sent later is discarded by
                // AwaitClose and never shows in Choices.
                const Bytes both = Concat(ServerList, Relay);
                co_await Write(socket, both);
                co_await AwaitClose(socket);
                co_return;
            }
            case Behaviour::VersionRequestFirst: {
                const Bytes versionRequest{0xBD, 0x00, 0x03};
                // The bytes read as the login begin with the seed, so EF in front means the new
                // seed, and then no version request is sent.
                const Bytes burst = login[0] == 0xEF ? ServerList : Concat(versionRequest, ServerList);
                co_await Write(socket, burst);
                break;
            }
            case Behaviour::AnnounceLength3: {
                // The announced 3 bytes are fewer than the 6 of a server list's header, so the
                // packet cannot hold a list.
                const Bytes shortList{0xA8, 0x00, 0x03};
                co_await Write(socket, shortList);
                break;
            }
            // Accept, WrongRelay and SilentAfterChoice come here; they differ only in what follows
            // the choice.
            default:
                co_await Write(socket, ServerList);
                break;
        }
        Bytes choice(3);
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
        if (error) {
            // Asio does not wake a second read after end of stream; count the close here.
            Record([](Observed& o) { ++o.ClosedByAppliance; });
            co_return;
        }
        {
            Record([&](Observed& o) { o.Choices.push_back(choice); });
            if (behaviour_ == Behaviour::WrongRelay) {
                // Padded to 11 bytes, the length of the relay packet, so a reader that waits for
                // 11 bytes gets them and has to notice the wrong id.
                Bytes denial(11, 0);
                denial[0] = 0x82;
                denial[1] = 0x03;
                co_await Write(socket, denial);
            } else if (behaviour_ != Behaviour::SilentAfterChoice) {
                co_await Write(socket, Relay);
            }
        }
        co_await AwaitClose(socket);
    }

    // Not owned: it supplies the strand of each accepted socket and must outlive the shard.
    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Behaviour behaviour_;
    size_t loginLength_;
    std::chrono::milliseconds answerDelay_;
    // Mutable, like the condition variable, so that the const Snapshot and WaitFor can lock and
    // wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Observed observed_;
};

// A loopback port on which nothing listens.
inline uint16_t RefusingPort() {
    asio::io_context io;
    // The system hands the probe a free port, which is released when the probe is destroyed on
    // return. Nothing reserves it afterwards, so use it soon.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// A game client on a plain blocking socket, with poll-based time limits.
class TestClient {
public:
    explicit TestClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("client cannot connect");
        }
        // Lets the second of two small packets leave at once instead of waiting for the first to
        // be acknowledged, which matters to SendLogin.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        localPort_ = ntohs(local.sin_port);
    }
    ~TestClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same descriptor.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    uint16_t LocalPort() const { return localPort_; }

    // The assertion returns from this function only: after a failed send the test is marked as
    // failed, but the caller goes on.
    void Send(const Bytes& bytes) { ASSERT_TRUE(TrySend(bytes)); }
    // For a connection the appliance may already have closed at accept.
    bool TrySend(const Bytes& bytes) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE,
        // which would end the test program. A partial send counts as a failure too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `count` bytes arrived, the peer closed, or `limit` passed.
    Bytes Read(size_t count, std::chrono::milliseconds limit = 5s) {
        Bytes out;
        // Fixed once, so the limit covers the whole read and not each piece. What arrived before
        // it passed is still returned.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            // Asks for no more than is missing, so bytes beyond the count stay in the socket for
            // the next Read.
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            // Zero is end of stream and a negative value an error such as a reset; both mark the
            // connection as closed.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // True when the appliance closed the connection (end of stream or reset)
    // within `limit`, with nothing more sent; `extra` receives what did arrive.
    bool WaitClosed(std::chrono::milliseconds limit = 5s, Bytes* extra = nullptr) {
        Bytes got = Read(SIZE_MAX, limit);
        if (extra) *extra = got;
        // Bytes that arrive make this false even if the close follows them, so a test that expects
        // a last packet must Read it first.
        return closed_ && got.empty();
    }

private:
    int fd_ = -1;
    uint16_t localPort_ = 0;
    // Tells a short Read that met a close from one that ran out of time. Once set it stays set.
    bool closed_ = false;
};

// Seed and login sent apart, as a client's two packets.
inline void SendLogin(TestClient& client, const Bytes& seed = LegacySeed(), uint8_t loginId = 0x80) {
    client.Send(seed);
    client.Send(AccountLogin(loginId));
}

// A real ShardRegistry over a key store in a temporary directory, without
// federation authentication, and a ClientLoginListener on a loopback port.
class GatewayHarness {
public:
    // Clients get a second unless a test asks for the production limit.
    explicit GatewayHarness(int32_t shardQueryTimeoutMs = 2000, GatewaySettings settings = FastSettings()) {
        // The settings go in before the key store, the registry and the listener are built below,
        // since each is handed config_ or a value from it.
        config_.FederationKeysFile = dir_.File("federation_keys.json");
        config_.RequireFederationAuth = false;
        config_.ClientPort = 0;
        config_.ShardQueryTimeoutMs = shardQueryTimeoutMs;
        keys_ = std::make_unique<FileKeyStore>(config_.FederationKeysFile);
        registry_ = std::make_unique<ShardRegistry>(config_, *keys_);
        // The listener receives a function and not a list, so each call returns the shards active
        // at that moment, including those registered after construction.
        listener_ = std::make_unique<ClientLoginListener>(
            config_, [this] { return registry_->GetActiveShards(); }, std::vector<asio::any_io_executor>{io_.get_executor()}, sessions_,
            settings, asio::ip::address_v4::loopback());
        // run() returns as soon as a context has no work left; the two work guards keep these
        // threads running until the destructor.
        for (int i = 0; i < 2; ++i) fakeThreads_.emplace_back([this] { fakeIo_.run(); });
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~GatewayHarness() {
        // The order matters: once the listener has ended, the sessions get 5 s to finish, and they
        // need the threads of both contexts for that.
        StopListener();
        EXPECT_TRUE(sessions_.Wait(5s)) << "sessions still running after the shutdown";
        fakeWork_.reset();
        // Makes run() return even while coroutines are still waiting, such as a fake in
        // AwaitClose; without it the joins below could hang.
        fakeIo_.stop();
        io_.stop();
        for (auto& t : threads_) t.join();
        for (auto& t : fakeThreads_) t.join();
        shards_.clear();
    }

    static GatewaySettings FastSettings() {
        GatewaySettings settings;
        settings.ClientIoTimeout = 1000ms;
        return settings;
    }

    const ProxyConfig& Config() const { return config_; }
    TaskGroup& Sessions() { return sessions_; }
    ShardRegistry& Registry() { return *registry_; }
    ClientLoginListener& Listener() { return *listener_; }
    asio::io_context& Io() { return io_; }
    Shutdown& GetShutdown() { return shutdown_; }

    void StartListener() {
        // The future keeps an exception that ends the listener, and StopListener throws it again
        // through get().
        started_ = asio::co_spawn(asio::make_strand(io_), listener_->StartAsync(shutdown_), asio::use_future);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The port is bound on a thread of io_, so the test thread polls for it; 0 stands for not
        // bound yet.
        while (listener_->BoundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(listener_->BoundPort(), 0);
    }
    uint16_t Port() const { return listener_->BoundPort(); }

    // Requests shutdown and waits for the listener activity to end.
    void StopListener() {
        shutdown_.Request();
        // False when the listener was never started, and also on a second call, because get()
        // empties the future. A test may therefore stop the listener itself before the destructor
        // does.
        if (started_.valid()) {
            EXPECT_EQ(started_.wait_for(5s), std::future_status::ready);
            started_.get();
        }
    }

    FakeShard& AddFake(FakeShard::Behaviour behaviour, size_t loginLength = 66,
                       std::chrono::milliseconds answerDelay = 0ms) {
        // Held by pointer, so the returned reference and the coroutines' this stay valid when the
        // vector grows.
        shards_.push_back(std::make_unique<FakeShard>(fakeIo_, behaviour, loginLength, answerDelay));
        return *shards_.back();
    }

    // Makes a shard live in the registry under `id`.
    RegisteredShardPtr Register(const std::string& id, const std::string& name, uint16_t loginPort,
                                int32_t gamePort = 2600, uint8_t load = 0, uint8_t timeZone = 0) {
        auto shard = std::make_shared<RegisteredShard>();
        shard->ShardId = id;
        shard->ShardName = name;
        shard->PublicIp = asio::ip::address_v4::loopback();
        shard->LoginPort = loginPort;
        shard->GamePort = gamePort;
        shard->LoadPercent = load;
        shard->TimeZone = timeZone;
        auto verdict = RegisterFrame(*registry_, *keys_, shard, "");
        // A refused registration fails the test but does not stop it; the shard is returned all
        // the same.
        EXPECT_TRUE(verdict.Accepted) << verdict.Reason;
        return shard;
    }

private:
    // Members are destroyed in reverse order: the listener before the registry it asks, the
    // registry before the key store, and the directory with the key file last.
    TempDirectory dir_{"quorvel-gateway"};
    ProxyConfig config_;
    asio::io_context io_;
    asio::io_context fakeIo_;
    asio::executor_work_guard<asio::io_context::executor_type> fakeWork_ = asio::make_work_guard(fakeIo_);
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    Shutdown shutdown_;
    TaskGroup sessions_;
    std::unique_ptr<FileKeyStore> keys_;
    std::unique_ptr<ShardRegistry> registry_;
    std::unique_ptr<ClientLoginListener> listener_;
    std::vector<std::unique_ptr<FakeShard>> shards_;
    std::future<void> started_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> fakeThreads_;
};

// The index of the first captured line equal to `line`, or -1.
inline long IndexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    // The result counts from the start of the lines, so passing the last result plus one finds the
    // next equal line. Starting at or past the end gives -1.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == line) return static_cast<long>(i);
    }
    return -1;
}

// Captured lines as one text, for failure messages.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace quorvel::testing

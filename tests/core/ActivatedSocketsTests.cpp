/*
 * Checks how listening sockets inherited from a service manager are matched to the listeners that
 * ask for them. PassedSockets plays the manager: it places real listening sockets on consecutive
 * descriptors and builds an ActivatedSockets set from made-up environment variables. Tests then
 * take sockets by listener name and port and compare descriptor numbers. The last test goes
 * through TcpListener with a client that connected beforehand, and also shows that the set closes
 * what nobody took.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>
#include <vector>

#include "core/ActivatedSockets.h"
#include "core/TcpListener.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Listening sockets put where a service manager puts them: consecutive
// descriptors from FirstFd on.
class PassedSockets {
public:
    // Used both to place the sockets and as the first descriptor given to FromEnvironment; the two
    // must agree.
    static constexpr int FirstFd = 700;

    // Each acceptor closes its own descriptor at the end of its round, but the duplicate made by
    // dup2 keeps the socket listening. Port 0 lets the kernel choose, so the port is recorded for
    // the tests to ask for.
    explicit PassedSockets(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto acceptor = TcpListener::Listen(io_.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
            ports_.push_back(acceptor.local_endpoint().port());
            const int fd = FirstFd + static_cast<int>(i);
            // dup2 would silently close whatever already uses the number, so an open descriptor
            // stops the test instead.
            if (::fcntl(fd, F_GETFD) != -1) throw std::logic_error("descriptor in use: " + std::to_string(fd));
            ::dup2(acceptor.native_handle(), fd);
        }
    }
    ~PassedSockets() {
        // Some of these may already have been closed by the ActivatedSockets under test; close
        // then fails, and that is ignored.
        for (std::size_t i = 0; i < ports_.size(); ++i) ::close(FirstFd + static_cast<int>(i));
    }

    uint16_t Port(std::size_t i) const { return ports_[i]; }
    static bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

    ActivatedSockets Activate(std::map<std::string, std::string> variables) const {
        // Lookups are answered from a copy of the map, so the real process environment is neither
        // read nor changed by the tests.
        Environment environment([variables](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
        });
        return ActivatedSockets::FromEnvironment(environment, FirstFd);
    }
    ActivatedSockets Activate(std::string names) const {
        std::map<std::string, std::string> variables{{"LISTEN_PID", std::to_string(::getpid())},
                                                     {"LISTEN_FDS", std::to_string(ports_.size())}};
        // An empty string leaves LISTEN_FDNAMES out altogether, so a test can pass sockets without
        // names.
        if (!names.empty()) variables["LISTEN_FDNAMES"] = names;
        return Activate(variables);
    }

    asio::io_context& Io() { return io_; }

private:
    asio::io_context io_;
    std::vector<uint16_t> ports_;
};

TEST(ActivatedSocketsTest, NamedSocketsGoToTheirListenerOnItsPortOnly) {
    PassedSockets passed(3);
    ActivatedSockets sockets = passed.Activate("client:registration:web");
    EXPECT_EQ(sockets.Take("client", passed.Port(0)), PassedSockets::FirstFd);
    try {
        sockets.Take("registration", passed.Port(2));
        ADD_FAILURE() << "a registration socket on another port must not be passed over silently";
    } catch (const ActivatedSockets::Mismatch& e) {
        EXPECT_EQ(std::string(e.what()), "the socket passed as 'registration' listens on port " +
                                             std::to_string(passed.Port(1)) + ", not on " +
                                             std::to_string(passed.Port(2)));
    }
    EXPECT_EQ(sockets.Take("web", passed.Port(2)), PassedSockets::FirstFd + 2);
    // The mismatch above did not use the socket up: asked for with its true port, descriptor 701
    // is still handed out.
    EXPECT_EQ(sockets.Take("registration", passed.Port(1)), PassedSockets::FirstFd + 1);
    // A listener without a socket under its name binds its own port.
    EXPECT_EQ(sockets.Take("client", passed.Port(0)), std::nullopt);
}

TEST(ActivatedSocketsTest, SocketsOfOneUnitShareANameAndGoByPort) {
    PassedSockets passed(3);
    ActivatedSockets sockets = passed.Activate("quorvel-appliance.socket:quorvel-appliance.socket:quorvel-appliance.socket");
    // None of the shared names equals a listener's name, so the port alone decides, whatever the
    // order of asking. An unmatched port therefore gives no socket, not the Mismatch that a
    // matching name would cause.
    EXPECT_EQ(sockets.Take("web", passed.Port(2)), PassedSockets::FirstFd + 2);
    EXPECT_EQ(sockets.Take("client", passed.Port(0)), PassedSockets::FirstFd);
    EXPECT_EQ(sockets.Take("registration", 1), std::nullopt) << "no socket on that port";
    EXPECT_EQ(sockets.Take("registration", passed.Port(1)), PassedSockets::FirstFd + 1);
}

TEST(ActivatedSocketsTest, VariablesForAnotherProcessOrWithoutSocketsPassNothingAndCloseNothing) {
    PassedSockets passed(1);
    const std::string fds = "1";
    // In turn: a process id that is not ours, no process id, a count of zero, and a count that is
    // not a number.
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{
             {{"LISTEN_PID", std::to_string(::getpid() + 1)}, {"LISTEN_FDS", fds}},
             {{"LISTEN_FDS", fds}},
             {{"LISTEN_PID", std::to_string(::getpid())}, {"LISTEN_FDS", "0"}},
             {{"LISTEN_PID", std::to_string(::getpid())}, {"LISTEN_FDS", "one"}}}) {
        {
            // The inner block destroys the set before the descriptor is checked, since destruction
            // is when untaken sockets would be closed.
            ActivatedSockets sockets = passed.Activate(variables);
            EXPECT_EQ(sockets.Take("client", passed.Port(0)), std::nullopt);
        }
        EXPECT_TRUE(PassedSockets::IsOpen(PassedSockets::FirstFd));
    }
}

TEST(ActivatedSocketsTest, TheListenerAcceptsWhatWaitedInThePassedSocketsBacklog) {
    PassedSockets passed(2);
    // Connected before any listener exists, as during a restart.
    tcp::socket early(passed.Io());
    // The kernel completes the connection for a listening socket without an accept, so this
    // returns and the connection waits in the backlog.
    early.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), passed.Port(0)));
    int untakenFd = PassedSockets::FirstFd + 1;
    {
        ActivatedSockets sockets = passed.Activate("");  // no names at all: by port
        tcp::acceptor acceptor = TcpListener::Listen(passed.Io().get_executor(), asio::ip::make_address("0.0.0.0"),
                                                     passed.Port(0), TcpListener::V6Only::SystemDefault,
                                                     {&sockets, ActivatedSockets::ClientName});
        EXPECT_EQ(acceptor.local_endpoint().port(), passed.Port(0));
        tcp::socket accepted = acceptor.accept();
        // Equal endpoints prove that the passed socket itself was used: a newly bound one would
        // not have this connection in its queue.
        EXPECT_EQ(accepted.remote_endpoint(), early.local_endpoint());
        EXPECT_TRUE(PassedSockets::IsOpen(untakenFd));
    }
    EXPECT_FALSE(PassedSockets::IsOpen(untakenFd)) << "sockets no listener took are closed with the set";
}

}  // namespace
}  // namespace quorvel

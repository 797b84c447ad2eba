/*
 * Runs real etcd processes on loopback for tests, as a single member or as a cluster. Both take
 * free ports, fork and exec etcd with its data and log in a temporary directory, and then probe it
 * with a client until it answers, so etcd is serving once a constructor returns. The destructors
 * kill and reap the processes. Tests connect with the settings that the objects hand out.
 */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/EtcdClient.h"
#include "support/TempDirectory.h"

namespace quorvel::testing {

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed again because etcd has to bind the port itself.
inline int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// etcd with `args` (its name first), its output into `log`.
inline pid_t StartEtcd(std::vector<std::string> args, const std::string& log) {
    const pid_t pid = ::fork();
    // If exec fails, the child leaves by _exit, which skips the exit handlers and buffered output
    // it inherited from the test program. The parent has a pid either way, so a missing etcd
    // binary shows only as a probe that times out.
    if (pid == 0) {
        // Standard output and error share this one open file and so its offset, which keeps them
        // from overwriting each other.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // execvp needs a list that ends in a null pointer. The pointers lead into args, which
        // stays alive in the child until etcd replaces the process.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp("etcd", argv.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("cannot start etcd");
    return pid;
}

// A one-member etcd cluster of Debian's etcd-server on loopback, in its own
// directory, stopped with the object.
class EtcdTestMember {
public:
    EtcdTestMember() : clientPort_(FreeLoopbackPort()), peerPort_(FreeLoopbackPort()) {
        const std::string client = "http://127.0.0.1:" + std::to_string(clientPort_);
        const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
        // The entry in --initial-cluster must agree with --name and with the advertised peer URL,
        // or etcd refuses to start.
        std::vector<std::string> args{"etcd",
                                      "--name=member",
                                      "--data-dir=" + directory_.File("data"),
                                      "--listen-client-urls=" + client,
                                      "--advertise-client-urls=" + client,
                                      "--listen-peer-urls=" + peer,
                                      "--initial-advertise-peer-urls=" + peer,
                                      "--initial-cluster=member=" + peer};
        const std::string log = directory_.File("etcd.log");
        pid_ = StartEtcd(args, log);
        WaitUntilServing();
    }
    // Waiting after the kill leaves no zombie, and it means etcd is gone before directory_ is
    // destroyed, which happens after this body.
    ~EtcdTestMember() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same process a second time.
    EtcdTestMember(const EtcdTestMember&) = delete;
    EtcdTestMember& operator=(const EtcdTestMember&) = delete;

    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(clientPort_); }
    EtcdSettings Settings() const {
        EtcdSettings settings;
        settings.Endpoints = {Endpoint()};
        settings.RequestLimit = std::chrono::milliseconds(2000);
        return settings;
    }

private:
    // Probes with pauses of 50 ms for up to 20 s. Any answer will do, even one without a value.
    // Only EtcdUnavailableError leads to another try; other exceptions go straight to the caller.
    void WaitUntilServing() {
        EtcdSettings quick = Settings();
        // With 300 ms instead of the usual 2 s, one unanswered request uses up little of the 20 s.
        quick.RequestLimit = std::chrono::milliseconds(300);
        EtcdClient client(quick);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            try {
                client.Range("probe", false);
                return;
            } catch (const EtcdUnavailableError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        throw std::runtime_error("etcd did not start serving within 20 s");
    }

    TempDirectory directory_{"quorvel-etcd"};
    int clientPort_;
    int peerPort_;
    pid_t pid_ = -1;
};

// A cluster of several members of Debian's etcd-server on loopback, with
// short election timeouts so that losing a quorum shows within a second.
class EtcdTestCluster {
public:
    // Works in two passes, because each member is started with the full list of names and peer
    // ports, so all ports must be known before the first start. For three members the list has the
    // entries m0, m1 and m2, parted by commas.
    explicit EtcdTestCluster(std::size_t members = 3) {
        std::string initial;
        for (std::size_t i = 0; i < members; ++i) {
            members_.push_back({FreeLoopbackPort(), FreeLoopbackPort(), -1});
            if (i > 0) initial += ",";
            initial += "m" + std::to_string(i) + "=http://127.0.0.1:" + std::to_string(members_[i].PeerPort);
        }
        for (std::size_t i = 0; i < members; ++i) Start(i, initial);
        // The wait has to come after all the starts: a member alone has no quorum, and of three
        // members two must be up before they can elect a leader.
        WaitUntilServing();
    }
    // A test may end with members still frozen, so each is continued before it is killed. All are
    // reaped before directory_ is destroyed.
    ~EtcdTestCluster() {
        for (auto& member : members_) {
            ::kill(member.Pid, SIGCONT);
            ::kill(member.Pid, SIGKILL);
            ::waitpid(member.Pid, nullptr, 0);
        }
    }
    EtcdTestCluster(const EtcdTestCluster&) = delete;
    EtcdTestCluster& operator=(const EtcdTestCluster&) = delete;

    std::string Endpoint(std::size_t member) const {
        return "http://127.0.0.1:" + std::to_string(members_.at(member).ClientPort);
    }
    // Only that member: what a client of it sees, with no other to fail over to.
    EtcdSettings MemberSettings(std::size_t member) const {
        EtcdSettings settings;
        settings.Endpoints = {Endpoint(member)};
        settings.RequestLimit = std::chrono::milliseconds(2000);
        return settings;
    }
    // Frozen, as a member whose host stalls: its sockets stay open and say nothing.
    void Freeze(std::size_t member) { ::kill(members_.at(member).Pid, SIGSTOP); }
    void Thaw(std::size_t member) { ::kill(members_.at(member).Pid, SIGCONT); }

private:
    struct Member {
        int ClientPort;
        int PeerPort;
        pid_t Pid;
    };

    // Each member must get the same initial list, and the name built here from the index has to
    // match the one the constructor wrote into that list.
    void Start(std::size_t index, const std::string& initial) {
        Member& member = members_[index];
        const std::string name = "m" + std::to_string(index);
        const std::string client = "http://127.0.0.1:" + std::to_string(member.ClientPort);
        const std::string peer = "http://127.0.0.1:" + std::to_string(member.PeerPort);
        // The two timings are in milliseconds and must be changed together: etcd refuses an
        // election timeout below five times the heartbeat interval, so a heartbeat of 50 needs at
        // least 250.
        std::vector<std::string> args{"etcd",
                                      "--name=" + name,
                                      "--data-dir=" + directory_.File(name),
                                      "--listen-client-urls=" + client,
                                      "--advertise-client-urls=" + client,
                                      "--listen-peer-urls=" + peer,
                                      "--initial-advertise-peer-urls=" + peer,
                                      "--initial-cluster=" + initial,
                                      "--heartbeat-interval=50",
                                      "--election-timeout=500"};
        const std::string log = directory_.File(name + ".log");
        member.Pid = StartEtcd(args, log);
    }

    // Probes one member after another through settings that name it alone, so no member can answer
    // for another. Each gets 20 s of its own, and the deadline is looked at only after a failed
    // try.
    void WaitUntilServing() {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            EtcdSettings quick = MemberSettings(i);
            quick.RequestLimit = std::chrono::milliseconds(300);
            EtcdClient client(quick);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (;;) {
                try {
                    client.Range("probe", false);
                    break;
                } catch (const std::exception&) {
                    if (std::chrono::steady_clock::now() > until) {
                        throw std::runtime_error("etcd member " + std::to_string(i) + " did not serve within 20 s");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        }
    }

    TempDirectory directory_{"quorvel-etcd-cluster"};
    std::vector<Member> members_;
};

}  // namespace quorvel::testing

// Web host benchmarks against the real binary, over loopback:
//  1. login timing: median time of a login with an unknown name and with a
//     known name and a wrong password (they should match), beside the median
//     of one bcrypt verification done here (the floor);
//  2. latency under a login burst: p99 of GET /login.html and of GET
//     /api/auth/status while 32 logins run at once, against the idle p99 of
//     the same requests in the same run;
//  3. the same with a CPU hog at normal priority on each of the appliance's
//     cores, against the p99 with the hogs alone.
// The appliance and this driver run on disjoint cores (printed first).
// Run: ./build/bench/web_bench [--smoke] [probe requests per phase] [appliance binary]
// (the binary defaults to ../quorvel-appliance beside this program).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "accounts/PasswordHasher.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Found from the running program, not the current directory: /repo/build/bench/web_bench gives
// /repo/build/quorvel-appliance.
std::string DefaultBinary() {
    auto self = std::filesystem::canonical("/proc/self/exe");
    return (self.parent_path().parent_path() / "quorvel-appliance").string();
}

// One level higher than the binary's directory: /repo/build/bench/web_bench gives /repo/Web.
std::filesystem::path RepoWeb() {
    auto self = std::filesystem::canonical("/proc/self/exe");
    return self.parent_path().parent_path().parent_path() / "Web";
}

// One HTTP/1.1 client connection, kept alive between requests.
class Client {
public:
    explicit Client(uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        socket_.set_option(tcp::no_delay(true));
    }
    // Status of one request; throws on a socket failure.
    unsigned Send(http::verb method, const std::string& target, const std::string& body = {}) {
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, "127.0.0.1");
        // A body is sent only with a POST; for other methods the argument is ignored.
        if (method == http::verb::post) {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        // Computes Content-Length, so it has to come after the body is set.
        request.prepare_payload();
        http::write(socket_, request);
        http::response<http::string_body> response;
        // Bytes read past this response stay in the member buffer for the next call on the same
        // connection.
        http::read(socket_, buffer_, response);
        return response.result_int();
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

class Appliance {
public:
    Appliance(const std::string& binary, const std::vector<int>& cores) {
        workdir_ = std::filesystem::temp_directory_path() / ("quorvel-web-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(workdir_);
        std::filesystem::create_directories(workdir_);
        std::filesystem::copy(RepoWeb(), workdir_ / "Web", std::filesystem::copy_options::recursive);
        WebPort = bench::ReservedPort();
        const std::string urls = "http://127.0.0.1:" + std::to_string(WebPort);
        const std::string client = std::to_string(bench::ReservedPort()), reg = std::to_string(bench::ReservedPort());
        pid_ = ::fork();
        if (pid_ == 0) {
            bench::PinTo(cores);
            if (::chdir(workdir_.c_str()) != 0) ::_exit(126);
            if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
            ::setenv("ASPNETCORE_URLS", urls.c_str(), 1);
            ::setenv("CLIENT_PORT", client.c_str(), 1);
            ::setenv("REG_PORT", reg.c_str(), 1);
            ::setenv("QUORVEL_LOGIN_MAX_FAILURES", "0", 1);
            ::setenv("QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS", "0", 1);
            // The burst and the probes all come from this one address.
            ::setenv("QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS", "1000", 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            try {
                Client probe(WebPort);
                if (probe.Send(http::verb::get, "/api/auth/status") == 200) return;
            } catch (const std::exception&) {
            }
        }
        throw std::runtime_error("the appliance did not start: " + binary);
    }
    ~Appliance() {
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(workdir_, ignored);
    }
    std::string Token() const {
        std::ifstream file(workdir_ / "setup.token");
        std::string token;
        file >> token;
        return token;
    }

    uint16_t WebPort = 0;

private:
    std::filesystem::path workdir_;
    pid_t pid_ = -1;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the value at p percent of the count, rounded down, from a sorted copy. With 15 login
// rounds p50 is index 7, the true median; with 1000 probes p99 is index 990. With two values p50
// is the larger one. An empty vector is not allowed.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(values.size())));
    return values[index];
}

// Joins the text without JSON escaping, so neither argument may contain a quote or a backslash.
std::string LoginBody(const std::string& user, const std::string& password) {
    return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

constexpr const char* StaticPage = "/login.html";
constexpr const char* Status = "/api/auth/status";

// The fields share their names with the path constants above, and Probe uses both: the constants
// choose the target, the fields take its latency.
struct ProbeLatencies {
    std::vector<double> StaticPage, Status;
};

// Alternates the two probe requests; their latencies in ms. Every answer must be 200.
ProbeLatencies Probe(uint16_t port, int count, std::atomic<int>& failures) {
    // One connection carries both kinds of request in turn, so each waits for the one before it
    // and probes never compete with each other.
    Client client(port);
    ProbeLatencies latencies;
    for (int i = 0; i < count; ++i) {
        // Even turns fetch the page and odd ones the status, so 2000 probes give 1000 samples of
        // each. The count must be at least 2 for both lists to have a value.
        const bool page = i % 2 == 0;
        auto start = Clock::now();
        unsigned status = client.Send(http::verb::get, page ? StaticPage : Status);
        (page ? latencies.StaticPage : latencies.Status).push_back(Ms(Clock::now() - start));
        if (status != 200) ++failures;
        // The pause falls outside the timed span and keeps the probe itself from becoming a load.
        std::this_thread::sleep_for(1ms);
    }
    return latencies;
}

void PrintProbe(const char* target, const std::vector<double>& idle, const std::vector<double>& loaded, int signIns) {
    const double idleP99 = Percentile(idle, 99), loadedP99 = Percentile(loaded, 99);
    std::printf("  %-17s before p50 %7.3f p99 %7.3f | %d logins p50 %7.3f p99 %7.3f | p99 %5.2fx before (goal < 2x), "
                "%+.3f ms (goal < 5 ms)\n",
                target, Percentile(idle, 50), idleP99, signIns, Percentile(loaded, 50), loadedP99, loadedP99 / idleP99,
                loadedP99 - idleP99);
}

struct BurstLatencies {
    ProbeLatencies Idle, Loaded;
    int Logins = 0;
};

// The probes alone, then while `signIns` logins run at once.
BurstLatencies MeasureBurst(uint16_t port, int probes, int signIns, bool smoke, std::atomic<int>& failures) {
    BurstLatencies measured;
    measured.Idle = Probe(port, probes, failures);
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < signIns; ++i) {
        burst.emplace_back([&] {
            Client loginClient(port);
            while (!stop) {
                if (loginClient.Send(http::verb::post, "/api/login", LoginBody("root", "root-password")) != 200) {
                    ++failures;
                }
                ++logins;
            }
        });
    }
    std::this_thread::sleep_for(smoke ? 50ms : 300ms);  // every login in flight
    measured.Loaded = Probe(port, probes, failures);
    stop = true;
    for (auto& t : burst) t.join();
    measured.Logins = logins.load();
    return measured;
}

// A busy process at normal priority on each of `cpus`, until destroyed.
class CpuHogs {
public:
    explicit CpuHogs(const std::vector<int>& cpus) {
        for (int cpu : cpus) {
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                bench::PinTo({cpu});
                // The empty asm keeps the compiler from dropping the loop.
                for (uint64_t spin = 0;; ++spin) asm volatile("" : "+r"(spin));
            }
            pids_.push_back(pid);
        }
    }
    ~CpuHogs() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

private:
    std::vector<pid_t> pids_;
};

void PrintBurst(const char* title, const BurstLatencies& measured, int probes, int signIns) {
    std::printf("\n%s: %d requests per phase, alternating (ms; %d logins done)\n", title, probes, measured.Logins);
    PrintProbe(StaticPage, measured.Idle.StaticPage, measured.Loaded.StaticPage, signIns);
    PrintProbe(Status, measured.Idle.Status, measured.Loaded.Status, signIns);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = bench::TakeSmokeFlag(argc, argv);
    const int probes = argc > 1 ? std::stoi(argv[1]) : smoke ? 40 : 2000;
    const std::string binary = argc > 2 ? argv[2] : DefaultBinary();
    // The appliance hashes on every core it gets; the driver mostly waits.
    const auto cores = bench::CoreSplit::Of(0.2);
    cores.Print();
    Appliance app(binary, cores.Appliance);
    bench::PinTo(cores.Load);
    {
        Client client(app.WebPort);
        std::string body = R"({"username":"root","password":"root-password","setupToken":")" + app.Token() + "\"}";
        if (client.Send(http::verb::post, "/api/setup", body) != 200) throw std::runtime_error("setup failed");
    }

    // 1. Login timing.
    const int rounds = smoke ? 2 : 15;
    std::vector<double> unknown, wrong, floor;
    const std::string storedHash = quorvel::PasswordHasher::Hash("root-password");
    Client client(app.WebPort);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (client.Send(http::verb::post, "/api/login", LoginBody("nobody-" + std::to_string(i), "guess")) != 401) {
            throw std::runtime_error("unknown name not refused");
        }
        unknown.push_back(Ms(Clock::now() - start));
        start = Clock::now();
        if (client.Send(http::verb::post, "/api/login", LoginBody("root", "guess")) != 401) {
            throw std::runtime_error("wrong password not refused");
        }
        wrong.push_back(Ms(Clock::now() - start));
        start = Clock::now();
        quorvel::PasswordHasher::Verify("guess", storedHash);
        floor.push_back(Ms(Clock::now() - start));
    }
    std::printf("login timing, %d rounds (median ms)\n", rounds);
    std::printf("  floor: one bcrypt verification here  %8.1f\n", Percentile(floor, 50));
    std::printf("  unknown name                         %8.1f\n", Percentile(unknown, 50));
    std::printf("  known name, wrong password           %8.1f\n", Percentile(wrong, 50));
    std::printf("  unknown / known                      %8.2fx\n", Percentile(unknown, 50) / Percentile(wrong, 50));

    // 2. Latency of other requests during a login burst, then 3. with every appliance core also busy elsewhere.
    std::atomic<int> failures{0};
    const int signIns = smoke ? 4 : 32;
    const BurstLatencies quiet = MeasureBurst(app.WebPort, probes, signIns, smoke, failures);
    PrintBurst("idle, then while the logins run at once", quiet, probes, signIns);
    // Not in the smoke run: the hogs would take the cores of the tests beside it.
    if (!smoke) {
        const CpuHogs hogs(cores.Appliance);
        const BurstLatencies busy = MeasureBurst(app.WebPort, probes, signIns, smoke, failures);
        PrintBurst("with a CPU hog on each appliance core: hogs alone, then hogs and the logins", busy, probes, signIns);
    }
    std::printf("  failed requests: %d\n", failures.load());
    return failures.load() == 0 ? 0 : 1;
}

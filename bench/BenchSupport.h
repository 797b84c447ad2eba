#pragma once
// What every benchmark shares: a smoke mode for the test suite, the split of
// the CPUs between the appliance and the load that drives it, and ports for
// the appliance to listen on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// "--smoke" anywhere on the command line (removed from it): a few
// iterations of every part, seconds in all, so that the test suite sees
// whether the benchmark still runs. Its figures mean nothing.
inline bool TakeSmokeFlag(int& argc, char** argv) {
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return smoke;
}

// A port to name to a server before it listens (the appliance's, whose
// output a benchmark does not read). A port probed with bind(0) and closed is
// free only until the next connect on the machine takes it as its local
// port: these come from outside the kernel's range for local ports, and each
// is held by a lock file until this process ends, in the directory the test
// suite's own helper uses, so that runs side by side never share one.
inline uint16_t ReservedPort() {
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<uint16_t> candidates;
    for (int port = 10000; port <= 65535; ++port) {
        if (port < low || port > high) candidates.push_back(static_cast<uint16_t>(port));
    }
    if (candidates.empty()) throw std::runtime_error("no port lies outside the local port range");
    const char* temporary = std::getenv("TMPDIR");
    const std::string directory = std::string(temporary ? temporary : "/tmp") + "/quorvel-test-ports";
    ::mkdir(directory.c_str(), 01777);
    std::mt19937 random(std::random_device{}());
    std::shuffle(candidates.begin(), candidates.end(), random);
    for (std::size_t i = 0; i < std::min<std::size_t>(candidates.size(), 2000); ++i) {
        const uint16_t port = candidates[i];
        const int fd = ::open((directory + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (free) {
            held.push_back(fd);
            return port;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free port outside the local port range");
}

// The CPUs this process may run on, in order.
inline std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// The calling thread, and the threads and programs it starts from now on,
// run on `cpus` only.
inline void PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
}

// "0-5,8".
// User and system CPU time of a process, in microseconds.
inline double ProcessCpuMicros(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string Describe(const std::vector<int>& cpus) {
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ",";
        text += std::to_string(cpus[i]);
        if (j > i) text += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

// Disjoint CPU sets for the appliance and for what loads it. On a single
// CPU both share it (and the figures say little).
struct CoreSplit {
    std::vector<int> Appliance;
    std::vector<int> Load;

    // The load gets `loadShare` of the CPUs (at least one), the appliance the rest.
    static CoreSplit Of(double loadShare) {
        const std::vector<int> cpus = AllowedCpus();
        if (cpus.size() < 2) return {cpus, cpus};
        size_t load = static_cast<size_t>(static_cast<double>(cpus.size()) * loadShare + 0.5);
        load = std::min(std::max<size_t>(load, 1), cpus.size() - 1);
        CoreSplit split;
        split.Appliance.assign(cpus.begin(), cpus.end() - static_cast<long>(load));
        split.Load.assign(cpus.end() - static_cast<long>(load), cpus.end());
        return split;
    }

    void Print(const char* applianceSide = "appliance", const char* loadSide = "load generator") const {
        std::printf("cores: %s %s, %s %s\n", applianceSide, Describe(Appliance).c_str(), loadSide,
                    Describe(Load).c_str());
        std::fflush(stdout);
    }
};

}  // namespace bench

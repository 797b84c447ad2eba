/*
 * Runs a Python script as a child process that plays an HTTPS directory service, so tests can
 * inspect the requests a client sent. The constructor turns the options into command-line
 * arguments, spawns the script with its standard output on a pipe, and blocks until the script
 * prints its port. From then on the child and the object share only the record file: the script
 * appends to it and the object rereads it on demand. The destructor ends the child and waits for
 * it.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Json.h"

extern char** environ;

namespace quorvel::testing {

// The Python stand-in for the directory service (directory_server.py), run
// as a child process on a port of its own choosing. It checks each request
// itself and records what it saw.
class FakeDirectoryServer {
public:
    struct Options {
        std::string Certificate = "server";  // server, elsewhere or rogue (see the script)
        std::string ApiKey;
        int Status = 200;
        std::string Body;
        bool Silent = false;                 // records the request, never answers
        std::optional<std::string> Expected;  // JSON the body must equal

        // The setters return the object itself, so a test can chain them in a single expression,
        // such as Options().Key("k").Answer(503).
        Options& Use(std::string certificate) { Certificate = std::move(certificate); return *this; }
        Options& Key(std::string key) { ApiKey = std::move(key); return *this; }
        Options& Answer(int status, std::string body = "") { Status = status; Body = std::move(body); return *this; }
        Options& NeverAnswer() { Silent = true; return *this; }
        Options& Expect(std::string json) { Expected = std::move(json); return *this; }
    };

    static std::string Script() { return std::string(QUORVEL_DIRECTORY_TEST_DIR) + "/directory_server.py"; }

    // Writes the test CA and certificates into `directory`.
    static void MakePki(const std::filesystem::path& directory) {
        std::string command = "/usr/bin/python3 '" + Script() + "' pki '" + directory.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the test certificates");
    }

    FakeDirectoryServer(const std::filesystem::path& pki, const std::filesystem::path& work, const Options& options)
        : record_(work / "requests.jsonl") {
        std::vector<std::string> args{"/usr/bin/python3",
                                      Script(),
                                      "serve",
                                      "--cert",
                                      (pki / (options.Certificate + ".pem")).string(),
                                      "--key",
                                      (pki / (options.Certificate + ".key")).string(),
                                      "--record",
                                      record_.string(),
                                      "--api-key",
                                      options.ApiKey,
                                      "--status",
                                      std::to_string(options.Status),
                                      "--body",
                                      options.Body};
        if (options.Silent) args.push_back("--silent");
        if (options.Expected) {
            auto expected = work / "expected.json";
            // The temporary stream is closed at the end of this statement, so the whole file is on
            // disk before the child starts and reads it.
            std::ofstream(expected, std::ios::binary) << *options.Expected;
            args.push_back("--expect");
            args.push_back(expected.string());
        }
        // These pointers refer into the strings of args, so args must not change or go away before
        // the spawn. The list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        int pipeFds[2];
        if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplication comes first, because the closes that follow drop the descriptor it
        // copies from.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            throw std::runtime_error("cannot start the directory stand-in");
        }
        // The parent has closed its own write end by now, so a child that dies early shows as end
        // of file instead of a wait for the full deadline.
        port_ = ReadPort(pipeFds[0]);
        ::close(pipeFds[0]);
        if (port_ == 0) {
            // A constructor that throws gets no destructor call, so the child must be ended here
            // or it would outlive the test.
            Stop();
            throw std::runtime_error("the directory stand-in did not report its port");
        }
    }

    ~FakeDirectoryServer() { Stop(); }
    // A copy would hold the same process id, and both objects would signal and wait for it.
    FakeDirectoryServer(const FakeDirectoryServer&) = delete;
    FakeDirectoryServer& operator=(const FakeDirectoryServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& host = "localhost",
                    const std::string& path = "/api/directory/appliance") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    // Every request the stand-in has recorded so far.
    std::vector<Json::Value> Requests() const {
        std::vector<Json::Value> requests;
        // If the file does not exist yet, the stream fails to open, the loop reads nothing and the
        // result is empty.
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) requests.push_back(Json::Value::parse(line));
        }
        return requests;
    }

private:
    static int ReadPort(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Reading goes on until a newline, since one read may return only part of the number. The
        // 100 ms poll lets a silent child be checked against the 30-second deadline.
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            char buffer[64];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        // The text must begin with the prefix: "PORT 49152\n" gives 49152, and anything else gives
        // 0, which the constructor takes as failure.
        if (text.rfind("PORT ", 0) != 0) return 0;
        return std::atoi(text.c_str() + 5);
    }

    void Stop() {
        // This guard makes a second call harmless and keeps -1 away from kill, where it would
        // address every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path record_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quorvel::testing

/*
 * Gives the package tests their shell, file and ZIP helpers. ReadZipWithPython joins most of them:
 * it saves the archive to a temporary file, has a Python script describe it as JSON and turns that
 * into entries. Helpers report trouble by throwing, except RunCommand, which leaves the exit
 * status to its caller. WorkingDirectory changes state of the whole process, so tests using it
 * must not share a process with others running at the same time.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDirectory.h"

namespace quorvel::testing {

// Runs a shell command; returns its exit status and what it printed (stdout and stderr).
struct CommandResult {
    int Status = -1;
    std::string Output;
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    // The redirection is appended as text, so in a list such as "a; b" it covers only the last
    // command.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and is reported as -1.
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Inside single quotes the shell treats only the quote itself as special, so it is closed, escaped
// and reopened: it's becomes 'it'\''s'.
inline std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    // A bare file name has an empty parent path, for which there is nothing to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One archive entry as Python's zipfile reads it.
struct ZipEntry {
    std::string Name;
    int CompressType = -1;
    int CreateSystem = -1;
    unsigned Mode = 0;
    std::vector<int> DateTime;  // year, month, day, hour, minute, second
    std::string Data;
};

// Expects unbroken base64. Each character adds six bits, and a byte is taken off as soon as eight
// are there: "YQ==" gives 24 and 16, so 24 * 64 + 16 = 1552, and 1552 >> 4 is 97, the letter a.
inline std::string DecodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

inline std::vector<ZipEntry> ReadZipWithPython(const std::string& archiveBytes) {
    TempDirectory dir("quorvel-zip");
    const auto file = dir.Path() / "package.zip";
    WriteFile(file, archiveBytes);
    CommandResult run = RunCommand("/usr/bin/python3 " + ShellQuote(QUORVEL_TESTS_DIR "/packages/zip_entries.py") +
                                   " " + ShellQuote(file.string()));
    // The output includes stderr, so Python's own error message ends up in the exception.
    if (run.Status != 0) throw std::runtime_error("zipfile could not read the archive: " + run.Output);
    auto parsed = nlohmann::json::parse(run.Output);
    if (!parsed["bad"].is_null()) throw std::runtime_error("zipfile found a bad entry: " + run.Output);
    std::vector<ZipEntry> entries;
    for (const auto& e : parsed["entries"]) {
        entries.push_back({e["name"], e["compress_type"], e["create_system"], e["mode"],
                           e["date_time"].get<std::vector<int>>(), DecodeBase64(e["data"])});
    }
    return entries;
}

// Runs the test with the process's working directory inside a fresh temporary directory.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // The error_code overload is used because an exception leaving a destructor would end the
    // program.
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace quorvel::testing

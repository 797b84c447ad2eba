#include "core/Console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {

std::mutex& ConsoleMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(int, std::string_view)>& CaptureSink() {
    static std::function<void(int, std::string_view)> sink;
    return sink;
}

void WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a broken console
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void WriteLineTo(int fd, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::lock_guard lock(ConsoleMutex());
    if (CaptureSink()) {
        CaptureSink()(fd, line);
        return;
    }
    WriteAll(fd, text);
}

}  // namespace

void Console::WriteLine(std::string_view line) { WriteLineTo(STDOUT_FILENO, line); }

void Console::WriteErrorLine(std::string_view line) { WriteLineTo(STDERR_FILENO, line); }

struct Console::Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> errorLines;
};

Console::Capture::Capture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(ConsoleMutex());
    CaptureSink() = [state = state_](int fd, std::string_view line) {
        std::lock_guard inner(state->mutex);
        (fd == STDERR_FILENO ? state->errorLines : state->lines).emplace_back(line);
    };
}

Console::Capture::~Capture() {
    std::lock_guard lock(ConsoleMutex());
    CaptureSink() = nullptr;
}

std::vector<std::string> Console::Capture::Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> Console::Capture::ErrorLines() const {
    std::lock_guard lock(state_->mutex);
    return state_->errorLines;
}

bool Console::Capture::Contains(std::string_view line) const {
    std::lock_guard lock(state_->mutex);
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

}  // namespace quorvel

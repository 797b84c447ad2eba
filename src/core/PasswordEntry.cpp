#include "core/PasswordEntry.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "core/Console.h"

namespace quorvel::PasswordEntry {

namespace {

// Echo off for as long as it lives; the line feed that ends the line still shows.
class HiddenTyping {
public:
    explicit HiddenTyping(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
        termios hidden = saved_;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        if (::tcsetattr(fd_, TCSAFLUSH, &hidden) != 0) {
            throw std::system_error(errno, std::generic_category(), "tcsetattr");
        }
    }
    ~HiddenTyping() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    int fd_;
    termios saved_{};
};

std::optional<std::string> ReadLine(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

}  // namespace

Entered FromLines(std::istream& in, bool twice, std::string_view prompt,
                  const std::function<void(std::string_view)>& ask) {
    ask(prompt);
    std::optional<std::string> first = ReadLine(in);
    if (!first) return {std::nullopt, "No password was given on standard input."};
    if (!twice) return {std::move(first)};
    ask("Type it again: ");
    const std::optional<std::string> second = ReadLine(in);
    if (second != first) return {std::nullopt, "The two passwords differ; nothing was changed."};
    return {std::move(first)};
}

Entered FromStandardInput(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO)) return FromLines(std::cin, false, prompt, [](std::string_view) {});
    HiddenTyping hidden(STDIN_FILENO);
    // The prompts bypass the console's queue, so what it holds goes first.
    Console::Flush(std::chrono::seconds(1));
    return FromLines(std::cin, true, prompt, [](std::string_view text) { std::cerr << text << std::flush; });
}

}  // namespace quorvel::PasswordEntry

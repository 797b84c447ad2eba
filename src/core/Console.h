#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Every console line of the appliance goes through here. Lines are queued
// whole and written by one writer thread in their order, many per system call,
// so no caller ever waits on the terminal: a reader that stalls (a paused
// pager, a stopped terminal) costs dropped lines, never a stalled port. When
// the queue is full new lines are dropped and counted; the writer then prints
// "[Console] N lines dropped" before the next line it writes.
class Console {
public:
    static void WriteLine(std::string_view line);
    // Lines that belong together, queued at once: nothing comes between them.
    static void WriteLines(std::span<const std::string> lines);
    static void WriteErrorLine(std::string_view line);

    // Waits until every queued line is written or `limit` passes; true when
    // the queue was emptied. The process calls it on its way out.
    static bool Flush(std::chrono::milliseconds limit);

    // Control characters from outside input must never drive the operator's
    // terminal: C0 and C1 controls, DEL, format characters (bidirectional and
    // zero-width ones) and line separators become U+FFFD, invalid UTF-8 too.
    // A line feed is kept; it only ends a line.
    static std::string Sanitize(std::string_view line);
    // A name from outside input as a line shows it: quoted with its own
    // quotes and backslashes escaped, shortened, and unable to start a line
    // of its own.
    static std::string QuotedName(std::string_view name);

    // 49 equals signs: the line above and below the banner and every block
    // the operator must not miss.
    static constexpr std::string_view Rule = "=================================================";

    // Bytes of queued text beyond which new lines are dropped.
    static constexpr std::size_t QueueCapacityBytes = 4u << 20;

    // Tests capture what would have gone to standard output and standard
    // error; captured lines bypass the queue and are sanitised the same way.
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        std::vector<std::string> Lines() const;
        std::vector<std::string> ErrorLines() const;
        bool Contains(std::string_view line) const;

    private:
        struct State;
        std::shared_ptr<State> state_;
    };
};

}  // namespace quorvel

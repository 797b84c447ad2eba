/*
 * Checks console output, mainly by reading back what arrives at the far end of a real pipe. In the
 * pipe tests a forked child points its standard output at the pipe, writes lines, flushes and
 * leaves by _exit, while the parent reads to the end of file and then reaps it. Another thread
 * does the actual writing, so a child has to call Flush before it exits or queued lines would be
 * lost. The lines carry letters or numbers from which the parent can tell loss, mixing and wrong
 * order.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Console.h"

namespace quorvel {
namespace {

// Concurrent writers through a real pipe: every line that comes out must be
// one whole line of one writer.
TEST(ConsoleTest, ConcurrentLinesNeverMixWithinALine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w) {
            writers.emplace_back([w] {
                // The letter tells the writer and with it the length: writer 0 sends 300 times a,
                // writer 7 sends 3800 times h. A line that was cut or joined therefore has the
                // wrong size for its letter.
                std::string line(300 + w * 500, static_cast<char>('a' + w));
                for (int i = 0; i < 200; ++i) Console::WriteLine(line);
            });
        }
        for (auto& t : writers) t.join();
        Console::Flush(std::chrono::seconds(10));
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent had to close its own write end first, or read would never report the end of file.
    // It also reads before it calls waitpid, since a child stuck on a full pipe would never exit.
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    size_t lines = 0;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(all.data() + start, end - start);
        ASSERT_FALSE(line.empty());
        size_t w = static_cast<size_t>(line[0] - 'a');
        ASSERT_LT(w, 8u);
        ASSERT_EQ(line.size(), 300 + w * 500) << "line " << lines << " was cut or mixed";
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "line " << lines << " mixed";
        ++lines;
    }
    EXPECT_EQ(lines, 8u * 200u);
    // Nothing may follow the last line end; a remainder would be an unfinished line.
    EXPECT_EQ(start, all.size());
}

TEST(ConsoleTest, CaptureSeesLinesInOrder) {
    Console::Capture capture;
    Console::WriteLine("first");
    Console::WriteLine("");
    Console::WriteLine("\nthird");
    // One entry stands for one call, not for one printed line, so the empty string and the leading
    // line end come back as they were given.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "", "\nthird"}));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(ConsoleTest, ControlCharactersFromOutsideNeverReachTheTerminal) {
    // The mark that takes the place of a refused character. It replaces the whole character rather
    // than each byte, so a control encoded in two or three bytes gives one mark.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* Label;
        std::string Line;
        std::string Expected;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: written
    // in one piece, the 2 of 2J would become part of the escape before it. The case with a NUL
    // gives its length of 7, since the string would otherwise end at the NUL.
    const std::vector<Case> cases{
        {"fixed line unchanged", "[Registry] Heartbeat OK: alpha", "[Registry] Heartbeat OK: alpha"},
        {"leading line end kept", "\n[System] Shutting down", "\n[System] Shutting down"},
        {"screen clear and retitle", "'\x1b[2J\x1b]0;pwned\x07'", "'" + R + "[2J" + R + "]0;pwned" + R + "'"},
        {"carriage return, tab, NUL", std::string("a\rb\tc\0d", 7), "a" + R + "b" + R + "c" + R + "d"},
        {"DEL", "a\x7f", "a" + R},
        {"C1 CSI U+009B", "a\xC2\x9B" "2J", "a" + R + "2J"},
        {"NBSP U+00A0 is text", "a\xC2\xA0z", "a\xC2\xA0z"},
        {"non-ASCII letters kept", "\xC3\x84rger \xE2\x82\xAC", "\xC3\x84rger \xE2\x82\xAC"},
        {"invalid UTF-8 byte", "a\xFFz", "a" + R + "z"},
        {"raw C1 byte", "a\x9b" "z", "a" + R + "z"},
        // A shard name that reorders or hides what the operator reads.
        {"right-to-left override U+202E", "Alpha\xE2\x80\xAE" "cod.exe", "Alpha" + R + "cod.exe"},
        {"isolates U+2066 and U+2069", "\xE2\x81\xA6" "x" "\xE2\x81\xA9", R + "x" + R},
        {"Arabic letter mark U+061C", "a\xD8\x9C" "b", "a" + R + "b"},
        {"zero-width space and joiner", "a\xE2\x80\x8B" "b\xE2\x80\x8D" "c", "a" + R + "b" + R + "c"},
        {"zero-width no-break space U+FEFF", "a\xEF\xBB\xBF" "b", "a" + R + "b"},
        {"line separator U+2028", "a\xE2\x80\xA8" "b", "a" + R + "b"},
        {"dashes and quotes stay", "a\xE2\x80\x94" "b\xE2\x80\x9C", "a\xE2\x80\x94" "b\xE2\x80\x9C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(Console::Sanitize(c.Line), c.Expected);
    }
}

// The writer thread drains the queue while the caller goes on; lines keep
// their order across standard output and error.
// A name chosen by an outsider must not forge the fields that follow it.
TEST(ConsoleTest, AQuotedNameCannotCloseItsQuotes) {
    struct Case {
        std::string Name, Shown;
    };
    // A quote or backslash gets a backslash before it and a line end becomes a space, so the only
    // bare quotes are the outer two. A name of 70 letters is cut to 64 and three dots.
    const std::vector<Case> cases{
        {"root", "\"root\""},
        {"root\" from 203.0.113.9: \"x", R"("root\" from 203.0.113.9: \"x")"},
        {"back\\slash\\", R"("back\\slash\\")"},
        {"two\nlines", "\"two lines\""},
        {std::string(70, 'a'), "\"" + std::string(64, 'a') + "...\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Console::QuotedName(c.Name), c.Shown) << c.Name;
}

TEST(ConsoleTest, FlushedLinesArriveWholeAndInOrderThroughAPipe) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // Both standard streams lead into the same pipe, so their common order can be seen. Every
        // third line goes to standard error, which gives e0, o1, o2, e3 and so on.
        for (int i = 0; i < 3000; ++i) {
            if (i % 3 == 0) Console::WriteErrorLine("e" + std::to_string(i));
            else Console::WriteLine("o" + std::to_string(i));
        }
        ::_exit(Console::Flush(std::chrono::seconds(10)) ? 0 : 3);
    }
    ::close(out[1]);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit code of 3 would mean that Flush did not finish within its 10 s.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += (i % 3 == 0 ? "e" : "o") + std::to_string(i) + "\n";
    EXPECT_EQ(all, expected);
}

// A reader that stalls costs lines, never a caller's time; the loss is told
// once writing works again.
TEST(ConsoleTest, AStalledReaderNeverBlocksCallersAndDropsAreCounted) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // This second pipe carries a single byte, the child's verdict on its own timing. The parent
    // reads nothing from the first pipe until that byte is there, and this is what makes the
    // reader stall during the burst.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(gate[0]);
        // At about 1 kB a line, the burst is far more than a pipe holds by default, so the writing
        // thread gets stuck while the calls go on.
        const std::string payload(1000, 'p');
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i) Console::WriteLine("line " + std::to_string(i) + " " + payload);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Nobody reads yet: writing ten megabytes must still have returned quickly.
        char verdict = elapsed < std::chrono::seconds(3) ? 'y' : 'n';
        (void)!::write(gate[1], &verdict, 1);
        Console::WriteLine("after the stall");
        ::_exit(Console::Flush(std::chrono::seconds(20)) ? 0 : 3);
    }
    ::close(out[1]);
    ::close(gate[1]);
    char verdict = 0;
    // Blocks until the verdict arrives. If the child dies first, read returns 0, because the
    // parent has closed its own write end, and the test fails here instead of hanging.
    ASSERT_EQ(::read(gate[0], &verdict, 1), 1);
    ::close(gate[0]);
    EXPECT_EQ(verdict, 'y') << "a caller waited on the stalled reader";
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.emplace_back(all, start, end - start);
    }
    ASSERT_GE(lines.size(), 3u);
    // Lines kept arrive whole and in order; a note before the next kept line tells how many went
    // since the last note. The writer may take a batch mid-burst, so a burst can hold several notes.
    int previous = -1;
    size_t notes = 0;
    long long dropped = 0;
    // The last line is left out because it has no number and is checked on its own below.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind("[Console] ", 0) == 0) {
            ++notes;
            // The prefix is 10 characters long, and stoll stops at the first character that is not
            // a digit. The comparison with a rebuilt note then covers the rest of the text.
            const long long count = std::stoll(lines[i].substr(10));
            EXPECT_GT(count, 0);
            EXPECT_EQ(lines[i], "[Console] " + std::to_string(count) + " lines dropped");
            dropped += count;
            continue;
        }
        ASSERT_EQ(lines[i].rfind("line ", 0), 0u) << lines[i].substr(0, 40);
        int number = std::stoi(lines[i].substr(5));
        // Dropped lines leave gaps, so the numbers need only grow, not follow one another.
        EXPECT_GT(number, previous);
        EXPECT_EQ(lines[i].size(), 5 + std::to_string(number).size() + 1 + 1000);
        previous = number;
    }
    EXPECT_GE(notes, 1u);
    // If 3000 lines were read and 2 of them were notes, 2997 were kept, and the notes would have
    // to add up to 7003.
    const auto kept = static_cast<long long>(lines.size() - notes) - 1;  // less "after the stall"
    EXPECT_EQ(kept + dropped, 10000) << "every line kept or counted";
    EXPECT_EQ(lines.back(), "after the stall");
}

}  // namespace
}  // namespace quorvel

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
                std::string line(300 + w * 500, static_cast<char>('a' + w));
                for (int i = 0; i < 200; ++i) Console::WriteLine(line);
            });
        }
        for (auto& t : writers) t.join();
        ::_exit(0);
    }
    ::close(fds[1]);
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
    EXPECT_EQ(start, all.size());
}

TEST(ConsoleTest, CaptureSeesLinesInOrder) {
    Console::Capture capture;
    Console::WriteLine("first");
    Console::WriteLine("");
    Console::WriteLine("\nthird");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "", "\nthird"}));
}

}  // namespace
}  // namespace quorvel

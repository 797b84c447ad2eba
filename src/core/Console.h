#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Every console line of the appliance goes through here, so that lines of
// concurrent activities never mix within a line.
class Console {
public:
    using Sink = std::function<void(std::string_view line)>;

    static void WriteLine(std::string_view line);
    static void WriteErrorLine(std::string_view line);

    // Tests capture what would have gone to standard output and standard error.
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

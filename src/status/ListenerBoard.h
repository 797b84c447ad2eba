#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Program.h"

namespace quorvel {

// Which of the appliance's listeners listen, where, and which could not.
class ListenerBoard {
public:
    enum class State { Starting, Listening, Failed, Stopped };
    static const char* StateName(State state);

    struct Entry {
        std::string Name;
        State Current = State::Starting;
        std::string Address;  // where it listens; empty unless listening
        std::string Error;    // why it ended; empty unless failed
    };

    // Where a listener is bound: empty while it is not.
    using BoundAddress = std::function<std::string()>;

    // The activity `start`, watched under `name`: its failure is kept here
    // (and still ends the activity with it).
    Program::ActivityStart Watch(std::string name, BoundAddress bound, Program::ActivityStart start);

    std::vector<Entry> Read() const;

private:
    struct Watched {
        std::string Name;
        BoundAddress Bound;
        bool Ended = false;
        std::string Error;
    };

    static boost::asio::awaitable<void> WatchAsync(ListenerBoard& board, Watched& watched,
                                                   Program::ActivityStart start, const Shutdown& shutdown);
    void MarkEnded(Watched& watched, std::string error);

    mutable std::mutex mutex_;
    std::deque<Watched> watched_;  // stable addresses
};

}  // namespace quorvel

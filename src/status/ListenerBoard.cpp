/*
 * Tracks listeners by wrapping the activities that run them. Watch registers a record and returns
 * the wrapped activity, WatchAsync notes how it ended, and Read works out each state from the
 * record and the bound address. The mutex guards the records, and the board must outlive the
 * activities, which point into it.
 */
#include "status/ListenerBoard.h"

#include <exception>

namespace quorvel {

const char* ListenerBoard::StateName(State state) {
    switch (state) {
        case State::Starting:
            return "starting";
        case State::Listening:
            return "listening";
        case State::Failed:
            return "failed";
        case State::Stopped:
            return "stopped";
    }
    return "starting";
}

Program::ActivityStart ListenerBoard::Watch(std::string name, BoundAddress bound, Program::ActivityStart start) {
    Watched* watched = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The pointer is used long after the lock is released, which works because records are
        // never removed.
        watched = &watched_.emplace_back(Watched{std::move(name), std::move(bound), false, {}});
    }
    return [this, watched, start = std::move(start)](const Shutdown& shutdown) {
        // Passing `start` by value puts a copy in the coroutine's frame, so it survives suspension
        // even if this lambda is gone.
        return WatchAsync(*this, *watched, start, shutdown);
    };
}

boost::asio::awaitable<void> ListenerBoard::WatchAsync(ListenerBoard& board, Watched& watched,
                                                       Program::ActivityStart start, const Shutdown& shutdown) {
    std::string error;
    try {
        co_await start(shutdown);
    } catch (const std::exception& e) {
        error = e.what();
        board.MarkEnded(watched, error.empty() ? "failed" : error);
        throw;
    }
    board.MarkEnded(watched, {});
}

void ListenerBoard::MarkEnded(Watched& watched, std::string error) {
    std::lock_guard lock(mutex_);
    watched.Ended = true;
    watched.Error = std::move(error);
}

std::vector<ListenerBoard::Entry> ListenerBoard::Read() const {
    // Held while the Bound callbacks run, so they must not call back into this board: the mutex is
    // not recursive.
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries;
    entries.reserve(watched_.size());
    for (const auto& watched : watched_) {
        Entry entry{watched.Name, State::Starting, {}, watched.Error};
        // The end takes precedence: an ended listener is not shown as listening even if Bound
        // still returns an address.
        if (watched.Ended) {
            entry.Current = watched.Error.empty() ? State::Stopped : State::Failed;
        } else if (std::string address = watched.Bound(); !address.empty()) {
            entry.Current = State::Listening;
            entry.Address = std::move(address);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quorvel

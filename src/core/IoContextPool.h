#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

// The I/O threads: one io_context per thread. A connection and everything it
// opens (a login's shard queries) live on one context, so a login never hands
// work between threads; new connections are spread over the contexts.
class IoContextPool {
public:
    explicit IoContextPool(std::size_t threads);
    ~IoContextPool();
    IoContextPool(const IoContextPool&) = delete;
    IoContextPool& operator=(const IoContextPool&) = delete;

    std::size_t Size() const { return contexts_.size(); }
    // Where listeners, signals and start-up run.
    boost::asio::io_context& First() { return *contexts_.front(); }
    // The context for the next new connection, round robin.
    boost::asio::any_io_executor Next();
    // One executor per context, the first one's first.
    std::vector<boost::asio::any_io_executor> Executors() const;

    // Starts one thread per context; they run until Stop, even when idle.
    void Start();
    // Stops every context and joins the threads.
    void Stop();

    // The default thread count: one per CPU the process may use.
    static std::size_t DefaultThreads();
    static constexpr const char* ThreadName = "quorvel-io";

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace quorvel

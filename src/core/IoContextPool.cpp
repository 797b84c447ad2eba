/*
 * Builds a fixed set of io_contexts, hands out their executors and runs each context on a thread
 * of its own. Work posted before Start waits in its context until the thread runs it. The
 * destructor calls Stop, so the threads have ended before the contexts they refer to are
 * destroyed.
 */
#include "core/IoContextPool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

#include "core/UsableCpus.h"

namespace quorvel {

IoContextPool::IoContextPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
}

IoContextPool::~IoContextPool() { Stop(); }

boost::asio::any_io_executor IoContextPool::Next() {
    // Only the counter's own value matters, so relaxed order is enough; with 3 contexts the calls
    // get 0, 1, 2, 0.
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

std::vector<boost::asio::any_io_executor> IoContextPool::Executors() const {
    std::vector<boost::asio::any_io_executor> executors;
    executors.reserve(contexts_.size());
    for (const auto& context : contexts_) executors.push_back(context->get_executor());
    return executors;
}

void IoContextPool::Start() {
    for (auto& context : contexts_) {
        threads_.emplace_back([&io = *context] {
            // Named, so that top -H and the tests can tell them from the pools' threads.
            ::pthread_setname_np(::pthread_self(), ThreadName);
            auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }
}

void IoContextPool::Stop() {
    for (auto& context : contexts_) context->stop();
    // The work guards keep run() from returning on its own, so joining before the stops would wait
    // forever.
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

std::size_t IoContextPool::DefaultThreads() { return UsableCpus::Count(); }

}  // namespace quorvel

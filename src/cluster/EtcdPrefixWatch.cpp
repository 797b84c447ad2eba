/*
 * Keeps a watch on an etcd prefix going across broken streams. Take moves Next past each delivered
 * change; Ended reports the break, waits half a second and calls Start, which opens a new stream
 * from Next. Stream, timer and position stay on the client's thread, while Mutex and Alive let the
 * owner shut the handlers off from another.
 */
#include "cluster/EtcdPrefixWatch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace quorvel {

namespace {

// Long enough not to hammer a cluster that is down, short enough that a
// member's restart costs little more than itself.
constexpr auto ResumeDelay = std::chrono::milliseconds(500);

}  // namespace

struct EtcdPrefixWatch::State : std::enable_shared_from_this<EtcdPrefixWatch::State> {
    State(EtcdClient& client, std::string prefix, int64_t next, Handlers handlers)
        : Client(client), Prefix(std::move(prefix)), Next(next), Callbacks(std::move(handlers)),
          Timer(client.Executor()) {}

    EtcdClient& Client;
    const std::string Prefix;
    // Held while a handler runs, so that the destructor waits for it.
    std::recursive_mutex Mutex;
    // Guarded by Mutex; once false, Deliver drops every call.
    bool Alive = true;
    // On the client's thread only.
    int64_t Next;
    Handlers Callbacks;
    std::unique_ptr<EtcdWatch> Stream;
    boost::asio::steady_timer Timer;
    bool Runs = false;

    template <typename Call>
    void Deliver(Call&& call) {
        std::lock_guard lock(Mutex);
        if (Alive) call();
    }

    void NoteRunning(bool runs) {
        // Only transitions are passed on, so repeated failures to resume report one stop.
        if (runs == Runs) return;
        Runs = runs;
        Deliver([&] {
            if (Callbacks.Running) Callbacks.Running(runs);
        });
    }

    void Start() {
        // The state owns the stream and the stream its callbacks; a shared pointer in them would
        // keep the state alive for good.
        std::weak_ptr<State> weak = weak_from_this();
        Stream = Client.Watch(
            Prefix, Next,
            [weak](const EtcdWatchBatch& batch) {
                if (auto self = weak.lock()) self->Take(batch);
            },
            [weak](std::exception_ptr error) {
                if (auto self = weak.lock()) self->Ended(error);
            });
    }

    void Take(const EtcdWatchBatch& batch) {
        NoteRunning(true);
        // After changes at revisions 14 and 15, Next is 16, where a new stream resumes without
        // repeating either.
        for (const auto& event : batch.Events) Next = std::max(Next, event.Kv.ModRevision + 1);
        Deliver([&] { Callbacks.Changed(batch); });
    }

    void Ended(std::exception_ptr error) {
        NoteRunning(false);
        try {
            std::rethrow_exception(error);
        } catch (const EtcdCompactedError& compacted) {
            // The wanted revision no longer exists, and asking for it again would fail each time.
            Next = compacted.CompactRevision();
            Deliver([&] { Callbacks.Missed(Next); });
        } catch (const std::exception&) {
            // Resumed below, from where it stopped.
        }
        Timer.expires_after(ResumeDelay);
        Timer.async_wait([weak = weak_from_this()](const boost::system::error_code& cancelled) {
            auto self = weak.lock();
            if (cancelled || !self) return;
            {
                std::lock_guard lock(self->Mutex);
                if (!self->Alive) return;
            }
            self->Start();
        });
    }
};

EtcdPrefixWatch::EtcdPrefixWatch(EtcdClient& client, std::string prefix, int64_t startRevision, Handlers handlers)
    : state_(std::make_shared<State>(client, std::move(prefix), startRevision, std::move(handlers))) {
    // Start touches the stream, so it runs on the client's thread; the posted task keeps the state
    // alive until then.
    boost::asio::post(client.Executor(), [state = state_] { state->Start(); });
}

EtcdPrefixWatch::~EtcdPrefixWatch() {
    {
        // Taking the lock waits for a handler running on another thread, so none is still using
        // the owner after this.
        std::lock_guard lock(state_->Mutex);
        state_->Alive = false;
    }
    // The stream and timer belong to the client's thread; they go there.
    boost::asio::post(state_->Client.Executor(), [state = state_] {
        state->Timer.cancel();
        state->Stream.reset();
    });
}

}  // namespace quorvel

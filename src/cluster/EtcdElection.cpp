/*
 * Competes for one etcd key and tells, through an atomic flag, whether this process holds it. The
 * constructor starts a coroutine on the client's executor; each of its rounds renews the held
 * lease or tries to create the key under a new one. The coroutine and the owner share the state,
 * and the destructor ends the loop and gives the lease back.
 */
#include "cluster/EtcdElection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/Console.h"
#include "core/Random.h"

namespace quorvel {

namespace asio = boost::asio;

struct EtcdElection::State {
    State(EtcdClient& client, std::string key, std::chrono::seconds lease)
        : Client(client), Key(std::move(key)), LeaseLength(lease), Me(Random::UuidV4()), Timer(client.Executor()) {}

    EtcdClient& Client;
    const std::string Key;
    const std::chrono::seconds LeaseLength;
    const std::string Me;
    std::atomic<bool> Holds{false};
    std::atomic<bool> Stopped{false};
    // On the client's thread only.
    int64_t Lease = 0;
    std::chrono::steady_clock::time_point Renewed;
    asio::steady_timer Timer;

    void Note(bool holds) {
        if (Holds.exchange(holds) == holds) return;
        Console::WriteLine(holds ? "[Cluster] This appliance now publishes to the directory for the cluster."
                                 : "[Cluster] This appliance no longer publishes to the directory.");
    }

    asio::awaitable<void> Round() {
        if (Lease != 0) {
            if (co_await Client.KeepAliveAsync(Lease)) {
                Renewed = std::chrono::steady_clock::now();
                Note(true);
                co_return;
            }
            // A refused renewal counts as a lost lease, and the same round goes on to compete for
            // the key again.
            Lease = 0;
            Note(false);
        }
        const int64_t lease = co_await Client.GrantLeaseAsync(LeaseLength);
        // Revision 0 stands for an absent key, so of several appliances competing at once only one
        // transaction succeeds.
        const EtcdTxn txn{{{Key, 0}}, {{Key, Me, lease}}, {}};
        if ((co_await Client.TxnAsync(txn)).Succeeded) {
            Lease = lease;
            Renewed = std::chrono::steady_clock::now();
            Note(true);
        } else {
            co_await Client.RevokeLeaseAsync(lease);
        }
    }

    asio::awaitable<void> Run(std::shared_ptr<State> self) {
        while (!Stopped) {
            try {
                co_await Round();
            } catch (const std::exception&) {
                // etcd away: the turn is this appliance's only while its lease surely lasts.
                if (Lease != 0 && std::chrono::steady_clock::now() - Renewed > LeaseLength * 2 / 3) {
                    // With a 30 second lease, rounds are about 10 seconds apart, and one failing
                    // more than 20 seconds after the last renewal gives the turn up, before etcd
                    // lets the key expire.
                    Lease = 0;
                    Note(false);
                }
            }
            Timer.expires_after(LeaseLength / 3);
            // This wait is outside the try: as_tuple returns a cancelled wait as a value, so the
            // loop goes on to check Stopped.
            co_await Timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        (void)self;
    }
};

EtcdElection::EtcdElection(EtcdClient& client, const std::string& key, std::chrono::seconds lease)
    : state_(std::make_shared<State>(client, key, lease)), holds_(state_->Holds) {
    asio::co_spawn(client.Executor(), state_->Run(state_), asio::detached);
}

EtcdElection::~EtcdElection() {
    state_->Stopped = true;
    auto stop = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
        state->Timer.cancel();
        if (state->Lease != 0) co_await state->Client.RevokeLeaseAsync(state->Lease);
        state->Lease = 0;
    };
    try {
        // Lease and Timer belong to the client's thread, so the work goes there and this blocks;
        // destroying the election on that thread would deadlock.
        asio::co_spawn(state_->Client.Executor(), stop(state_), asio::use_future).get();
    } catch (const std::exception&) {
        // The lease runs out by itself.
    }
}

}  // namespace quorvel

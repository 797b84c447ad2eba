#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

// Where the cluster's etcd members answer and how to sign in to them.
struct EtcdSettings {
    // http:// or https:// URLs of the members' client ports.
    std::vector<std::string> Endpoints;
    // The CA that signed the members' certificates, for https endpoints.
    std::string CaFile;
    // The appliance's own certificate and its key (PEM), for members that ask
    // for one; both or neither.
    std::string CertFile;
    std::string KeyFile;
    // Both empty when the cluster has no authentication enabled.
    std::string User;
    std::string Password;
    // One request, connection included, on one member.
    std::chrono::milliseconds RequestLimit{2000};
};

// No member answered: every endpoint refused, timed out or said it has no
// leader. The outcome of a transaction sent before the failure is unknown.
class EtcdUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member answered with an error of etcd's own (a gRPC status code).
class EtcdRequestError : public std::runtime_error {
public:
    EtcdRequestError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// A watch asked for revisions etcd has compacted away: the watcher must read afresh.
class EtcdCompactedError : public std::runtime_error {
public:
    explicit EtcdCompactedError(int64_t compactRevision)
        : std::runtime_error("etcd compacted its history up to revision " + std::to_string(compactRevision)),
          compactRevision_(compactRevision) {}
    int64_t CompactRevision() const { return compactRevision_; }

private:
    int64_t compactRevision_;
};

struct EtcdKeyValue {
    std::string Key;
    std::string Value;
    int64_t CreateRevision = 0;
    int64_t ModRevision = 0;
    int64_t Version = 0;
    int64_t Lease = 0;
};

struct EtcdRange {
    // The store's revision when it was read.
    int64_t Revision = 0;
    std::vector<EtcdKeyValue> Values;
    // The keys in the whole range, however many the limit let through.
    int64_t Count = 0;
};

// The keys from Key up to, not including, End, in key order or the reverse,
// at most Limit of them (0: all).
struct EtcdRangeRequest {
    std::string Key;
    std::string End;
    int64_t Limit = 0;
    bool Descending = false;
    // Keys and revisions without their values.
    bool KeysOnly = false;
};

// How current a read must be: as of its arrival at the cluster, or as the
// member that answers has applied it, which costs that member no round with
// the others and may lag the latest change by the member's apply delay.
enum class EtcdReadLevel { Linearizable, Serializable };

// Holds when the key's last change was at ModRevision; 0 means absent.
struct EtcdCompare {
    std::string Key;
    int64_t ModRevision = 0;
};

struct EtcdPut {
    std::string Key;
    std::string Value;
    int64_t Lease = 0;  // none
};

struct EtcdDelete {
    std::string Key;
    bool WholePrefix = false;
};

// All compares hold, then every put and delete is done as one revision; or nothing is.
struct EtcdTxn {
    std::vector<EtcdCompare> Compares;
    std::vector<EtcdPut> Puts;
    std::vector<EtcdDelete> Deletes;
};

struct EtcdTxnResult {
    bool Succeeded = false;
    int64_t Revision = 0;
};

struct EtcdBatchResult {
    int64_t Revision = 0;
    // Whether each transaction of the batch found its compares holding, in order.
    std::vector<bool> Succeeded;
};

struct EtcdEvent {
    bool Deleted = false;
    // A deleted key carries its key and ModRevision only.
    EtcdKeyValue Kv;
};

struct EtcdWatchBatch {
    int64_t Revision = 0;
    std::vector<EtcdEvent> Events;
};

// A watch in progress; destroying it ends the watch, and no handler of it
// runs once the destructor has returned (it may be destroyed from its own
// handler). It must go before its client.
class EtcdWatch {
public:
    struct State;
    explicit EtcdWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~EtcdWatch();
    EtcdWatch(const EtcdWatch&) = delete;
    EtcdWatch& operator=(const EtcdWatch&) = delete;

private:
    std::shared_ptr<State> state_;
};

// A client of etcd's v3 JSON gateway (the HTTP/1.1 form of the v3 API that
// etcd 3.4 serves under /v3/), kept to what the appliance needs: ranges,
// puts, deletes, compare-and-swap transactions on mod revisions, leases and
// prefix watches. Keys and values are bytes; the gateway's base64 stays inside.
//
// Requests run on the client's own thread, one member at a time: the one that
// answered last first, then the others, so a member that stops costs one
// failed attempt. Connections stay open between requests. Every request is
// bounded by RequestLimit per member. The Async forms suit coroutines on any
// executor; the plain forms block their caller and suit the blocking pool,
// never the client's own thread. The Async forms take in their arguments
// before they return: g++ 12 destroys temporaries that own memory twice when
// they stand in a co_await expression, so a caller names them first.
class EtcdClient {
public:
    explicit EtcdClient(EtcdSettings settings);
    // Ends every request and watch in progress.
    ~EtcdClient();
    EtcdClient(const EtcdClient&) = delete;
    EtcdClient& operator=(const EtcdClient&) = delete;

    boost::asio::awaitable<EtcdRange> RangeAsync(const std::string& key, bool wholePrefix,
                                                 EtcdReadLevel level = EtcdReadLevel::Linearizable);
    boost::asio::awaitable<EtcdRange> RangeAsync(const EtcdRangeRequest& request);
    boost::asio::awaitable<int64_t> PutAsync(const EtcdPut& put);
    boost::asio::awaitable<int64_t> DeleteAsync(const EtcdDelete& erase);
    boost::asio::awaitable<EtcdTxnResult> TxnAsync(const EtcdTxn& txn);
    // Every put and transaction as one revision: all of it is done or none.
    // Each transaction's compares decide its own puts only, so one whose
    // compares fail leaves the rest standing. No key may appear twice.
    boost::asio::awaitable<EtcdBatchResult> PutAllAsync(const std::vector<EtcdPut>& puts,
                                                        const std::vector<EtcdTxn>& txns = {});
    // A new lease's id.
    boost::asio::awaitable<int64_t> GrantLeaseAsync(std::chrono::seconds ttl);
    // False when the lease has expired or was revoked.
    boost::asio::awaitable<bool> KeepAliveAsync(int64_t lease);
    boost::asio::awaitable<void> RevokeLeaseAsync(int64_t lease);
    // Drops the history before `revision`; a revision compacted already is no error.
    boost::asio::awaitable<void> CompactAsync(int64_t revision);

    EtcdRange Range(const std::string& key, bool wholePrefix) { return Wait(RangeAsync(key, wholePrefix)); }
    EtcdRange Range(const EtcdRangeRequest& request) { return Wait(RangeAsync(request)); }
    int64_t Put(const EtcdPut& put) { return Wait(PutAsync(put)); }
    int64_t Delete(const EtcdDelete& erase) { return Wait(DeleteAsync(erase)); }
    EtcdTxnResult Txn(const EtcdTxn& txn) { return Wait(TxnAsync(txn)); }
    EtcdBatchResult PutAll(const std::vector<EtcdPut>& puts, const std::vector<EtcdTxn>& txns = {}) {
        return Wait(PutAllAsync(puts, txns));
    }
    int64_t GrantLease(std::chrono::seconds ttl) { return Wait(GrantLeaseAsync(ttl)); }
    bool KeepAlive(int64_t lease) { return Wait(KeepAliveAsync(lease)); }
    void RevokeLease(int64_t lease) { Wait(RevokeLeaseAsync(lease)); }
    void Compact(int64_t revision) { Wait(CompactAsync(revision)); }

    // The first batch, without events, says the watch is in place.
    using BatchHandler = std::function<void(const EtcdWatchBatch&)>;
    // The error that ended the watch: EtcdUnavailableError when the stream
    // broke or could not start, EtcdCompactedError when startRevision is gone.
    using EndHandler = std::function<void(std::exception_ptr)>;
    // Streams the changes of every key under `prefix` from `startRevision` on;
    // the handlers run on the client's thread and must not block.
    std::unique_ptr<EtcdWatch> Watch(std::string prefix, int64_t startRevision, BatchHandler onBatch,
                                     EndHandler onEnd);

    // The first key after every key that starts with `prefix`.
    static std::string PrefixEnd(std::string_view prefix);

    const EtcdSettings& Settings() const { return settings_; }
    // The client's thread, for timers of whoever restarts a watch from its handlers.
    boost::asio::io_context::executor_type Executor() { return io_.get_executor(); }

    class Connection;
    struct Endpoint;

private:
    struct Answer;
    enum class Retry { Always, BeforeSending };

    template <typename T>
    T Wait(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }
    // Runs `work` on the client's thread and resumes the caller on its own.
    template <typename T>
    boost::asio::awaitable<T> OnClientThread(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_awaitable);
    }

    boost::asio::awaitable<EtcdRange> RangeWorkAsync(std::string request);
    boost::asio::awaitable<std::string> CallAsync(std::string path, std::string body, Retry retry);
    boost::asio::awaitable<std::string> CallMembersAsync(const std::string& path, const std::string& body, Retry retry);
    void NoteReachable(bool reachable, const std::string& failure);
    boost::asio::awaitable<Answer> ExchangeAsync(std::size_t endpoint, const std::string& path,
                                                 const std::string& body, bool& sent);
    boost::asio::awaitable<std::unique_ptr<Connection>> ConnectAsync(Endpoint& endpoint);
    boost::asio::awaitable<void> AuthenticateAsync(std::size_t endpoint);
    boost::asio::awaitable<void> RunWatchAsync(std::shared_ptr<EtcdWatch::State> state, std::string request);

    const EtcdSettings settings_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::optional<boost::asio::ssl::context> tls_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    // Only on the client's thread.
    std::size_t preferred_ = 0;
    std::string token_;
    // Whether the last request found a member; the console hears of each change
    // once. Unknown until a member first answers: before that, whoever asked
    // tells of the failure, as when the appliance cannot start.
    std::optional<bool> reachable_;
    // Cleared before the client's thread stops, so that a watch ended late posts nothing.
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    std::thread thread_;
};

}  // namespace quorvel

#include "gateway/ClientLoginSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string>

#include "core/Console.h"
#include "core/DeploymentSettings.h"
#include "core/TaskGroup.h"
#include "core/Text.h"
#include "gateway/GatewayIo.h"
#include "gateway/LoginCounters.h"
#include "gateway/RelayAddressRule.h"
#include "gateway/UoLoginPackets.h"

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Layout = UoPacketLayout;

namespace {

std::string EndpointText(const asio::ip::address& address, int32_t port) {
    return address.to_string() + ":" + std::to_string(port);
}

// The entry as the shard's record holds it now; a heartbeat may refresh load and time zone at any time.
ServerListEntry EntryOf(const RegisteredShard& shard) {
    return {shard.ShardName, shard.PublicIp, shard.LoadPercent.load(std::memory_order_relaxed),
            shard.TimeZone.load(std::memory_order_relaxed)};
}

// Apart from the shard pointer, the parameters refer to objects of FanOutAsync and its caller, so
// these must stay alive until the query ends. MarkEnded tells the guard that this shard's query is
// over while others may still run.
asio::awaitable<void> QueryIntoAsync(const ShardLoginQuery& query, RegisteredShardPtr shard,
                                     std::span<const uint8_t> loginBytes, const Shutdown& shutdown,
                                     OpenConnections& open, std::optional<AcceptedShard>& result,
                                     SelfQueryGuard::QueriedShards& queried, std::size_t index) {
    result = co_await query.QueryShardAuthAsync(std::move(shard), loginBytes, shutdown, open);
    queried.MarkEnded(index);
}

bool EndedByCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Which of `active` are over their login budget: counted as paced and not asked.
std::vector<bool> OverBudget(const std::vector<RegisteredShardPtr>& active) {
    std::vector<bool> paced(active.size(), false);
    const auto now = ShardLoginPace::Clock::now();
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (active[i]->Pace.TryTake(now)) continue;
        paced[i] = true;
        if (active[i]->Activity) active[i]->Activity->RecordPaced();
    }
    return paced;
}

// One line per live shard.
std::vector<std::string> Listing(const std::vector<RegisteredShardPtr>& active, const std::vector<bool>& paced) {
    std::vector<std::string> lines;
    lines.reserve(active.size());
    for (std::size_t i = 0; i < active.size(); ++i) {
        const RegisteredShard& shard = *active[i];
        std::string line = shard.ShardName + " | " + shard.ShardId + " | " + shard.LoginEndpointText();
        if (paced[i]) line += " | paced: not asked, its budget of " + shard.Pace.Budget().Describe() + " is used up";
        lines.push_back(std::move(line));
    }
    return lines;
}

LoginCounters::Refusal RefusalCounted(LoginBudgets::Refusal refused) {
    switch (refused) {
        case LoginBudgets::Refusal::Rate: return LoginCounters::RateRefusal;
        case LoginBudgets::Refusal::Failures: return LoginCounters::FailuresRefusal;
        default: return LoginCounters::NamePaceRefusal;
    }
}

std::string RefusalLine(LoginBudgets::Refusal refused, const ClientKey& client, const LoginBudgets::Limits& limits) {
    const std::string who = client.ToString();
    const std::string window = std::to_string(limits.FailureWindow.count()) + " s";
    std::string line = "[Gateway] ";
    switch (refused) {
        case LoginBudgets::Refusal::Rate:
            line += who + " is over " + std::to_string(limits.LoginsPerMinute) + " logins a minute (" +
                    std::string(SettingName::ClientLoginsPerMinute) + ")";
            break;
        case LoginBudgets::Refusal::Failures:
            line += who + " has had " + std::to_string(limits.MaxFailures) + " failed logins of one account name in " +
                    window + " (" + std::string(SettingName::ClientMaxFailures) + ")";
            break;
        default:
            line += "An account name has had " + std::to_string(limits.MaxFailuresPerName) + " failed logins in " +
                    window + " (" + std::string(SettingName::ClientMaxFailuresPerName) +
                    "): one login of it every " + std::to_string(limits.Pace.count()) + " s is asked; refused one from " +
                    who;
            break;
    }
    return line + "; refused without asking the shards, one line a minute";
}

}  // namespace

ClientLoginSession::ClientLoginSession(const Context& context, tcp::socket client, PeerOrigin origin,
                                       ConnectionBudget::Slot held, AddressAdmission::Ticket admitted,
                                       ConnectionPlacement::Seat seat, const Shutdown& shutdown)
    : context_(context),
      client_(std::move(client)),
      origin_(origin),
      held_(std::move(held)),
      admitted_(std::move(admitted)),
      seat_(std::move(seat)),
      shutdown_(shutdown),
      clientDeadline_(client_.get_executor(), context.ClientIoTimeout) {}

ClientLoginSession::~ClientLoginSession() { CloseAll(); }

// May run twice, from the shutdown hook and again from the destructor; closing a closed socket
// does no harm here because errors are ignored. Closing also cancels pending reads and writes, so
// a session waiting on one wakes up and ends.
void ClientLoginSession::CloseAll() noexcept {
    CloseQuietly(client_);
    queries_.CloseAll();
    for (auto& shard : accepted_) CloseQuietly(shard.Connection);
}

asio::awaitable<void> ClientLoginSession::ServeAsync(const Context& context, tcp::socket client, PeerOrigin origin,
                                                    ConnectionBudget::Slot held, AddressAdmission::Ticket admitted,
                                                    ConnectionPlacement::Seat seat, const Shutdown& shutdown) {
    ClientLoginSession self(context, std::move(client), origin, std::move(held), std::move(admitted),
                            std::move(seat), shutdown);
    ShutdownHook closeOnShutdown(shutdown, self.client_.get_executor(), [&self] { self.CloseAll(); });
    self.client_.set_option(tcp::no_delay(true));
    if (!co_await self.ReadLoginAsync()) co_return;
    const std::vector<RegisteredShardPtr> active = context.ActiveShards();
    SelfQueryGuard::QueriedShards queried(active);
    // Before the budgets: a retry that takes over the login in flight asks no shard.
    std::optional<SelfQueryGuard::Forwarding> forwarding = self.BeginForwarding(queried);
    if (!forwarding) co_return;
    std::optional<LoginBudgets::Attempt> attempt = co_await self.ClaimBudgetsAsync();
    if (!attempt) co_return;

    const std::vector<bool> paced = OverBudget(active);
    LoginCounters* counters = context.Counters;
    if (counters) counters->CountStarted();
    const auto loginArrived = std::chrono::steady_clock::now();
    const auto answered = [counters, loginArrived] {
        if (counters) counters->Durations.Observe(std::chrono::steady_clock::now() - loginArrived);
    };
    Console::WriteLines(Listing(active, paced));
    if (active.empty()) {
        co_await self.SendDeniedAsync(Layout::DeniedNoShardActive);
        co_return;
    }
    // Every live shard over its budget: answered as if none accepted, while
    // the budgets see a login that reached no shard.
    if (std::find(paced.begin(), paced.end(), false) == paced.end()) {
        answered();
        co_await self.SendDeniedAsync(Layout::DeniedNotAccepted);
        co_return;
    }

    co_await self.AskShardsAsync(active, paced, queried, *forwarding);
    forwarding.reset();
    if (shutdown.IsRequested()) co_return;
    attempt->Finish(self.accepted_.empty() ? LoginBudgets::Outcome::Failed : LoginBudgets::Outcome::Succeeded);
    if (self.accepted_.empty()) {
        if (counters) counters->CountAllRefused();
        answered();
        co_await self.SendDeniedAsync(Layout::DeniedNotAccepted);
        co_return;
    }

    co_await self.OfferListAsync();
    answered();
    // Read here rather than in a step of its own, so that no step's frame waits with it.
    std::array<uint8_t, Layout::SelectServerLength> select{};
    co_await self.ReadClientAsync(asio::buffer(select));
    const std::optional<std::size_t> index = self.ChosenEntry(select);
    if (!index) co_return;
    if (co_await self.RelayChoiceAsync(self.accepted_[*index]) && counters) counters->CountCompleted();
}

asio::awaitable<std::optional<LoginBudgets::Attempt>> ClientLoginSession::ClaimBudgetsAsync() {
    auto claiming = context_.Budgets.BeginAsync(origin_.Client.address(), std::string(AccountName()));
    LoginBudgets::Attempt attempt = co_await std::move(claiming);
    const LoginBudgets::Refusal refused = attempt.Refused();
    if (refused == LoginBudgets::Refusal::None) co_return std::move(attempt);
    if (context_.Counters) context_.Counters->CountRefused(RefusalCounted(refused));
    if (attempt.WorthALine()) Console::WriteLine(RefusalLine(refused, attempt.Client(), context_.Budgets.Settings()));
    co_await SendDeniedAsync(Layout::DeniedBlocked);
    co_return std::nullopt;
}

std::string_view ClientLoginSession::AccountName() const {
    const std::size_t seedLength = loginLength_ - Layout::AccountLoginLength;
    return {reinterpret_cast<const char*>(loginBytes_.data() + seedLength + 1), Layout::AccountNameLength};
}

asio::awaitable<void> ClientLoginSession::SendDeniedAsync(uint8_t reason) {
    // Kept in this coroutine's frame because the buffer only points to it until the write is done.
    const auto denied = UoLoginPackets::BuildLoginDenied(reason);
    co_await WriteClientAsync(asio::buffer(denied));
}

std::optional<std::size_t> ClientLoginSession::ChosenEntry(
    const std::array<uint8_t, UoPacketLayout::SelectServerLength>& select) const {
    if (select[0] != Layout::SelectServerId) return std::nullopt;
    // The index is sent high byte first: bytes 0 and 2 give 2, the third accepted shard, which is
    // refused below when only two accepted.
    const std::size_t index = (std::size_t{select[1]} << 8) | select[2];
    // Only the entries actually sent can be chosen.
    if (index >= accepted_.size() || index >= Layout::MaxServerListEntries) return std::nullopt;
    return index;
}

std::optional<SelfQueryGuard::Forwarding> ClientLoginSession::BeginForwarding(
    const SelfQueryGuard::QueriedShards& queried) {
    const auto handOver = [this] { return HandedClient(client_, origin_, std::move(admitted_)); };
    SelfQueryGuard::ForwardAttempt attempt = context_.Self.BeginForwarding(LoginBytes(), queried, handOver);
    if (!attempt.Started && !attempt.TookOver) {
        Console::WriteLine("[Gateway] Refused a login already being forwarded from this appliance (loop through " +
                           attempt.SuspectedLoop + "?)");
    }
    return std::move(attempt.Started);
}

asio::awaitable<std::size_t> ClientLoginSession::ReadClientAsync(asio::mutable_buffer region) {
    // Restarting gives each client read or write the full limit. They share one deadline, so
    // client steps must follow one another and not overlap.
    clientDeadline_.Restart(context_.ClientIoTimeout);
    return ShardLoginQuery::ReadExactAsync(client_, region, clientDeadline_);
}

asio::awaitable<std::size_t> ClientLoginSession::WriteClientAsync(asio::const_buffer bytes) {
    clientDeadline_.Restart(context_.ClientIoTimeout);
    return clientDeadline_.Run(asio::async_write(client_, bytes, asio::deferred));
}

asio::awaitable<bool> ClientLoginSession::ReadLoginAsync() {
    // Either seed is followed by the account login without waiting for us, so
    // the shorter whole comes in one read, before we know which seed it was.
    constexpr std::size_t Shortest = Layout::LegacySeedLength + Layout::AccountLoginLength;
    co_await ReadClientAsync(asio::buffer(loginBytes_.data(), Shortest));
    const std::size_t seedLength =
        loginBytes_[0] == Layout::LoginSeedId ? Layout::LoginSeedLength : Layout::LegacySeedLength;
    if (const std::size_t whole = seedLength + Layout::AccountLoginLength; whole > Shortest) {
        co_await ReadClientAsync(asio::buffer(loginBytes_.data() + Shortest, whole - Shortest));
    }
    const uint8_t loginId = loginBytes_[seedLength];
    if (loginId != Layout::AccountLoginId) {
        Console::WriteLine("[Gateway] Dropped invalid login packet 0x" + Text::HexByte(loginId) + " from " +
                           origin_.Text());
        co_return false;
    }
    loginLength_ = seedLength + Layout::AccountLoginLength;
    co_return true;
}

asio::awaitable<void> ClientLoginSession::AskShardsAsync(const std::vector<RegisteredShardPtr>& active,
                                                         const std::vector<bool>& paced,
                                                         SelfQueryGuard::QueriedShards& queried,
                                                         SelfQueryGuard::Forwarding& forwarding) {
    auto executor = co_await asio::this_coro::executor;
    // The fan-out ends first, always, and cancels the keeping of the client.
    auto [order, fanOutFailure, keepFailure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, FanOutAsync(active, paced, queried), asio::deferred),
            asio::co_spawn(executor, KeepClientAsync(forwarding), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (fanOutFailure) std::rethrow_exception(fanOutFailure);
    // A retry may have taken the login over after the keeping ended.
    if (std::optional<HandedClient> retry = forwarding.End()) TakeOver(std::move(*retry));
    if (keepFailure && !EndedByCancellation(keepFailure)) std::rethrow_exception(keepFailure);
}

asio::awaitable<void> ClientLoginSession::KeepClientAsync(SelfQueryGuard::Forwarding& forwarding) {
    for (;;) {
        co_await HangUpAsync();
        Console::WriteLine("[Gateway] " + origin_.Text() +
                           " hung up while its login was being forwarded; a retry of that login may take it over");
        forwarding.ClientGone();
        TakeOver(co_await forwarding.RetryAsync());
    }
}

asio::awaitable<void> ClientLoginSession::HangUpAsync() {
    // A client waiting for its list sends nothing: its socket turns readable when it hangs up.
    auto [error] = co_await client_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // The fan-out has ended, or the shutdown closed the client: no hang-up, and no more keeping.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return;
    boost::system::error_code unreadable;
    if (client_.available(unreadable) == 0 || unreadable) co_return;
    // It sent more than its login, so it is there; its bytes wait for the choice.
    asio::steady_timer never(client_.get_executor(), std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

void ClientLoginSession::TakeOver(HandedClient retry) {
    const std::string gone = origin_.Text();
    retry.AdoptInto(client_);
    origin_ = retry.Origin();
    admitted_ = retry.TakeAdmission();
    Console::WriteLine("[Gateway] " + origin_.Text() + " took over the login in flight from " + gone +
                       ", whose client had hung up");
}

asio::awaitable<void> ClientLoginSession::FanOutAsync(const std::vector<RegisteredShardPtr>& active,
                                                      const std::vector<bool>& paced,
                                                      SelfQueryGuard::QueriedShards& queried) {
    // The queries fill this frame's slots: nothing may end it before they have all ended.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    const std::span<const uint8_t> loginBytes = LoginBytes();
    // Each query fills its own slot; all of them run on this session's executor.
    std::vector<std::optional<AcceptedShard>> results(active.size());
    TaskGroup queries;
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (paced[i]) {
            queried.MarkEnded(i);
            continue;
        }
        queries.Spawn(executor,
                      QueryIntoAsync(context_.Query, active[i], loginBytes, shutdown_, queries_, results[i], queried, i),
                      "shard query");
    }
    co_await queries.WaitAsync();

    std::vector<std::string> lines;
    lines.reserve(3 * results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (paced[i]) continue;
        lines.push_back(results[i] ? "SUCCESS -> " + results[i]->Shard->ShardName : std::string("FAILED -> null"));
    }
    accepted_.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (paced[i]) continue;
        std::optional<AcceptedShard>& result = results[i];
        lines.push_back(std::string("Result HasValue=") + (result ? "True" : "False"));
        if (result) {
            lines.push_back("Adding shard " + result->Shard->ShardName);
            accepted_.push_back(std::move(*result));
        }
    }
    Console::WriteLines(lines);
}

asio::awaitable<void> ClientLoginSession::OfferListAsync() {
    {
        // The extra three are the two blank lines and the separator. The scope frees the text
        // before the write below waits for the client.
        std::vector<std::string> lines;
        lines.reserve(accepted_.size() + 3);
        lines.emplace_back();
        for (const auto& shard : accepted_) {
            lines.push_back("LIST -> " + shard.Shard->ShardName + " " +
                            shard.Shard->LoginEndpointText());
        }
        lines.emplace_back("===========================");
        lines.emplace_back();
        Console::WriteLines(lines);
    }
    {
        std::vector<ServerListEntry> entries;
        entries.reserve(accepted_.size());
        // Entry i describes accepted_[i], and ChosenEntry relies on that, so accepted_ must not be
        // reordered or shortened once the list is sent.
        for (const auto& shard : accepted_) entries.push_back(EntryOf(*shard.Shard));
        const auto serverList = UoLoginPackets::BuildServerList(entries);
        co_await WriteClientAsync(asio::buffer(serverList));
    }
}

asio::awaitable<bool> ClientLoginSession::RelayChoiceAsync(AcceptedShard& chosen) {
    Console::WriteLine("[Gateway] Selected shard: " + chosen.Shard->ShardName + " " +
                       EndpointText(chosen.Shard->PublicIp, chosen.Shard->GamePort));
    // The shard's own first server is the one the player meant.
    const std::array<uint8_t, Layout::SelectServerLength> select{Layout::SelectServerId, 0, 0};
    SharedDeadline shardDeadline(co_await asio::this_coro::executor, context_.Query.Timeout());
    co_await shardDeadline.Run(asio::async_write(chosen.Connection, asio::buffer(select), asio::deferred));
    std::array<uint8_t, Layout::ConnectToGameServerLength> relay{};
    co_await ShardLoginQuery::ReadExactAsync(chosen.Connection, asio::buffer(relay), shardDeadline);
    if (relay[0] != Layout::ConnectToGameServerId) co_return false;

    Console::WriteLine("RELAY ENDPOINT -> " + std::to_string(relay[1]) + "." + std::to_string(relay[2]) + "." +
                       std::to_string(relay[3]) + "." + std::to_string(relay[4]) + ":" +
                       std::to_string(relay[5] * 256 + relay[6]));
    const asio::ip::address_v4 relayed(asio::ip::address_v4::bytes_type{relay[1], relay[2], relay[3], relay[4]});
    if (auto better = RelayAddressRule::Rewrite(relayed, origin_.Client.address(), chosen.Shard->PublicIp)) {
        const auto bytes = better->to_bytes();
        std::copy(bytes.begin(), bytes.end(), relay.begin() + 1);
        Console::WriteLine("[Gateway] Relay address " + relayed.to_string() + " rewritten to " + better->to_string() +
                           " for " + origin_.Text());
    }
    co_await WriteClientAsync(asio::buffer(relay));
    co_return true;
}

}  // namespace quorvel

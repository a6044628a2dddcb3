#pragma once

// Test support: a ProcessControl and server handles that the test drives. The test decides when a server exits
// and with what, what kill_tree answers, what it prints, and what find_running_server and adopt answer. Link
// ward_proc.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <ward/proc/exit_state.h>
#include <ward/proc/proc_error.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/proc/process_control.h>
#include <ward/testing/scripted_answer.h>

namespace ward::testing {

/// The kill failure the real handle gives when processes of the tree are left: "process error: kill unverified: <detail>".
inline core::CoreError kill_unverified(std::string detail) { return proc::proc_error_to_core(proc::ProcError::kill_unverified(std::move(detail))); }
/// The count failure the real handle gives when the job cannot be counted.
inline core::CoreError count_unreadable(std::uint32_t pid = 4000)
{
    return kill_unverified("the process count of pid " + std::to_string(pid) + "'s job could not be read: kill error: the process list could not be read: Permission denied");
}

/// The test's side of one fake server, shared with the handle it stands behind.
class FakeServer {
public:
    FakeServer(std::uint32_t pid, std::optional<std::uint64_t> start_time)
        : m_pid(pid)
        , m_start_time(start_time)
    {
    }

    /// Unscripted kills succeed and end the server as a requested kill does (no code reported).
    Script<core::CoreErrorOr<void>> kill_answers { core::CoreErrorOr<void> {} };
    /// Unscripted samples answer zero use.
    Script<core::CoreErrorOr<proc::TreeUsage>> sample_answers { core::CoreErrorOr<proc::TreeUsage> {} };
    /// Unscripted counts answer what the tree is: the root while its exit is not proven, plus one descendant while
    /// descendants are alive (so zero exactly when `running()` is false). Script an error (`count_unreadable`) for
    /// a job that cannot be counted.
    Script<core::CoreErrorOr<std::size_t>> count_answers { std::function<core::CoreErrorOr<std::size_t>()> { [this] { return natural_count(); } } };
    /// Unscripted member lists answer what the tree is: the root while its exit is not proven, then a descendant
    /// (pid + 1) while descendants are alive.
    Script<core::CoreErrorOr<std::vector<std::uint32_t>>> member_answers {
        std::function<core::CoreErrorOr<std::vector<std::uint32_t>>()> { [this] { return natural_members(); } }
    };

    /// The root exits on its own with `code`, as a supervised child reports it.
    void exit_with(std::int32_t code) { m_exit.record_exit_code(code, false); }
    /// The root exits and its code cannot be read (as an adopted server's).
    void exit_without_code() { m_exit.mark_exited_without_code(); }
    /// The wait for the root failed: its exit is recorded but unproven.
    void exit_unobserved() { m_exit.mark_unobserved(); }
    /// Whether a process of the tree outlives the root (is_running stays true after its exit).
    void set_descendants_alive(bool alive)
    {
        std::lock_guard lock { m_mutex };
        m_descendants_alive = alive;
    }
    /// Publishes a line of output to the handle's subscribers.
    void print(std::string text) { m_output.send(proc::LogLine { .text = std::move(text), .time = std::chrono::system_clock::now() }); }

    std::uint32_t pid() const { return m_pid; }
    std::optional<std::uint64_t> start_time() const { return m_start_time; }
    proc::ExitState exit_state() const { return m_exit.current(); }
    std::size_t kills() const { return kill_answers.calls(); }
    /// Whether the handle was dropped (an actor let the server go on running).
    bool released() const
    {
        std::lock_guard lock { m_mutex };
        return m_released;
    }

    // The handle's side. As the real handles: running until the root's exit is proven and the tree is empty.
    bool running() const
    {
        std::lock_guard lock { m_mutex };
        return !m_exit.current().proven_exit() || m_descendants_alive;
    }
    std::size_t natural_count() const
    {
        std::lock_guard lock { m_mutex };
        return (m_exit.current().proven_exit() ? 0u : 1u) + (m_descendants_alive ? 1u : 0u);
    }
    std::vector<std::uint32_t> natural_members() const
    {
        std::lock_guard lock { m_mutex };
        std::vector<std::uint32_t> pids;
        if (!m_exit.current().proven_exit())
            pids.push_back(m_pid);
        if (m_descendants_alive)
            pids.push_back(m_pid + 1);
        return pids;
    }
    proc::ExitStateCell& exit_cell() { return m_exit; }
    rt::BroadcastReceiver<proc::LogLine> subscribe_output() const { return m_output.subscribe(); }
    void mark_released()
    {
        std::lock_guard lock { m_mutex };
        m_released = true;
    }

private:
    std::uint32_t m_pid;
    std::optional<std::uint64_t> m_start_time;
    proc::ExitStateCell m_exit;
    rt::BroadcastSender<proc::LogLine> m_output { proc::output_broadcast_capacity };
    mutable std::mutex m_mutex;
    bool m_descendants_alive { false };
    bool m_released { false };
};

/// The ServerProcess handed to the code under test.
class FakeServerProcess final : public proc::ServerProcess {
public:
    explicit FakeServerProcess(std::shared_ptr<FakeServer> server)
        : m_server(std::move(server))
    {
    }
    ~FakeServerProcess() override { m_server->mark_released(); }

    std::uint32_t pid() const override { return m_server->pid(); }
    boost::asio::awaitable<bool> is_running() override { co_return m_server->running(); }
    boost::asio::awaitable<core::CoreErrorOr<std::size_t>> active_count() override { co_return co_await answer_or_cancelled(m_server->count_answers); }
    boost::asio::awaitable<core::CoreErrorOr<std::vector<std::uint32_t>>> tree_pids() override { co_return co_await answer_or_cancelled(m_server->member_answers); }
    boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit() override
    {
        auto receiver = m_server->exit_cell().subscribe();
        auto state = receiver.current();
        while (!state.exited) {
            auto changed = co_await receiver.changed();
            if (!changed)
                co_return core::fail(cancelled_call());
            state = *changed;
        }
        co_return proc::exit_result(state, pid());
    }
    proc::ExitWatch exit_watch() override { return proc::ExitWatch { m_server->exit_cell().subscribe() }; }
    boost::asio::awaitable<core::CoreErrorOr<void>> kill_tree() override
    {
        auto answer = co_await answer_or_cancelled(m_server->kill_answers);
        if (answer) {
            // A verified kill leaves nothing running; a root that was still up reports no code.
            m_server->set_descendants_alive(false);
            if (!m_server->exit_state().exited)
                m_server->exit_cell().record_exit_code(137, true);
        }
        co_return answer;
    }
    rt::BroadcastReceiver<proc::LogLine> subscribe_output() override { return m_server->subscribe_output(); }
    core::CoreErrorOr<proc::TreeUsage> sample() override { return m_server->sample_answers.next_now(); }
    std::optional<std::uint64_t> start_time() const override { return m_server->start_time(); }

private:
    std::shared_ptr<FakeServer> m_server;
};

/// What a scripted adopt answers: a fake server taken back, Gone, or Refused.
using AdoptAnswer = std::variant<std::shared_ptr<FakeServer>, proc::AdoptOutcome::Gone, proc::AdoptOutcome::Refused>;

/// One recorded adopt call.
struct AdoptCall {
    core::RuntimeRecord record;
    std::filesystem::path install_dir;
};

/// One recorded listener lookup.
struct ListenerCall {
    std::uint16_t port;
    std::vector<std::uint32_t> pids;
    bool operator==(ListenerCall const&) const = default;
};

/// A listener verdict of the given kind with a sentence, for scripting lookups.
inline proc::ListenerVerdict listener_verdict(proc::ListenerVerdict::Kind kind, std::string text = "scripted")
{
    proc::ListenerVerdict verdict;
    verdict.kind = kind;
    verdict.text = std::move(text);
    if (kind == proc::ListenerVerdict::Kind::OtherOwner) {
        verdict.owner_uid = 1000;
        verdict.foreign_address = proc::SocketAddress { .ipv6 = false, .bytes = { 127, 0, 0, 1 } };
    }
    return verdict;
}

/// A scripted process table. Unscripted: no server is running, every spawn starts a fresh fake server (pids from
/// 4000 up), every adopt answers Gone, and every listener lookup finds the port held by the processes asked about.
class FakeProcessControl final : public proc::ProcessControl {
public:
    using SpawnAnswer = core::CoreErrorOr<std::shared_ptr<FakeServer>>;

    Script<core::CoreErrorOr<std::optional<std::uint32_t>>> find_answers { core::CoreErrorOr<std::optional<std::uint32_t>> {} };
    Script<SpawnAnswer> spawn_answers { std::function<SpawnAnswer()> { [this] { return SpawnAnswer { new_server() }; } } };
    Script<AdoptAnswer> adopt_answers { AdoptAnswer { proc::AdoptOutcome::Gone {} } };
    Script<proc::ListenerVerdict> listener_answers { listener_verdict(proc::ListenerVerdict::Kind::OwnedByTree, "the tree holds every listener") };

    /// A fake server with the next pid, for scripting a spawn or an adopt.
    std::shared_ptr<FakeServer> new_server()
    {
        std::lock_guard lock { m_mutex };
        auto pid = m_next_pid++;
        return std::make_shared<FakeServer>(pid, std::uint64_t { pid } * 100);
    }

    /// Every server handed out by spawn or adopt, in order.
    std::vector<std::shared_ptr<FakeServer>> servers() const
    {
        std::lock_guard lock { m_mutex };
        return m_servers;
    }
    std::vector<proc::LaunchSpec> launches() const
    {
        std::lock_guard lock { m_mutex };
        return m_launches;
    }
    std::vector<std::filesystem::path> finds() const
    {
        std::lock_guard lock { m_mutex };
        return m_finds;
    }
    std::vector<AdoptCall> adoptions() const
    {
        std::lock_guard lock { m_mutex };
        return m_adoptions;
    }
    std::vector<ListenerCall> listener_lookups() const
    {
        std::lock_guard lock { m_mutex };
        return m_listener_lookups;
    }

    boost::asio::awaitable<proc::ListenerVerdict> tcp_listener_owner(std::uint16_t port, std::vector<std::uint32_t> pids) override
    {
        {
            std::lock_guard lock { m_mutex };
            m_listener_lookups.push_back(ListenerCall { port, std::move(pids) });
        }
        auto answer = co_await listener_answers.next();
        if (!answer)
            co_return listener_verdict(proc::ListenerVerdict::Kind::Unknown, "the lookup was cancelled");
        co_return std::move(*answer);
    }

    boost::asio::awaitable<core::CoreErrorOr<std::optional<std::uint32_t>>> find_running_server(std::filesystem::path install_dir) override
    {
        {
            std::lock_guard lock { m_mutex };
            m_finds.push_back(std::move(install_dir));
        }
        co_return co_await answer_or_cancelled(find_answers);
    }

    boost::asio::awaitable<core::CoreErrorOr<std::unique_ptr<proc::ServerProcess>>> spawn(proc::LaunchSpec spec) override
    {
        {
            std::lock_guard lock { m_mutex };
            m_launches.push_back(std::move(spec));
        }
        auto answer = co_await answer_or_cancelled(spawn_answers);
        if (!answer)
            co_return core::fail(std::move(answer).error());
        hand_out(*answer);
        co_return std::make_unique<FakeServerProcess>(std::move(*answer));
    }

    boost::asio::awaitable<proc::AdoptOutcome> adopt(core::RuntimeRecord record, std::filesystem::path install_dir,
        std::chrono::nanoseconds) override
    {
        {
            std::lock_guard lock { m_mutex };
            m_adoptions.push_back(AdoptCall { std::move(record), std::move(install_dir) });
        }
        auto answer = co_await adopt_answers.next();
        if (!answer)
            co_return proc::AdoptOutcome { proc::AdoptOutcome::Refused { "the adoption was cancelled" } };
        if (auto* server = std::get_if<std::shared_ptr<FakeServer>>(&*answer)) {
            hand_out(*server);
            co_return proc::AdoptOutcome { proc::AdoptOutcome::Adopted { std::make_unique<FakeServerProcess>(*server) } };
        }
        if (auto* refused = std::get_if<proc::AdoptOutcome::Refused>(&*answer))
            co_return proc::AdoptOutcome { *refused };
        co_return proc::AdoptOutcome { proc::AdoptOutcome::Gone {} };
    }

private:
    void hand_out(std::shared_ptr<FakeServer> const& server)
    {
        std::lock_guard lock { m_mutex };
        m_servers.push_back(server);
    }

    mutable std::mutex m_mutex;
    std::uint32_t m_next_pid { 4000 };
    std::vector<std::shared_ptr<FakeServer>> m_servers;
    std::vector<proc::LaunchSpec> m_launches;
    std::vector<std::filesystem::path> m_finds;
    std::vector<AdoptCall> m_adoptions;
    std::vector<ListenerCall> m_listener_lookups;
};

} // namespace ward::testing

/*
 * Stands in for the game server's REST API in tests, with no network behind it. Each operation
 * first appends itself and its arguments to one shared call log, then awaits the next answer from
 * its own script. A test sets the scripts in `answers`, hands the object to the code under test
 * and compares `calls()` with what it expected. The log is guarded by a mutex, so it may be read
 * from another thread while operations run.
 */
#pragma once

// Test support: a ControlPlane whose every operation answers from its Script and is recorded. Link ward_core.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <ward/core/seams/control_plane.h>
#include <ward/testing/scripted_answer.h>

namespace ward::testing {

/// The REST operations, in ControlPlane's order.
enum class ControlOp { Info, Players, Metrics, Announce, Save, Shutdown, ForceStop, Kick, Ban, Unban };

/// One recorded call: its operation and its arguments as text (shutdown's wait in decimal seconds).
struct ControlCall {
    ControlOp op;
    // In parameter order, and empty for operations that take none: shutdown("bye", 30) is recorded
    // as { "bye", "30" }.
    std::vector<std::string> args;

    // Compares the operation and every argument, so a test can check a whole call list against an
    // expected vector.
    bool operator==(ControlCall const&) const = default;
};

/// A scripted game-server REST API. Unscripted calls succeed with empty records.
class FakeControlPlane final : public core::ControlPlane {
public:
    // One script per operation, so making save fail leaves the others succeeding.
    struct Answers {
        Script<core::CoreErrorOr<core::ServerInfo>> info { core::CoreErrorOr<core::ServerInfo> {} };
        Script<core::CoreErrorOr<std::vector<core::PlayerInfo>>> players { core::CoreErrorOr<std::vector<core::PlayerInfo>> {} };
        Script<core::CoreErrorOr<core::ServerMetrics>> metrics { core::CoreErrorOr<core::ServerMetrics> {} };
        Script<core::CoreErrorOr<void>> announce { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> save { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> shutdown { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> force_stop { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> kick { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> ban { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<void>> unban { core::CoreErrorOr<void> {} };
    };
    // The mutex below covers only the call log, not these scripts.
    Answers answers;

    std::vector<ControlCall> calls() const
    {
        std::lock_guard lock { m_mutex };
        // Returns a copy made under the lock: a snapshot that later calls do not change.
        return m_calls;
    }

    boost::asio::awaitable<core::CoreErrorOr<core::ServerInfo>> info() override
    {
        // An Asio awaitable starts lazily, so the call is logged when it is first awaited, not
        // when info() is invoked. Logging comes before the answer, so a call still waiting for its
        // answer is already visible in calls(). The other operations keep this order.
        record({ ControlOp::Info, {} });
        co_return co_await answer_or_cancelled(answers.info);
    }
    boost::asio::awaitable<core::CoreErrorOr<std::vector<core::PlayerInfo>>> players() override
    {
        record({ ControlOp::Players, {} });
        co_return co_await answer_or_cancelled(answers.players);
    }
    boost::asio::awaitable<core::CoreErrorOr<core::ServerMetrics>> metrics() override
    {
        record({ ControlOp::Metrics, {} });
        co_return co_await answer_or_cancelled(answers.metrics);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> announce(std::string message) override
    {
        record({ ControlOp::Announce, { std::move(message) } });
        co_return co_await answer_or_cancelled(answers.announce);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> save() override
    {
        record({ ControlOp::Save, {} });
        co_return co_await answer_or_cancelled(answers.save);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> shutdown(std::string message, std::uint32_t waittime_secs) override
    {
        // The parameters are owned by the coroutine, so the message can be moved into the log; the
        // answer does not depend on it.
        record({ ControlOp::Shutdown, { std::move(message), std::to_string(waittime_secs) } });
        co_return co_await answer_or_cancelled(answers.shutdown);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> force_stop() override
    {
        record({ ControlOp::ForceStop, {} });
        co_return co_await answer_or_cancelled(answers.force_stop);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> kick(std::string userid, std::string message) override
    {
        // The user id comes first, then the message, as in ban; unban records the id alone.
        record({ ControlOp::Kick, { std::move(userid), std::move(message) } });
        co_return co_await answer_or_cancelled(answers.kick);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> ban(std::string userid, std::string message) override
    {
        record({ ControlOp::Ban, { std::move(userid), std::move(message) } });
        co_return co_await answer_or_cancelled(answers.ban);
    }
    boost::asio::awaitable<core::CoreErrorOr<void>> unban(std::string userid) override
    {
        record({ ControlOp::Unban, { std::move(userid) } });
        co_return co_await answer_or_cancelled(answers.unban);
    }

private:
    // NB: recorded by a plain function: a braced argument built inside a co_await expression would be destroyed
    // twice by g++ 12.
    void record(ControlCall call)
    {
        // The lock is released on return, before the caller reaches its co_await, so no operation
        // is suspended while holding it.
        std::lock_guard lock { m_mutex };
        m_calls.push_back(std::move(call));
    }

    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_mutex;
    // In the order the operations took the lock, across all kinds; nothing here clears it, so it
    // grows for the object's lifetime.
    std::vector<ControlCall> m_calls;
};

} // namespace ward::testing

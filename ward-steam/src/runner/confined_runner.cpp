// The confined SteamCMD run: spawned into a kill-on-close job on the blocking pool (whose threads live as long as
// the program, so PR_SET_PDEATHSIG stays armed), then supervised in one coroutine that waits for the first of:
// standard output readable, standard error readable, a console-log size check, and the silence deadline.

#include "coro_cancelled.h"
#include "file_size.h"
#include "log_targets.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/gated_spawn.h>
#include <ward/rt/blocking.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/steam/runner.h>

namespace ward::steam {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The most one read takes; longer output stays in the pipe and makes the next wait return at once.
constexpr std::size_t chunk_size = 8192;

// The cast drops the fraction: 1500 ms reads as 1s and 900 ms as 0s.
std::string whole_seconds(std::chrono::milliseconds limit)
{
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Owns the running child: whatever path leaves the run, a child that was not reaped is killed with its job and
// reaped on the blocking pool.
struct RunningChild {
    proc::GatedChild child;
    // Once set, the destructor does nothing, so a pid that the system may have given to another
    // process is not signalled or waited for.
    bool reaped { false };

    explicit RunningChild(proc::GatedChild c)
        : child(std::move(c))
    {
    }
    RunningChild(RunningChild const&) = delete;
    ~RunningChild()
    {
        if (reaped)
            return;
        (void)child.job().terminate();
        // A destructor cannot co_await, so the reap is posted and not waited for. The pid is
        // copied because this object may be gone when the work runs.
        asio::post(rt::blocking_pool(), [pid = child.pid()] { (void)proc::reap_child_blocking(pid); });
    }

    // Unlike the destructor, this waits for the reap to end before the caller goes on to return
    // its error.
    asio::awaitable<void> kill_and_reap()
    {
        (void)child.job().terminate();
        auto pid = child.pid();
        auto reap = [pid] { return proc::reap_child_blocking(pid); };
        (void)co_await rt::on_blocking_pool(std::move(reap));
        reaped = true;
    }
};

using Descriptor = asio::posix::stream_descriptor;

// The order is part of the contract: next_wake casts the index of the finished wait to this type,
// so Stdout must stay 0, Stderr 1, LogCheck 2 and Silence 3.
enum class Wake { Stdout, Stderr, LogCheck, Silence };

// Waits for the first source to finish and cancels the others. At least one stream must be
// non-null, since the one-stream branch dereferences whichever is left; the condition of the run
// loop ensures that.
asio::awaitable<Wake> next_wake(Descriptor* out, Descriptor* err, asio::steady_timer& log_check, asio::steady_timer& silence)
{
    // The || operator waits for the first operation that succeeds, and one that throws does not
    // count. as_tuple turns errors into values, so a wait that ends with an error ends the group
    // too.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto const readable = asio::posix::descriptor_base::wait_read;
    if (out && err) {
        auto r = co_await (out->async_wait(readable, token) || err->async_wait(readable, token)
            || log_check.async_wait(token) || silence.async_wait(token));
        co_return static_cast<Wake>(r.index());
    }
    auto* stream = out ? out : err;
    auto r = co_await (stream->async_wait(readable, token) || log_check.async_wait(token) || silence.async_wait(token));
    // With one stream the indexes shift: 0 is the remaining stream, 1 the log check and 2 the
    // silence timer, so a plain cast would give the wrong source.
    if (r.index() == 0)
        co_return out ? Wake::Stdout : Wake::Stderr;
    co_return r.index() == 1 ? Wake::LogCheck : Wake::Silence;
}

// The state of a run lives in its coroutine frame and the object holds just the policy. The
// coroutine reads the policy through this, so the runner must outlive its runs.
class ConfinedRunner final : public SteamCmdRunner {
public:
    explicit ConfinedRunner(RunnerPolicy policy)
        : m_policy(policy)
    {
    }

    asio::awaitable<SteamOr<RunOutput>> run_confined(fs::path exe, std::vector<std::string> args, fs::path working_dir) override;

private:
    RunnerPolicy m_policy;
};

asio::awaitable<SteamOr<RunOutput>> ConfinedRunner::run_confined(fs::path exe, std::vector<std::string> args, fs::path working_dir)
{
    // A cancelled co_await would otherwise throw; with this off, the checks below can return the
    // cancellation as an error value.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto const program = exe.string();
    auto const console_log = working_dir / "logs" / "console_log.txt";
    // Taken before the spawn, so a log left by an earlier run does not count as output of this
    // one. A missing file gives nullopt, which differs from any size once the file appears.
    auto last_log_size = size_of(console_log);

    // NB: g++ 12 mishandles a lambda with init-captures built inside a co_await expression; the request lives
    // behind a shared pointer and the work is a named local.
    auto request = std::make_shared<proc::SpawnRequest>();
    request->program = exe;
    request->args = std::move(args);
    request->working_dir = working_dir;
    request->lifetime = proc::JobLifetime::KillOnClose;
    // Spawn and resume share one pool job, so the coroutine gets back either a child that has been
    // resumed or an error.
    auto spawn = [request]() -> proc::ProcResult<proc::GatedChild> {
        auto child = proc::spawn_gated(*request);
        if (!child)
            return child;
        if (auto resumed = child->resume(); !resumed)
            return std::unexpected(resumed.error());
        return child;
    };
    auto spawned = co_await rt::on_blocking_pool(std::move(spawn));
    if (!spawned) {
        auto detail = spawned.error().detail;
        if (!spawned.error().names_program)
            detail = fmt::format("failed to spawn {}: {}", program, detail);
        co_return steam_fail(SteamError::process(detail));
    }
    // From here on the guard covers every way out, so the early returns below need no kill of
    // their own.
    RunningChild running { std::move(*spawned) };

    auto executor = co_await asio::this_coro::executor;
    auto out_fd = running.child.take_stdout();
    if (!out_fd)
        co_return steam_fail(SteamError::process("steamcmd stdout pipe was not captured"));
    auto err_fd = running.child.take_stderr();
    if (!err_fd)
        co_return steam_fail(SteamError::process("steamcmd stderr pipe was not captured"));
    // Readiness can be gone by the time of the read. Without O_NONBLOCK such a read would block
    // the executor's thread; with it, EAGAIN leads back to the wait.
    for (int fd : { out_fd.get(), err_fd.get() })
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Ownership passes to the Asio descriptor, which closes the pipe. An empty optional later
    // marks a stream that has ended.
    std::optional<Descriptor> out { std::in_place, executor, out_fd.release() };
    std::optional<Descriptor> err { std::in_place, executor, err_fd.release() };

    OutputSink out_sink { OutputSink::Stream::Stdout };
    OutputSink err_sink { OutputSink::Stream::Stderr };
    asio::steady_timer log_check { executor };
    asio::steady_timer silence { executor };
    log_check.expires_after(m_policy.log_poll);
    silence.expires_after(m_policy.inactivity_limit);
    std::vector<char> buffer(chunk_size);

    // The streams may end at different times, so the loop goes on with the one that is left.
    while (out || err) {
        // Checked before every wait too: a cancellation that came while the spawn ran on the blocking pool is
        // not delivered to the waits that start later.
        if (co_await cancelled())
            co_return steam_fail(SteamError::process(fmt::format("the run of {} was cancelled", program)));
        auto wake = co_await next_wake(out ? &*out : nullptr, err ? &*err : nullptr, log_check, silence);
        if (co_await cancelled())
            co_return steam_fail(SteamError::process(fmt::format("the run of {} was cancelled", program)));
        switch (wake) {
        case Wake::Silence:
            co_await running.kill_and_reap();
            co_return steam_fail(SteamError::process(fmt::format(
                "{} produced no pipe or console-log output for {}; killed it rather than wait forever", program,
                whole_seconds(m_policy.inactivity_limit))));
        case Wake::LogCheck: {
            // The timer fires once per arming, so it is set again before the comparison, which can
            // leave by continue.
            log_check.expires_after(m_policy.log_poll);
            auto size = size_of(console_log);
            // An unchanged size skips the reset of the silence deadline below. With a 5 s poll and
            // a 60 s limit, a log last seen to change at 20 s keeps the deadline at 80 s while the
            // pipes stay quiet. A shrinking or newly created log counts as a change.
            if (size == last_log_size)
                continue;
            last_log_size = size;
            break;
        }
        case Wake::Stdout:
        case Wake::Stderr: {
            bool const is_out = wake == Wake::Stdout;
            auto& stream = is_out ? out : err;
            auto& sink = is_out ? out_sink : err_sink;
            auto n = ::read(stream->native_handle(), buffer.data(), buffer.size());
            // Nothing was read, so this wake does not count as output and the silence deadline
            // stays where it was.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < 0) {
                // The text is built before the kill, because the awaited work may overwrite errno.
                auto error = fmt::format("failed reading steamcmd {}: {}", is_out ? "stdout" : "stderr", rt::errno_text(errno));
                co_await running.kill_and_reap();
                co_return steam_fail(SteamError::process(error));
            }
            // Zero means end of file. finish hands on a last line that had no newline, and the
            // reset takes the stream out of later waits; an ended pipe stays readable and would
            // spin the loop.
            if (n == 0) {
                sink.finish();
                stream.reset();
            } else {
                sink.feed({ buffer.data(), static_cast<std::size_t>(n) });
            }
            break;
        }
        }
        // Reached after output, an ended stream or a changed log; the continue paths above bypass
        // it.
        silence.expires_after(m_policy.inactivity_limit);
    }

    // Both streams ended: the program has this long to exit.
    asio::steady_timer exit_limit { executor, m_policy.inactivity_limit };
    // NB: a parallel group keeps both outcomes, so an exit that lands as the limit runs out still counts.
    auto [order, fault, status, limit_ec] = co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, proc::wait_child_exit(running.child.pid(), running.child.take_pidfd()), asio::deferred),
        exit_limit.async_wait(asio::deferred))
                                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)limit_ec;
    if (co_await cancelled())
        co_return steam_fail(SteamError::process(fmt::format("the run of {} was cancelled", program)));
    // ECANCELED means the time limit finished first and stopped the wait. Another error is a
    // failure of the wait itself and gets its own message below; a set fault means the wait threw.
    bool const exited = !fault && (status || status.error().os_code != ECANCELED);
    if (!exited) {
        co_await running.kill_and_reap();
        co_return steam_fail(SteamError::process(
            fmt::format("{} closed its output but did not exit within {}; killed it", program, whole_seconds(m_policy.inactivity_limit))));
    }
    if (!status) {
        co_await running.kill_and_reap();
        co_return steam_fail(SteamError::process(fmt::format("failed waiting for {}: {}", program, status.error().detail)));
    }
    // The child's exit has been collected, so the guard must not kill or reap it again.
    running.reaped = true;

    if (out_sink.truncated())
        rt::log::warn(runner_target, fmt::format("this run printed more than {} bytes to stdout; only the tail was kept", OutputSink::transcript_cap),
            { { "program", program } });
    RunOutput output;
    output.stdout_text = std::move(out_sink.transcript());
    output.exit_code = status->as_code();
    output.stdout_truncated = out_sink.truncated();
    output.self_update_seen = out_sink.self_update_seen();
    co_return output;
}

} // namespace

std::shared_ptr<SteamCmdRunner> make_confined_runner(RunnerPolicy policy)
{
    return std::make_shared<ConfinedRunner>(policy);
}

} // namespace ward::steam

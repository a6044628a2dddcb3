#include "backend/adopted/adopted_process.h"
#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"
#include "backend/process_common.h"
#include "log_targets.h"

#include <csignal>
#include <unistd.h>
#include <unordered_map>
#include <ward/proc/job_kill.h>
#include <ward/proc/liveness/paths.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {


struct Listed {
    os::ProcStat stat;
    std::optional<std::filesystem::path> exe;
};

} // namespace

std::size_t AdoptedProcess::sweep_pass(bool final_pass, std::vector<rt::UniqueFd>& ended)
{
    // A listing of its own, not the shared snapshot: the sweep must see the table as it is now.
    std::vector<Listed> listing;
    if (auto pids = os::list_pids()) {
        for (auto pid : *pids) {
            if (pid == ::getpid())
                continue;
            auto stat = os::read_proc_stat(pid);
            if (!stat || stat->is_dead())
                continue;
            auto exe = os::read_exe(pid);
            if (!exe) {
                // An exiting process loses its image before it becomes a zombie.
                auto again = os::read_proc_stat(pid);
                if (!again || again->is_dead() || again->is_exiting())
                    continue;
            }
            listing.push_back(Listed { *stat, std::move(exe) });
        }
    }
    std::unordered_map<pid_t, std::uint64_t> starts;
    for (auto const& p : listing)
        starts[p.stat.pid] = p.stat.start_tick;
    // A parent id reissued to a younger process is not followed.
    std::unordered_map<pid_t, pid_t> parents;
    for (auto const& p : listing)
        if (auto parent = starts.find(p.stat.ppid); parent != starts.end() && p.stat.start_tick >= parent->second)
            parents[p.stat.pid] = p.stat.ppid;

    auto const root = m.install_dir.string();
    auto const canonical_root = m.canonical_root.string();
    std::size_t count = 0;
    std::vector<pid_t> unreadable, foreign;
    for (auto const& p : listing) {
        auto const pid = p.stat.pid;
        if (!p.exe || p.exe->empty()) {
            if (!is_server_image_name(p.stat.comm))
                continue;
            ++count;
            unreadable.push_back(pid);
            continue;
        }
        if (!is_server_image_name(p.exe->native()))
            continue;
        auto canonical = canonicalize_strict(*p.exe);
        if (!canonical || !is_strictly_inside(*canonical, m.canonical_root))
            continue;
        bool belongs = false;
        pid_t at = pid;
        for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
            if (at == static_cast<pid_t>(m.pid)) {
                belongs = true;
                break;
            }
            auto parent = parents.find(at);
            if (parent == parents.end())
                break;
            at = parent->second;
        }
        ++count;
        if (belongs) {
            rt::log::warn(adopted_target, "a server process from this install's own tree outlived the job object; ending it", { { "pid", pid }, { "root", root } });
            if (auto held = os::kill_held_if_same(pid, p.stat.start_tick, SIGKILL))
                ended.push_back(std::move(held));
        } else {
            foreign.push_back(pid);
        }
    }
    // A pass that ended processes is followed by another once they are gone: only that one speaks of the rest.
    if (final_pass && ended.empty()) {
        for (auto pid : unreadable)
            rt::log::error(adopted_target, "a server-named process's image path cannot be read (likely elevated), so whether it is writing this install's world cannot be ruled out; it is being left alone, and this stop cannot be reported as clean while it is there",
                { { "pid", pid }, { "root", root }, { "canonical_root", canonical_root } });
        for (auto pid : foreign)
            rt::log::error(adopted_target, "a server process is running out of this install directory and is not part of the tree Hostwarden just ended; it is being left alone, and this stop cannot be reported as clean while it is there",
                { { "pid", pid }, { "root", root }, { "canonical_root", canonical_root } });
    }
    return count;
}

asio::awaitable<core::CoreErrorOr<void>> AdoptedProcess::kill_tree()
{
    rt::Clock& clock = m.settings.clock;
    auto killed = co_await kill_job_tree(*m_job, m.exit_state, m.kill_requested, m.settings.kill, clock, m.pid, adopted_target, "killing adopted process tree");
    if (!killed)
        co_return killed;
    // Processes the server started before it was taken back may not be in the job: sweep for this install's servers.
    auto const budget = m.settings.kill.empty_wait;
    auto const deadline = clock.now() + budget;
    for (;;) {
        bool const final_pass = clock.now() >= deadline;
        std::vector<rt::UniqueFd> ended;
        auto sweep = [this, final_pass, &ended] { return sweep_pass(final_pass, ended); };
        auto count = co_await rt::on_blocking_pool(std::move(sweep));
        if (count == 0)
            break;
        auto const survived = [&] {
            return core::fail(proc_error_to_core(ProcError::kill_unverified(fmt::format(
                "the adopted job object is empty but {} server process(es) under {} survived the sweep after {}", count, m.install_dir.string(), budget_text(budget)))));
        };
        if (!ended.empty()) {
            // What was just ended is awaited on the kernel's word, as a kill that returns once the process is gone: a
            // loaded machine may take long to let a killed process go, and the deadline is for the others.
            auto const exit_wait = m.settings.kill.exit_wait;
            auto wait = [&ended, exit_wait] { return os::wait_exited(ended, exit_wait); };
            if (co_await rt::on_blocking_pool(std::move(wait)) || clock.now() < deadline)
                continue;
            co_return survived();
        }
        if (final_pass)
            co_return survived();
        co_await clock.wait_until(std::min<rt::Clock::SteadyTime>(clock.now() + m.settings.kill.poll, deadline));
    }
    if (!co_await wait_proven_exit(m.exit_state, m.settings.root_reap_wait, clock))
        rt::log::warn(adopted_target, fmt::format("the adopted job object is empty but the root process was not reaped within {}", budget_text(m.settings.root_reap_wait)),
            { { "pid", m.pid } });
    co_return core::CoreErrorOr<void> {};
}

} // namespace ward::proc

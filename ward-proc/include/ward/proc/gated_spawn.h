#pragma once

// Starting a process "suspended": the child is forked into its own session and job, and waits on a pipe
// before exec until `resume` releases it. Nothing of the program runs before it is in its job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ward/proc/job.h>
#include <ward/proc/keeper.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc {

/// What to start. Arguments go to the program as an argv list, never through a shell.
struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    /// "NAME=value" entries replacing our environment; nothing inherits ours. The job's mark is always added.
    std::optional<std::vector<std::string>> environment;
    JobLifetime lifetime { JobLifetime::OutlivesOwner };
    CgroupUse cgroup { CgroupUse::Auto };
    /// The folder of this program's job cgroups (`cgroup_scope_for`); empty: the user's default one.
    std::string cgroup_scope {};
    /// The keeper to put between us and the program (OutlivesOwner only): it is the program's parent, keeps its
    /// exit status, and never joins its job, group or session.
    std::optional<KeeperUse> keeper {};
};

/// A forked child waiting at its start gate, already in its job, with its output pipes.
///
/// Dropping it before `resume` ends the child and its job. After `resume` the child runs the program; the owner
/// reaps it through `take_pidfd` (wait_child_exit) and reads `take_stdout`/`take_stderr`. With a keeper, our own
/// child is the keeper (`keeper_pid`, reaped through `take_keeper_pidfd`); `pid` and `take_pidfd` are the
/// program's, which is the keeper's child, not ours.
class GatedChild {
public:
    GatedChild(GatedChild&&) noexcept;
    GatedChild& operator=(GatedChild&&) = delete;
    GatedChild(GatedChild const&) = delete;
    ~GatedChild();

    pid_t pid() const { return m_pid; }
    /// The raw start tick of the child (stat field 22), its identity.
    std::uint64_t start_tick() const { return m_start_tick; }
    Job& job() { return m_job; }
    /// Moves the job out (for owners that keep it apart from the child).
    Job take_job() { return std::move(m_job); }
    rt::UniqueFd take_stdout() { return std::move(m_stdout); }
    rt::UniqueFd take_stderr() { return std::move(m_stderr); }
    /// The pidfd of the child; readable once it exits.
    rt::UniqueFd take_pidfd() { return std::move(m_pidfd); }
    /// The keeper's pid, 0 without one.
    pid_t keeper_pid() const { return m_keeper_pid; }
    /// The pidfd of the keeper; readable once it exits (after it wrote the program's status).
    rt::UniqueFd take_keeper_pidfd() { return std::move(m_keeper_pidfd); }

    /// Opens the gate and waits until the program runs: Spawn "failed to spawn <program>: <error>" when exec
    /// failed (the child is then reaped; its job is the caller's to release).
    ProcResult<void> resume();

private:
    friend ProcResult<GatedChild> spawn_gated(SpawnRequest);
    GatedChild(Job job);
    void abandon();
    void reap_after_failed_exec();

    Job m_job;
    std::string m_program;
    pid_t m_pid { 0 };
    std::uint64_t m_start_tick { 0 };
    pid_t m_keeper_pid { 0 };
    rt::UniqueFd m_gate;
    rt::UniqueFd m_status;
    rt::UniqueFd m_pidfd;
    rt::UniqueFd m_keeper_pidfd;
    rt::UniqueFd m_stdout;
    rt::UniqueFd m_stderr;
    bool m_resumed { false };
};

/// Forks the child behind its gate: its own session and process group, standard input from /dev/null, standard
/// output and error on two pipes, a clean signal mask with default dispositions, SIGPIPE ignored, and for a
/// KillOnClose job PR_SET_PDEATHSIG(SIGKILL). Synchronous and short; callers on the runtime run it on the
/// blocking pool.
///
/// NB: PR_SET_PDEATHSIG fires when the forking *thread* ends; call it from a thread that lives as long as the job
/// owner (the blocking pool's threads live for the whole program).
ProcResult<GatedChild> spawn_gated(SpawnRequest);

} // namespace ward::proc

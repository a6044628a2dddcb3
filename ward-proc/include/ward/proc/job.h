#pragma once

// A job: the set of processes that one launch started, so that they can be counted and killed as a whole.
//
// On Linux a job is the launched root's process group (the root starts its own session), plus, where a writable
// cgroup v2 subtree is available, a cgroup of its own, which also holds descendants that start a new session.
// Every process of a job also carries the job's mark in its environment, and descendants are followed through
// their parent links, so that a descendant that left the process group is still found without a cgroup.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>
#include <ward/proc/proc_error.h>

namespace ward::proc {

/// Whether a job's processes outlive the owner of the job.
enum class JobLifetime {
    OutlivesOwner, // A game server: keeps running when Hostwarden closes.
    KillOnClose,   // A confined run (SteamCMD): killed when the job is dropped or its owner ends.
};

/// Whether a job may use a cgroup v2 subtree when one is writable.
enum class CgroupUse { Auto, Off };

/// What `terminate` and `active_processes` need; implemented by `Job`, and by doubles in tests.
class JobControl {
public:
    virtual ~JobControl() = default;
    /// Sends SIGKILL to every process of the job.
    virtual ProcResult<void> terminate() = 0;
    /// The number of live processes of the job (zombies excluded); an error when it cannot be counted.
    virtual ProcResult<std::size_t> active_processes() = 0;
};

/// One job. Movable, not copyable. Dropping a KillOnClose job kills its processes; dropping an OutlivesOwner job
/// leaves them running unless `set_terminate_on_release(true)` was set (a launch that failed half-way).
class Job final : public JobControl {
public:
    /// The environment variable that carries a job's mark.
    static constexpr std::string_view mark_variable = "HOSTWARDEN_JOB";

    /// A new, empty job with a fresh mark; its cgroup, if any, goes in the scope's folder (`cgroup_scope_for`;
    /// empty: the user's default scope).
    static ProcResult<Job> create(JobLifetime, CgroupUse = CgroupUse::Auto, std::string const& cgroup_scope = {});
    /// The job of a running process that an earlier run of Hostwarden launched: its group (when the root leads
    /// one), its mark (read from its environment) and its cgroup (when it still sits in one of our job cgroups).
    static ProcResult<Job> attach(pid_t root, std::uint64_t root_start_tick);

    Job(Job&&) noexcept;
    Job& operator=(Job&&) noexcept;
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;
    ~Job() override;

    /// Makes a gated (not yet running) child the root of this job: its group, and its cgroup when there is one.
    ProcResult<void> adopt_root(pid_t root, std::uint64_t root_start_tick);

    ProcResult<void> terminate() override;
    ProcResult<std::size_t> active_processes() override;
    /// The live members (zombies excluded): the root first while it lives, then the others by ascending pid. An
    /// error when the job cannot be scanned. Blocking (a scan of /proc).
    ProcResult<std::vector<pid_t>> members();
    /// Members known without a scan of the machine, root first: the processes of the job's cgroup when it has one,
    /// else the root and the members the last scan found, each still the process it was. It may miss members (a
    /// child forked since the last scan, one that left the cgroup): what it lists is a member, what it misses is
    /// not proven a stranger. Blocking (a few reads of /proc).
    std::vector<pid_t> likely_members();

    /// "HOSTWARDEN_JOB=<token>", for the environment of the job's root.
    std::string mark_entry() const;
    pid_t group() const { return m_group; }
    bool uses_cgroup() const { return m_cgroup.has_value(); }
    std::optional<std::filesystem::path> const& cgroup() const { return m_cgroup; }
    JobLifetime lifetime() const { return m_lifetime; }
    void set_terminate_on_release(bool value) { m_terminate_on_release = value; }

private:
    Job(JobLifetime, std::string token);
    struct Member {
        std::uint64_t start_tick;
    };
    /// The live members: one scan of /proc (and the cgroup), merged with every member seen before.
    ProcResult<std::map<pid_t, Member>> scan();
    void release();

    JobLifetime m_lifetime { JobLifetime::OutlivesOwner };
    std::string m_token;
    pid_t m_group { 0 };
    pid_t m_root { 0 };
    std::uint64_t m_root_start { 0 };
    std::optional<std::filesystem::path> m_cgroup;
    std::map<pid_t, Member> m_known;
    bool m_group_trusted { false }; // A proven member leads or sits in the group, so the group id is ours.
    bool m_terminate_on_release { false };
    bool m_moved { false };
};

/// The name of the folder that holds the job cgroups of one program: "hostwarden-<uid>-<digest of the data
/// folder>", so that programs of other users, or of the same user with another data folder, have their own.
std::string cgroup_scope_for(std::filesystem::path const& data_dir);

/// The budget of a tree kill: how long the job may take to empty, and how often it is counted meanwhile; how long
/// a stray of the ended tree, killed on its own, may take to exit.
struct KillBudget {
    std::chrono::milliseconds empty_wait { 10'000 };
    std::chrono::milliseconds poll { 50 };
    std::chrono::milliseconds exit_wait { 10'000 };
};

/// A duration as the kill texts print it: "10s", "1.5s", "250ms".
std::string budget_text(std::chrono::milliseconds);

} // namespace ward::proc

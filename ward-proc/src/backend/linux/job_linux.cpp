#include "backend/linux/cgroup.h"
#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"
#include "log_targets.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>
#include <ward/proc/job.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {


std::string fresh_token()
{
    unsigned char bytes[8] {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without randomness, pid and time still make the mark unique on this machine.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return fmt::format("{:x}{:x}", ::getpid(), now);
    }
    std::string token;
    for (auto b : bytes)
        token += fmt::format("{:02x}", b);
    return token;
}

} // namespace

Job::Job(JobLifetime lifetime, std::string token)
    : m_lifetime(lifetime)
    , m_token(std::move(token))
{
}

ProcResult<Job> Job::create(JobLifetime lifetime, CgroupUse cgroup, std::string const& cgroup_scope)
{
    Job job { lifetime, fresh_token() };
    if (cgroup == CgroupUse::Auto)
        job.m_cgroup = os::create_job_cgroup(job.m_token, cgroup_scope);
    return job;
}

std::string cgroup_scope_for(std::filesystem::path const& data_dir)
{
    // The absolute form: one folder reached by two spellings is one program's.
    std::error_code ec;
    auto absolute = std::filesystem::weakly_canonical(data_dir, ec);
    auto const& text = (ec ? data_dir : absolute).native();
    unsigned char digest[8] {};
    crypto_generichash(digest, sizeof digest, reinterpret_cast<unsigned char const*>(text.data()), text.size(), nullptr, 0);
    std::string hex;
    for (auto b : digest)
        hex += fmt::format("{:02x}", b);
    return fmt::format("{}-{}", os::default_cgroup_scope(), hex);
}

ProcResult<Job> Job::attach(pid_t root, std::uint64_t root_start_tick)
{
    auto stat = os::read_proc_stat(root);
    if (!stat || stat->start_tick != root_start_tick)
        return std::unexpected(ProcError::spawn(fmt::format("process {} is no longer the process to attach to", root)));
    std::string token;
    if (auto environ = os::read_environ(root)) {
        std::string prefix = fmt::format("{}=", mark_variable);
        for (auto const& entry : *environ)
            if (entry.starts_with(prefix))
                token = entry.substr(prefix.size());
    }
    // A server launched by an older build, or by hand, has no mark: a fresh one marks nothing, which only means
    // that its descendants are found through the group, the cgroup and the parent links.
    Job job { JobLifetime::OutlivesOwner, token.empty() ? fresh_token() : token };
    // Only a root that leads its own group owns it; killing a group it merely belongs to could hit a shell.
    if (stat->pgrp == root)
        job.m_group = root;
    job.m_root = root;
    job.m_root_start = root_start_tick;
    job.m_cgroup = os::job_cgroup_of(root);
    job.m_known[root] = Member { root_start_tick };
    return job;
}

Job::Job(Job&& other) noexcept
    : m_lifetime(other.m_lifetime)
    , m_token(std::move(other.m_token))
    , m_group(other.m_group)
    , m_root(other.m_root)
    , m_root_start(other.m_root_start)
    , m_cgroup(std::move(other.m_cgroup))
    , m_known(std::move(other.m_known))
    , m_group_trusted(other.m_group_trusted)
    , m_terminate_on_release(other.m_terminate_on_release)
    , m_moved(other.m_moved)
{
    other.m_moved = true;
}

Job& Job::operator=(Job&& other) noexcept
{
    if (this != &other) {
        release();
        m_lifetime = other.m_lifetime;
        m_token = std::move(other.m_token);
        m_group = other.m_group;
        m_root = other.m_root;
        m_root_start = other.m_root_start;
        m_cgroup = std::move(other.m_cgroup);
        m_known = std::move(other.m_known);
        m_group_trusted = other.m_group_trusted;
        m_terminate_on_release = other.m_terminate_on_release;
        m_moved = other.m_moved;
        other.m_moved = true;
    }
    return *this;
}

Job::~Job() { release(); }

void Job::release()
{
    if (m_moved)
        return;
    m_moved = true;
    bool killed = false;
    if (m_terminate_on_release) {
        killed = true;
        if (auto result = terminate(); !result)
            rt::log::warn(imp_target, "failed to terminate the job object of a child left behind by a spawn failure",
                { { "error", proc_error_text(result.error()) } });
    } else if (m_lifetime == JobLifetime::KillOnClose) {
        killed = true;
        if (auto result = terminate(); !result)
            rt::log::warn(imp_target, "failed to kill a confined job when its owner released it", { { "error", proc_error_text(result.error()) } });
    }
    // A cgroup that still holds a server that outlives us stays: the next run attaches to it.
    if (m_cgroup)
        os::remove_cgroup_when_empty(*m_cgroup, killed ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0));
}

std::string Job::mark_entry() const { return fmt::format("{}={}", mark_variable, m_token); }

ProcResult<void> Job::adopt_root(pid_t root, std::uint64_t root_start_tick)
{
    m_group = root;
    m_root = root;
    m_root_start = root_start_tick;
    m_known[root] = Member { root_start_tick };
    if (m_cgroup) {
        if (auto moved = os::move_into_cgroup(*m_cgroup, root); !moved) {
            // A subtree we may create in but not move into (no write access to the common ancestor): the
            // process group, the mark and the parent links remain.
            rt::log::debug(imp_target, "the job's cgroup refused its root; using the process group alone",
                { { "pid", root }, { "error", rt::errno_text(moved.error()) } });
            os::remove_cgroup(*m_cgroup);
            m_cgroup.reset();
        }
    }
    return {};
}

ProcResult<std::map<pid_t, Job::Member>> Job::scan()
{
    auto pids = os::list_pids();
    if (!pids)
        return std::unexpected(ProcError::kill(fmt::format("the process list could not be read: {}", rt::errno_text(pids.error()))));
    pid_t const self = ::getpid();
    std::vector<os::ProcStat> live;
    live.reserve(pids->size());
    for (auto pid : *pids) {
        if (pid == self)
            continue;
        if (auto stat = os::read_proc_stat(pid); stat && !stat->is_dead())
            live.push_back(std::move(*stat));
    }
    std::map<pid_t, Member> members;
    std::vector<os::ProcStat const*> rest;
    std::optional<std::vector<pid_t>> in_cgroup;
    if (m_cgroup) {
        if (auto listed = os::cgroup_procs(*m_cgroup)) {
            in_cgroup = std::move(*listed);
            std::sort(in_cgroup->begin(), in_cgroup->end());
        } else {
            // A folder removed or made unreadable under us is one piece of evidence lost, not a verdict: the
            // members seen before, the mark, the group and session and the parent links still tell the tree.
            // It is given up once, so the warning is said once and the next scans do not ask again.
            rt::log::warn(imp_target, "the job's cgroup can no longer be read; its processes are now found without it",
                { { "cgroup", m_cgroup->string() }, { "error", rt::errno_text(listed.error()) } });
            m_cgroup.reset();
        }
    }
    auto const mark = mark_entry();
    std::vector<os::ProcStat const*> undecided;
    m_group_trusted = false;
    for (auto const& stat : live) {
        bool member = false;
        if (auto known = m_known.find(stat.pid); known != m_known.end() && known->second.start_tick == stat.start_tick)
            member = true;
        else if (in_cgroup && std::binary_search(in_cgroup->begin(), in_cgroup->end(), stat.pid))
            member = true;
        else if (auto environ = os::read_environ(stat.pid))
            member = std::find(environ->begin(), environ->end(), mark) != environ->end();
        if (member) {
            members[stat.pid] = Member { stat.start_tick };
            m_group_trusted = m_group_trusted || (m_group > 0 && stat.pgrp == m_group);
        } else {
            undecided.push_back(&stat);
        }
    }
    // NB: a group id stays reserved while any process of the group lives, so a proven member in the group proves
    // the group ours. Without one, the id may since have been reissued to a stranger's group, which is spared.
    for (auto const* stat : undecided) {
        // The root leads its session as it leads its group (setsid), and a session id is reserved the same way.
        if (m_group_trusted && (stat->pgrp == m_group || stat->session == m_group))
            members[stat->pid] = Member { stat->start_tick };
        else
            rest.push_back(stat);
    }
    // A descendant of a member is a member, however it left the group. A child starts after its parent, so one
    // pass in start order links whole chains.
    std::sort(rest.begin(), rest.end(), [](auto a, auto b) { return a->start_tick < b->start_tick; });
    for (auto const* stat : rest) {
        auto parent = members.find(stat->ppid);
        if (parent != members.end() && stat->start_tick >= parent->second.start_tick)
            members[stat->pid] = Member { stat->start_tick };
    }
    m_known = members;
    return members;
}

ProcResult<void> Job::terminate()
{
    std::optional<std::string> failure;
    std::optional<int> cgroup_kill_error;
    if (m_cgroup)
        if (auto killed = os::kill_cgroup(*m_cgroup); !killed)
            cgroup_kill_error = killed.error();
    auto members = scan();
    if (!members)
        return std::unexpected(members.error());
    // A cgroup that the scan found gone is no failure of the kill: its members are killed one by one below.
    if (cgroup_kill_error && m_cgroup)
        failure = fmt::format("the job's cgroup could not be killed: {}", rt::errno_text(*cgroup_kill_error));
    // The group kill reaches members forked since the scan; it is only sent to a group proven ours.
    if (m_group_trusted && ::kill(-m_group, SIGKILL) != 0 && errno != ESRCH)
        failure = fmt::format("kill of process group {} failed: {}", m_group, rt::errno_text(errno));
    for (auto const& [pid, member] : *members)
        os::kill_if_same(pid, member.start_tick, SIGKILL);
    if (failure && !members->empty())
        return std::unexpected(ProcError::kill(*failure));
    return {};
}

ProcResult<std::size_t> Job::active_processes()
{
    auto members = scan();
    if (!members)
        return std::unexpected(members.error());
    return members->size();
}

ProcResult<std::vector<pid_t>> Job::members()
{
    auto members = scan();
    if (!members)
        return std::unexpected(members.error());
    std::vector<pid_t> pids;
    pids.reserve(members->size());
    // The root first: a socket lookup stops once it found every listener, and the server holds its own ports.
    if (auto root = members->find(m_root); root != members->end() && root->second.start_tick == m_root_start)
        pids.push_back(m_root);
    for (auto const& [pid, member] : *members)
        if (pids.empty() || pid != pids.front())
            pids.push_back(pid);
    return pids;
}

std::vector<pid_t> Job::likely_members()
{
    std::vector<pid_t> pids;
    bool const root_alive = m_root > 0 && os::start_tick_of(m_root) == m_root_start;
    if (root_alive)
        pids.push_back(m_root);
    if (m_cgroup) {
        if (auto listed = os::cgroup_procs(*m_cgroup)) {
            for (auto pid : *listed)
                if (pid != m_root)
                    pids.push_back(pid);
            return pids;
        }
        // The full scan says what became of the cgroup; the members seen before are still members.
    }
    for (auto const& [pid, member] : m_known)
        if (pid != m_root && os::start_tick_of(pid) == member.start_tick)
            pids.push_back(pid);
    return pids;
}

std::string budget_text(std::chrono::milliseconds budget)
{
    auto ms = budget.count();
    if (ms % 1000 == 0)
        return fmt::format("{}s", ms / 1000);
    if (ms > 1000)
        return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

} // namespace ward::proc

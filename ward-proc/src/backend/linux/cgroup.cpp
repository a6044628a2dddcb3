/*
 * Keeps each job's processes in a cgroup v2 folder of their own, so they can be listed, killed and
 * checked for emptiness together. A job folder lies two levels below our own cgroup, inside a
 * scope folder, and job_cgroup_of later recognises it by those two names. The usual course is to
 * create the folder, move a process in, kill the group and remove the folder once it is empty.
 */
#include "backend/linux/cgroup.h"
#include "backend/linux/proc_fs.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc::os {

namespace {

struct Mount {
    std::filesystem::path point;
    std::string root;
};

std::optional<Mount> cgroup2_mount()
{
    auto text = read_small_file("/proc/self/mountinfo");
    if (!text)
        return std::nullopt;
    std::istringstream lines { *text };
    std::string line;
    while (std::getline(lines, line)) {
        // Fields: id parent major:minor root mount-point options [optional...] - fstype source super-options
        auto dash = line.find(" - ");
        // The number of optional fields varies, so the type can only be found after the dash. The
        // trailing space makes the comparison cover the whole type name.
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields { line.substr(0, dash) };
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            return Mount { point, root };
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> dir_of(std::string const& cgroup_path)
{
    auto mount = cgroup2_mount();
    if (!mount)
        return std::nullopt;
    std::string relative = cgroup_path;
    // The mount may show only a subtree. With root /a mounted at /sys/fs/cgroup, the path /a/b
    // becomes /sys/fs/cgroup/b, while a path outside /a has no folder here.
    if (mount->root != "/") {
        if (!relative.starts_with(mount->root))
            return std::nullopt;
        relative = relative.substr(mount->root.size());
    }
    // Leading slashes must go, because joining a path with an absolute one discards the left side.
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return relative.empty() ? mount->point : mount->point / relative;
}

std::expected<void, int> write_text(std::filesystem::path const& file, std::string_view text)
{
    rt::UniqueFd fd { ::open(file.c_str(), O_WRONLY | O_CLOEXEC) };
    if (!fd)
        return std::unexpected(errno);
    // The text goes out in one call because the kernel takes each write to a control file as a
    // request of its own.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::unexpected(errno);
    return {};
}

} // namespace

std::optional<std::filesystem::path> own_cgroup_dir()
{
    auto path = read_cgroup_v2_path(::getpid());
    if (!path)
        return std::nullopt;
    return dir_of(*path);
}

std::optional<std::filesystem::path> job_cgroup_of(pid_t pid)
{
    auto path = read_cgroup_v2_path(pid);
    if (!path)
        return std::nullopt;
    auto p = std::filesystem::path { *path };
    auto const parent = p.parent_path().filename().native();
    // Accepts the bare parent name or that name with a dash and a suffix, as default_cgroup_scope
    // builds it. Both levels must match, since a folder taken for a job may be killed with
    // everything in it.
    bool const ours = parent == job_cgroup_parent || parent.starts_with(fmt::format("{}-", job_cgroup_parent));
    if (!p.filename().native().starts_with("job-") || !ours)
        return std::nullopt;
    auto dir = dir_of(*path);
    // Without write access to cgroup.procs no process could be moved in, so such a folder counts
    // as no job.
    if (!dir || ::access((*dir / "cgroup.procs").c_str(), W_OK) != 0)
        return std::nullopt;
    return dir;
}

namespace {

// Job cgroups whose processes ended while nobody held their job (a server that exited after Hostwarden closed)
// are left empty; they are removed once they are old enough not to be a job that is being set up right now.
// Only the scope's own folder is swept: another program's jobs live in a folder of their own.
void remove_stale_job_cgroups(std::filesystem::path const& parent)
{
    std::error_code ec;
    auto const now = std::filesystem::file_time_type::clock::now();
    for (auto const& entry : std::filesystem::directory_iterator(parent, ec)) {
        if (!entry.is_directory(ec) || !entry.path().filename().native().starts_with("job-"))
            continue;
        auto written = std::filesystem::last_write_time(entry.path(), ec);
        // A folder made 20 seconds ago is kept even if empty, as its process may not have been
        // moved in yet.
        if (ec || now - written < std::chrono::minutes(1))
            continue;
        // Compared with false on purpose: an unreadable state is an empty optional and must not
        // pass for an empty cgroup.
        if (cgroup_populated(entry.path()) == false)
            remove_cgroup(entry.path());
    }
}

} // namespace

// The user id keeps the folders of different users apart.
std::string default_cgroup_scope() { return fmt::format("{}-{}", job_cgroup_parent, ::getuid()); }

std::optional<std::filesystem::path> create_job_cgroup(std::string const& token, std::string const& scope)
{
    auto own = own_cgroup_dir();
    if (!own)
        return std::nullopt;
    // Only a name of our making is a folder of ours; anything else would be a path into somebody else's tree.
    bool const usable = scope.starts_with(fmt::format("{}-", job_cgroup_parent)) && scope.find('/') == std::string::npos;
    auto parent = *own / (usable ? scope : default_cgroup_scope());
    // The scope folder is shared by many jobs, so finding it already there is normal.
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
        return std::nullopt;
    remove_stale_job_cgroups(parent);
    auto dir = parent / ("job-" + token);
    // Here an existing folder is a failure: two jobs in one folder would be counted and killed
    // together.
    if (::mkdir(dir.c_str(), 0755) != 0)
        return std::nullopt;
    return dir;
}

std::expected<void, int> move_into_cgroup(std::filesystem::path const& cgroup, pid_t pid)
{
    return write_text(cgroup / "cgroup.procs", std::to_string(pid));
}

std::expected<std::vector<pid_t>, int> cgroup_procs(std::filesystem::path const& cgroup)
{
    auto text = read_small_file(cgroup / "cgroup.procs");
    if (!text)
        return std::unexpected(text.error());
    std::vector<pid_t> pids;
    std::istringstream lines { *text };
    pid_t pid;
    while (lines >> pid)
        pids.push_back(pid);
    return pids;
}

std::expected<void, int> kill_cgroup(std::filesystem::path const& cgroup)
{
    // The kernel kills the whole subtree in one step, including processes being forked at that
    // moment.
    if (write_text(cgroup / "cgroup.kill", "1"))
        return {};
    // NB: cgroup.kill exists from Linux 5.14; before that, each listed process is killed on its own.
    auto pids = cgroup_procs(cgroup);
    if (!pids)
        return std::unexpected(pids.error());
    for (auto pid : *pids)
        ::kill(pid, SIGKILL);
    return {};
}

std::optional<bool> cgroup_populated(std::filesystem::path const& cgroup)
{
    auto text = read_small_file(cgroup / "cgroup.events");
    if (!text)
        return std::nullopt;
    auto at = text->find("populated ");
    // 10 is the length of the searched text with its space; the bound keeps the next read inside
    // the string when the value is missing.
    if (at == std::string::npos || at + 10 >= text->size())
        return std::nullopt;
    // For "populated 0" found at position 0, the character at 10 is '0' and the answer is false; a
    // '1' there gives true.
    return (*text)[at + 10] != '0';
}

// rmdir refuses a cgroup that still has processes or child groups, so a call made too early leaves
// it in place.
void remove_cgroup(std::filesystem::path const& cgroup)
{
    ::rmdir(cgroup.c_str());
}

void remove_cgroup_when_empty(std::filesystem::path const& cgroup, std::chrono::milliseconds budget)
{
    auto deadline = std::chrono::steady_clock::now() + budget;
    // Blocks the calling thread in steps of 5 ms. An unreadable state also ends the loop, since a
    // vanished cgroup would otherwise be waited on for the whole budget.
    while (cgroup_populated(cgroup) == true && std::chrono::steady_clock::now() < deadline)
        ::usleep(5000);
    remove_cgroup(cgroup);
}

} // namespace ward::proc::os

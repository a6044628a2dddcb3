/*
 * Reads process facts out of /proc and turns them into typed values. File contents come in through
 * read_small_file, while the stat and cgroup parsers work on plain text and touch no file
 * themselves. Readers that report a cause answer an errno: for a pid's stat or status file a
 * missing file becomes ESRCH, and text that does not parse becomes EIO. The others answer nothing
 * on failure.
 */
#include "backend/linux/proc_fs.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc::os {

// Reads until end of file instead of asking for the size first, because files in /proc commonly
// report a size of 0. An error midway drops the text gathered so far, so a caller never gets a
// truncated file as a success.
std::expected<std::string, int> read_small_file(std::filesystem::path const& path)
{
    rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!fd)
        return std::unexpected(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before it got data is no failure; the same read is
            // tried again.
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text)
{
    // NB: the command name may itself hold spaces and parentheses; it ends at the last ')'.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcStat stat;
    if (std::from_chars(text.data(), text.data() + open, stat.pid).ec != std::errc {}) {
        // The pid is followed by a blank; from_chars stops there, which is fine.
    }
    // Taking the first '(' and the last ')' keeps odd names whole: "42 (a b) c) S 1 ..." gives the
    // name "a b) c", and the fields after it start at "S".
    stat.comm = std::string { text.substr(open + 1, close - open - 1) };
    std::vector<std::string_view> fields;
    std::size_t at = close + 1;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n'))
            ++at;
        auto end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n')
            ++end;
        if (end > at)
            fields.push_back(text.substr(at, end - at));
        at = end;
    }
    // fields[0] is stat field 3 (state).
    if (fields.size() < 22)
        return std::nullopt;
    // Takes field numbers as the stat format counts them, from 1, with the pid and the name as
    // fields 1 and 2. The list starts at field 3, so the start tick, field 22, is fields[19]. The
    // highest one read is field 24 at fields[21], which is why at least 22 entries are required
    // above.
    auto number = [&](std::size_t field, auto& out) {
        auto f = fields[field - 3];
        return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc {};
    };
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    if (!number(4, stat.ppid) || !number(9, stat.flags) || !number(5, stat.pgrp) || !number(6, stat.session) || !number(14, stat.utime)
        || !number(15, stat.stime) || !number(22, stat.start_tick) || !number(24, stat.rss_pages))
        return std::nullopt;
    return stat;
}

std::expected<pid_t, int> read_tgid(pid_t pid)
{
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!text)
        return std::unexpected(text.error() == ENOENT ? ESRCH : text.error());
    // The leading newline ties the key to the start of a line. This cannot miss the entry, since
    // the file opens with the Name line and not with Tgid.
    constexpr std::string_view key = "\nTgid:";
    auto at = text->find(key);
    if (at == std::string::npos)
        return std::unexpected(EIO);
    pid_t tgid = 0;
    auto first = text->data() + at + key.size();
    auto last = text->data() + text->size();
    while (first < last && (*first == ' ' || *first == '\t'))
        ++first;
    auto [end, ec] = std::from_chars(first, last, tgid);
    if (ec != std::errc {} || end == first)
        return std::unexpected(EIO);
    return tgid;
}

std::expected<ProcStat, int> read_proc_stat(pid_t pid)
{
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::unexpected(text.error() == ENOENT ? ESRCH : text.error());
    auto stat = parse_proc_stat(*text);
    if (!stat)
        return std::unexpected(EIO);
    return *stat;
}

std::expected<std::vector<pid_t>, int> list_pids()
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return std::unexpected(errno);
    std::vector<pid_t> pids;
    while (auto* entry = ::readdir(dir)) {
        pid_t pid = 0;
        auto name = std::string_view { entry->d_name };
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The number must use up the whole name, so "self" and "12x" are skipped, as is a number
        // too large for pid_t.
        if (ec == std::errc {} && end == name.data() + name.size() && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

namespace {

constexpr std::string_view deleted_mark = " (deleted)";

// Answers the link's raw text, mark included, so that read_exe and read_deleted_exe can split the
// cases between them. Kernel threads have no image, and another user's link may be unreadable;
// both give nothing.
std::optional<std::string> read_exe_link(pid_t pid)
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || target.empty())
        return std::nullopt;
    return target.native();
}

} // namespace

std::optional<std::filesystem::path> read_exe(pid_t pid)
{
    auto text = read_exe_link(pid);
    // NB: the kernel marks an unlinked image by appending " (deleted)"; such a path names nothing we can prove.
    if (!text || text->ends_with(deleted_mark))
        return std::nullopt;
    return std::filesystem::path { *text };
}

std::optional<std::filesystem::path> read_deleted_exe(pid_t pid)
{
    auto text = read_exe_link(pid);
    if (!text || !text->ends_with(deleted_mark) || !text->starts_with('/'))
        return std::nullopt;
    // Cuts the 10 characters of the mark: "/opt/a/server (deleted)" becomes "/opt/a/server".
    // Another file may exist at that path by now.
    return std::filesystem::path { text->substr(0, text->size() - deleted_mark.size()) };
}

std::optional<std::vector<std::string>> read_environ(pid_t pid)
{
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/environ");
    if (!text)
        return std::nullopt;
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < text->size()) {
        auto end = text->find('\0', at);
        // A last entry without its NUL is still kept; the step past the end then stops the loop.
        // For "A=1\0B=2\0" the entries start at 0 and 4, and the loop ends at 8.
        if (end == std::string::npos)
            end = text->size();
        if (end > at)
            entries.emplace_back(text->substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

std::optional<std::string> read_boot_id()
{
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text)
        return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    if (text->empty())
        return std::nullopt;
    return *text;
}

// An unreadable process gives nothing, which compares unequal to every tick, so kill_held_if_same
// sends no signal to it.
std::optional<std::uint64_t> start_tick_of(pid_t pid)
{
    auto stat = read_proc_stat(pid);
    if (!stat)
        return std::nullopt;
    return stat->start_tick;
}

// The answer is a view into cgroup_text and must not outlive it. Only the first two colons split a
// line, so a path may hold colons itself. In "0::/a.slice" the colons are at 1 and 2, the
// controllers between them are empty, and the path is "/a.slice".
std::optional<std::string_view> cgroup_path_in(std::string_view cgroup_text, std::string_view controllers)
{
    while (!cgroup_text.empty()) {
        auto const end = cgroup_text.find('\n');
        auto const line = cgroup_text.substr(0, end);
        cgroup_text = end == std::string_view::npos ? std::string_view {} : cgroup_text.substr(end + 1);
        auto const first = line.find(':');
        auto const second = first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
        if (second != std::string_view::npos && line.substr(first + 1, second - first - 1) == controllers)
            return line.substr(second + 1);
    }
    return std::nullopt;
}

std::optional<std::string> read_cgroup_v2_path(pid_t pid)
{
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
    if (!text)
        return std::nullopt;
    auto path = cgroup_path_in(*text, "");
    // Copied into a string, because the view points into the local text that ends with this call.
    return path ? std::optional<std::string> { std::string { *path } } : std::nullopt;
}

} // namespace ward::proc::os

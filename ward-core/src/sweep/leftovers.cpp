#include <ward/core/sweep/leftovers.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>

namespace ward::core::sweep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporary_marker = ".tmp.";
constexpr std::string_view pending_marker = ".bak.pending.";
constexpr std::string_view keeper_marker = ".keeper-";
constexpr std::string_view staging_prefix = ".ward-restore-";
constexpr std::string_view migration_marker = ".migrating.";

std::optional<pid_t> parse_pid(std::string_view digits)
{
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc {} || end != digits.data() + digits.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

bool all_digits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

// "<target><marker><pid>.<n>": the target's name and the pid.
struct Transient {
    std::string target_name;
    pid_t pid;
};

std::optional<Transient> split_transient(std::string_view name, std::string_view marker)
{
    auto const at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    auto const rest = name.substr(at + marker.size());
    auto const dot = rest.find('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1)))
        return std::nullopt;
    auto pid = parse_pid(rest.substr(0, dot));
    if (!pid)
        return std::nullopt;
    return Transient { std::string { name.substr(0, at) }, *pid };
}

std::optional<std::string> exe_of(std::string const& link)
{
    std::string target(4096, '\0');
    auto const length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0)
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

bool program_alive(pid_t pid)
{
    if (pid == ::getpid())
        return true;
    static auto const self = exe_of("/proc/self/exe");
    auto const other = exe_of(fmt::format("/proc/{}/exe", pid));
    // A process that is gone (or a zombie) has no executable; one of another account cannot be read and is not ours.
    return self && other && *self == *other;
}

bool keeper_alive(pid_t pid)
{
    struct stat info {};
    return ::stat(fmt::format("/proc/{}", pid).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

bool is_regular_unfollowed(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists_unfollowed(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool remove_file(fs::path const& path, std::string_view removed_text)
{
    if (::unlink(path.c_str()) != 0) {
        rt::log::warn(log_target, "could not remove a file left by an interrupted run", { { "path", path.string() }, { "error", rt::errno_text(errno) } });
        return false;
    }
    rt::log::info(log_target, removed_text, { { "path", path.string() } });
    return true;
}

template<typename Visit>
void for_each_name(fs::path const& folder, Visit const& visit)
{
    std::error_code error;
    fs::directory_iterator entries { folder, error };
    if (error)
        return; // No folder, nothing left in it.
    std::vector<std::string> names;
    for (; entries != fs::directory_iterator {}; entries.increment(error)) {
        if (error)
            break; // The listing broke off: what was seen so far is swept.
        names.push_back(entries->path().filename().string());
    }
    for (auto const& name : names)
        visit(name);
}

// The copy a settings save makes of the file it replaces, before the rename. A copy that the live file or its
// `.bak` starts with is a duplicate (or was cut short while being written); any other is the only copy of the
// file the save replaced, and becomes the newest `.bak` generation, as the save's rotation would have made it.
bool settle_pending(fs::path const& folder, std::string const& target_name, fs::path const& pending)
{
    auto const copy = rt::read_file(pending);
    if (!copy)
        return false;
    auto const target = folder / target_name;
    auto starts_with_copy = [&](fs::path const& path) {
        auto const text = rt::read_file(path);
        return text && text->starts_with(*copy);
    };
    auto const bak = folder / (target_name + ".bak");
    if (starts_with_copy(target) || starts_with_copy(bak))
        return remove_file(pending, "removed a copy of the settings file left by an interrupted settings save; the settings file holds the same");
    if (!exists_unfollowed(target)) {
        if (::rename(pending.c_str(), target.c_str()) != 0)
            return false;
        rt::log::warn(log_target, "put back the settings file from the copy an interrupted settings save left, because the file itself was missing",
                      { { "path", target.string() }, { "copy", pending.string() } });
        return true;
    }
    auto const bak1 = folder / (target_name + ".bak.1");
    auto const bak2 = folder / (target_name + ".bak.2");
    if ((exists_unfollowed(bak1) && ::rename(bak1.c_str(), bak2.c_str()) != 0) || (exists_unfollowed(bak) && ::rename(bak.c_str(), bak1.c_str()) != 0)
        || ::rename(pending.c_str(), bak.c_str()) != 0) {
        rt::log::warn(log_target, "could not rotate in the copy of a settings file an interrupted settings save left", { { "path", pending.string() }, { "error", rt::errno_text(errno) } });
        return false;
    }
    rt::log::info(log_target, "kept the copy of the earlier settings file an interrupted settings save left as its newest .bak generation",
                  { { "path", bak.string() } });
    return true;
}

std::size_t sweep_folder(fs::path const& folder, std::optional<std::string_view> only_target, Liveness const& liveness)
{
    std::size_t swept = 0;
    for_each_name(folder, [&](std::string const& name) {
        auto const path = folder / name;
        if (auto pending = split_transient(name, pending_marker)) {
            if ((only_target && pending->target_name != *only_target) || liveness.program_alive(pending->pid) || !is_regular_unfollowed(path))
                return;
            swept += settle_pending(folder, pending->target_name, path);
            return;
        }
        if (auto temporary = split_transient(name, temporary_marker)) {
            if ((only_target && temporary->target_name != *only_target) || liveness.program_alive(temporary->pid) || !is_regular_unfollowed(path))
                return;
            swept += remove_file(path, "removed a temporary file left by an interrupted write; the file it was to replace is unchanged");
        }
    });
    return swept;
}

// What one kind of staging folder's sweep says.
struct StagingTexts {
    std::string_view could_not_remove;
    std::string_view removed;
};

// The staging folders directly in `folder` whose name `writer_of` reads a pid from, and whose writer is gone.
template<typename WriterOf>
std::size_t sweep_staging_folders(fs::path const& folder, WriterOf const& writer_of, Liveness const& liveness, StagingTexts const& texts)
{
    std::size_t swept = 0;
    for_each_name(folder, [&](std::string const& name) {
        auto const pid = writer_of(name);
        if (!pid || liveness.program_alive(*pid))
            return;
        auto const path = folder / name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return;
        std::error_code error;
        fs::remove_all(path, error);
        if (error) {
            rt::log::warn(log_target, texts.could_not_remove, { { "path", path.string() }, { "error", error.message() } });
            return;
        }
        rt::log::info(log_target, texts.removed, { { "path", path.string() } });
        ++swept;
    });
    return swept;
}

} // namespace

Liveness real_liveness() { return Liveness { .program_alive = program_alive, .keeper_alive = keeper_alive }; }

std::optional<pid_t> temporary_writer(std::string_view name, std::string_view target_name)
{
    for (auto marker : { temporary_marker, pending_marker })
        if (auto found = split_transient(name, marker); found && found->target_name == target_name)
            return found->pid;
    return std::nullopt;
}

std::optional<pid_t> restore_staging_writer(std::string_view name)
{
    if (!name.starts_with(staging_prefix))
        return std::nullopt;
    // `<stamp>-<pid>-<ns>-<n>`: the stamp may hold dashes of its own, so the pid is read from the end.
    auto const last = name.rfind('-');
    if (last == std::string_view::npos || !all_digits(name.substr(last + 1)))
        return std::nullopt;
    auto const middle = name.rfind('-', last - 1);
    if (middle == std::string_view::npos || !all_digits(name.substr(middle + 1, last - middle - 1)))
        return std::nullopt;
    auto const first = name.rfind('-', middle - 1);
    if (first == std::string_view::npos || first < staging_prefix.size())
        return std::nullopt;
    return parse_pid(name.substr(first + 1, middle - first - 1));
}

std::optional<pid_t> migration_staging_writer(std::string_view name)
{
    // `<guid>.migrating.<pid>-<ns>-<n>`
    auto const at = name.find(migration_marker);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    auto const rest = name.substr(at + migration_marker.size());
    auto const first = rest.find('-');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto const second = rest.find('-', first + 1);
    if (second == std::string_view::npos || !all_digits(rest.substr(first + 1, second - first - 1)) || !all_digits(rest.substr(second + 1)))
        return std::nullopt;
    return parse_pid(rest.substr(0, first));
}

std::size_t sweep_leftovers_of(fs::path const& target, Liveness const& liveness)
{
    return sweep_folder(target.parent_path(), target.filename().string(), liveness);
}

std::size_t sweep_temporaries_in(fs::path const& folder, Liveness const& liveness) { return sweep_folder(folder, std::nullopt, liveness); }

std::size_t sweep_install(fs::path const& install_dir, Liveness const& liveness)
{
    std::size_t swept = 0;
    if (!install_dir.is_absolute())
        return swept; // No install to look into (a relative path would be read against the working folder).
    swept += sweep_staging_folders(save::saved_dir(install_dir), restore_staging_writer, liveness,
                                   { "could not remove a restore staging folder left by an interrupted restore",
                                     "removed a restore staging folder left by an interrupted restore; the world in place was not touched" });
    swept += sweep_staging_folders(save::backup_save_games_root(install_dir), migration_staging_writer, liveness,
                                   { "could not remove a migration staging folder left by an interrupted migration",
                                     "removed a migration staging folder left by an interrupted migration; the worlds in place were not touched" });
    swept += sweep_temporaries_in(settings_ini_path(install_dir).parent_path(), liveness);
    return swept;
}

std::size_t sweep_snapshot_temporaries(fs::path const& install_dir)
{
    std::size_t swept = 0;
    if (!install_dir.is_absolute())
        return swept;
    auto const folder = install_dir / "config-backups";
    for_each_name(folder, [&](std::string const& name) {
        auto const path = folder / name;
        if (name.size() > 9 && name.starts_with('.') && name.ends_with(".ini.tmp") && is_regular_unfollowed(path))
            swept += remove_file(path, "removed a settings snapshot left half-written by an interrupted update; the finished snapshots are untouched");
    });
    return swept;
}

std::size_t sweep_partial_archives(fs::path const& backup_root, std::string_view slug, InstanceId const& id)
{
    auto const folder = backup_root / std::string { slug };
    auto const suffix = fmt::format(".{}.part", id.text());
    std::size_t swept = 0;
    for_each_name(folder, [&](std::string const& name) {
        auto const path = folder / name;
        if (name.size() > suffix.size() && name.ends_with(suffix) && is_regular_unfollowed(path))
            swept += remove_file(path, "removed a partial backup archive left by an interrupted backup; the finished archives are untouched");
    });
    return swept;
}

std::size_t sweep_data_folder(fs::path const& data_root, Liveness const& liveness)
{
    auto const folder = instances_dir(data_root);
    std::size_t swept = sweep_temporaries_in(folder, liveness);
    // The atomic writer's temporaries beside app.json, upnp.json and the other files of the data folder and its own
    // folders; SteamCMD's folder is SteamCMD's.
    swept += sweep_temporaries_in(data_root, liveness);
    for_each_name(data_root, [&](std::string const& name) {
        auto const path = data_root / name;
        struct stat info {};
        if (name != "instances" && name != "steamcmd" && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            swept += sweep_temporaries_in(path, liveness);
    });
    for_each_name(folder, [&](std::string const& name) {
        auto const at = name.rfind(keeper_marker);
        if (at == std::string::npos)
            return;
        auto const pid = parse_pid(std::string_view { name }.substr(at + keeper_marker.size()));
        auto const path = folder / name;
        if (!pid || liveness.keeper_alive(*pid) || !is_regular_unfollowed(path))
            return;
        swept += remove_file(path, "removed an exit status file left by an interrupted process keeper");
    });
    return swept;
}

} // namespace ward::core::sweep

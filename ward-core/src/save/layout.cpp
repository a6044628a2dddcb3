/*
 * Works out where a server install keeps its worlds and config, and finds, checks and measures the
 * world directories. scan_world_dirs is the base: backup_world_name accepts at most one world from
 * it, and live_world_dir turns that name back into a path. Links and mount points are passed over
 * by the scan and refused by world_tree_size, which keeps both to the install's own tree. Beside
 * these stand a check for GUID names, times in 100 ns ticks, and a lookup of the mounted volume
 * that holds a path.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <ward/core/paths/pinned_tree.h>
#include <ward/core/save/layout.h>
#include <ward/core/save/quote.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/utc_time.h>
#include "save/folder_entries.h"
#include "save/world_scan.h"

namespace ward::core::save {

namespace fs = std::filesystem;

std::string_view server_config_folder_name(ServerPlatform platform)
{
    switch (platform) {
    case ServerPlatform::Linux:
        return "LinuxServer";
    case ServerPlatform::Windows:
        return "WindowsServer";
    }
    // Reached only for a value outside the enum, which is treated as Linux.
    return "LinuxServer";
}

fs::path saved_dir(fs::path const& install_dir) { return install_dir / "Pal" / "Saved"; }

fs::path backup_save_games_root(fs::path const& install_dir) { return saved_dir(install_dir) / "SaveGames" / "0"; }

fs::path server_config_dir(fs::path const& install_dir, ServerPlatform platform)
{
    return saved_dir(install_dir) / "Config" / std::string(server_config_folder_name(platform));
}

bool is_live_world_dir_name(std::string_view name)
{
    if (!name.empty() && name.front() == '.')
        return false;
    // A marker counts anywhere in the name, not only at its start or end.
    for (auto marker : world_name_markers)
        if (name.find(marker) != std::string_view::npos)
            return false;
    return true;
}

// Looks at the path itself, not at a link's target. An error means the path could not be examined,
// which callers must keep apart from false.
std::expected<bool, std::error_code> is_link_or_mount_point(fs::path const& path)
{
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &info) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    if (S_ISLNK(info.stx_mode))
        return true;
    if (!S_ISDIR(info.stx_mode))
        return false;
    // The mask tells whether the attribute was reported at all; without that test a cleared bit
    // could be taken for "not a mount root".
    if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Kernels before 5.8 do not report mount roots: a different device than the parent's is one.
    struct stat self {};
    struct stat parent {};
    if (::lstat(path.c_str(), &self) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // The parent is found by text alone: /a/b/.. is normalised to /a/, so a link at the last
    // component is not followed.
    auto parent_path = (path / "..").lexically_normal();
    if (::stat(parent_path.c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

std::vector<fs::path> scan_world_dirs(fs::path const& directory, EntryStream& entries)
{
    std::vector<fs::path> found;
    for (auto const& name : readable_entry_names(entries)) {
        auto path = directory / name;
        struct stat info {};
        // A symlink to a directory fails this test too, since lstat sees the link. An entry that
        // vanished after the listing is passed over.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // An entry that cannot be examined is left out just like a known link or mount point.
        auto special = is_link_or_mount_point(path);
        if (!special || *special)
            continue;
        // Only the test uses the lossy text; the path keeps its raw bytes, so it still names the
        // real directory.
        if (is_live_world_dir_name(lossy_utf8(name)))
            found.push_back(std::move(path));
    }
    // readdir promises no order; sorting keeps the result, and the names listed by
    // backup_world_name, the same from run to run.
    std::stable_sort(found.begin(), found.end());
    return found;
}

// Fails only when the folder cannot be opened. Read errors after that are absorbed by
// readable_entry_names.
std::expected<std::vector<fs::path>, std::error_code> scan_world_dirs(fs::path const& directory)
{
    auto entries = open_entry_stream(directory);
    if (!entries)
        return std::unexpected(entries.error());
    return scan_world_dirs(directory, **entries);
}

// No value means there is no world, either because the root is missing or because it holds none.
// Two or more are an error that names them all, so a restore never picks one by itself.
CoreErrorOr<std::optional<std::string>> backup_world_name(fs::path const& install_dir)
{
    auto root = backup_save_games_root(install_dir);
    auto scanned = scan_world_dirs(root);
    if (!scanned) {
        if (scanned.error() == std::errc::no_such_file_or_directory)
            return std::optional<std::string> {};
        return fail(CoreError::io(scanned.error()));
    }
    if (scanned->empty())
        return std::optional<std::string> {};
    if (scanned->size() > 1) {
        std::string names;
        for (auto const& path : *scanned)
            names += (names.empty() ? "" : ", ") + lossy_utf8(path.filename().string());
        return fail(CoreError::invalid_spec(fmt::format("refusing to restore: {} holds {} world directories ({}); exactly one is expected",
                                                          root.string(), scanned->size(), names)));
    }
    auto name = final_component_string(scanned->front());
    if (!name)
        return fail(std::move(name).error());
    return std::optional<std::string> { std::move(*name) };
}

CoreErrorOr<std::optional<fs::path>> live_world_dir(fs::path const& install_dir)
{
    auto name = backup_world_name(install_dir);
    if (!name)
        return fail(std::move(name).error());
    // Passed on as no value, so a caller can tell an install without a world from a failed scan.
    if (!*name)
        return std::optional<fs::path> {};
    return std::optional<fs::path> { backup_save_games_root(install_dir) / **name };
}

CoreErrorOr<void> validate_world_guid(std::string_view name, fs::path const& context)
{
    constexpr std::size_t guid_length = 32;
    std::string reason;
    std::size_t characters = 0;
    // Counts characters, not bytes, so the message gives the length a reader sees. A malformed
    // byte counts as one character, and the minimum step of 1 keeps the loop moving.
    for (std::size_t i = 0; i < name.size(); i += std::max<std::size_t>(1, utf8_character_at(name, i).size()))
        ++characters;
    if (name.empty()) {
        reason = "it is empty";
    } else if (characters != guid_length) {
        reason = fmt::format("it is {} characters long, not {}", characters, guid_length);
    } else {
        // Thirty-two characters may still be more than 32 bytes, but the first byte of a
        // multi-byte character fails here. What passes is therefore 32 ASCII hex digits in either
        // case, with no separator or dot that could lead the join elsewhere.
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            // isxdigit needs a value in the unsigned char range, and the second test refuses
            // non-ASCII bytes whatever the locale says.
            if (!std::isxdigit(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
                reason = fmt::format("{} is not a hex digit", quote_char(utf8_character_at(name, i)));
                break;
            }
        }
    }
    if (reason.empty())
        return {};
    return fail(CoreError::invalid_spec(fmt::format(
        "{}: the manifest's world_guid {} is not a world directory name ({}); Pal/Saved/SaveGames/0/ holds one {}-character hex GUID (palworld-facts.md), and a restore joins this value onto that path — refusing to restore",
        context.string(), quote_text(name), reason, guid_length)));
}

// The path /a/b/./ is cut to /a/b/. and then to /a/b, which gives b. The root, an empty path and
// one ending in .. have no usable last name and are refused.
CoreErrorOr<std::string> final_component_string(fs::path const& path)
{
    std::string text = path.string();
    // Trailing separators and "." components name the component before them.
    while (true) {
        if (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        } else if (text.size() >= 2 && text.ends_with("/.")) {
            text.resize(text.size() - 2);
        } else {
            break;
        }
    }
    auto slash = text.rfind('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return fail(CoreError::invalid_spec(fmt::format("{} has no final component", path.string())));
    return lossy_utf8(last);
}

FileTime now_file_time()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give the ticks. A clock set before 1970 yields the epoch itself,
    // through the max below.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    return unix_epoch_as_file_time + static_cast<FileTime>(std::max<std::int64_t>(0, ticks));
}

std::string format_utc_stamp(FileTime time)
{
    // Ten million ticks make a second and the rest is dropped, so 15,000,000 ticks past the epoch
    // give 1. An earlier time is shown as the epoch, which also keeps the subtraction from
    // wrapping.
    std::uint64_t seconds = time < unix_epoch_as_file_time ? 0 : (time - unix_epoch_as_file_time) / 10000000ULL;
    return rt::format_compact_utc(std::chrono::system_clock::time_point { std::chrono::seconds { seconds } });
}

namespace {

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs three more characters after the backslash. For \040 the sum is 0 + 4 * 8 + 0 = 32,
        // a blank; a backslash without three octal digits is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = field.substr(i + 1, 3);
            if (octal.size() == 3 && std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Compares whole components, so /data is a prefix of /data/x and of itself but not of /database.
bool is_component_prefix(fs::path const& prefix, fs::path const& path)
{
    auto p = path.begin();
    for (auto const& component : prefix) {
        if (component.empty())
            continue; // A trailing separator.
        if (p == path.end() || *p != component)
            return false;
        ++p;
    }
    return true;
}

} // namespace

std::vector<MountedVolume> mounted_volumes()
{
    std::vector<MountedVolume> volumes;
    // Read whole through a close-on-exec descriptor: a stream's would reach a program started meanwhile.
    auto table = ward::rt::read_file("/proc/self/mountinfo");
    std::istringstream in(table ? std::move(*table) : std::string {});
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The mount point is the fifth field; the rest of the line is not needed. An unreadable
        // table gives no lines and so an empty list.
        if (!(fields >> id >> parent >> device >> root >> mount_point))
            continue;
        fs::path point = unescape_mount_field(mount_point);
        struct statvfs info {};
        // One mount that cannot be queried is left out rather than failing the whole list.
        if (::statvfs(point.c_str(), &info) != 0)
            continue;
        // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1,000,000
        // blocks of 4096 bytes are 4,096,000,000 bytes.
        volumes.push_back({ point, static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize });
    }
    return volumes;
}

std::optional<std::pair<fs::path, std::uint64_t>> volume_for_path(std::vector<MountedVolume> const& volumes, fs::path const& path)
{
    std::error_code ec;
    // Links are resolved first, since one may lead to another volume. A path that does not exist
    // yet cannot be resolved and is matched as given.
    fs::path resolved = fs::canonical(path, ec);
    if (ec)
        resolved = path;
    std::string text = lossy_utf8(resolved.string());
    // Drops the four characters of the Windows long-path prefix, but not from the UNC form, where
    // the remainder would not be a full path.
    if (text.starts_with("\\\\?\\") && !text.starts_with("\\\\?\\UNC\\"))
        text.erase(0, 4);
    fs::path subject = text;

    MountedVolume const* best = nullptr;
    for (auto const& volume : volumes) {
        if (!is_component_prefix(volume.mount_point, subject))
            continue;
        // The longest mount point wins, so for /data/w the volume at /data beats the one at /. Two
        // mounts on the same point tie, and >= takes the one listed later.
        if (!best || volume.mount_point.native().size() >= best->mount_point.native().size())
            best = &volume;
    }
    if (!best)
        return std::nullopt;
    return std::pair { best->mount_point, best->available_bytes };
}

// Stricter than the scan: a link, a mount point or a path that cannot be examined is an error
// here, not an entry to pass over.
CoreErrorOr<void> refuse_reparse_point(fs::path const& path)
{
    auto special = is_link_or_mount_point(path);
    if (!special)
        return fail(CoreError::io(special.error()));
    if (*special)
        return fail(CoreError::invalid_spec(fmt::format("{} is a junction, mount point, or symlink; refusing to migrate outside the selected world", path.string())));
    return {};
}

CoreErrorOr<TreeSize> world_tree_size(fs::path const& root)
{
    constexpr paths::TreeFaultWords words {
        .link_or_mount = "{} is a junction, mount point, or symlink; refusing to migrate outside the selected world",
        .not_regular = "{} is not a regular file",
        .changed = "{} changed while its size was being measured",
    };
    if (auto refused = refuse_reparse_point(root); !refused)
        return fail(std::move(refused).error());
    auto tree = paths::PinnedTree::open(root);
    if (!tree)
        return fail(paths::tree_fault_error(root, tree.error(), words));
    TreeSize size;
    auto const count = [&size](paths::TreeEntry const& entry, int) {
        // Only these two kinds add to the totals; whatever else the walk meets is taken without
        // being counted.
        if (entry.kind == paths::TreeEntryKind::File || entry.kind == paths::TreeEntryKind::Other) {
            size.files += 1;
            size.bytes += entry.size();
            return paths::Visit::Skip;
        }
        return paths::Visit::Take;
    };
    if (auto walked = tree->walk(count); !walked)
        return fail(paths::tree_fault_error(root, walked.error(), words));
    return size;
}

// Moves the text out of the caller's string, which must not be relied on afterwards. As with any
// path join, an absolute text replaces the base.
fs::path path_join_owned(fs::path const& base, std::string&& text)
{
    std::string owned = std::move(text);
    return base / owned;
}

CoreError io_error_from_string(std::string message) { return CoreError::io(std::move(message), 0); }

} // namespace ward::core::save

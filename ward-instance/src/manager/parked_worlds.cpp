#include <ward/instance/manager/parked_worlds.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tuple>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/core/save/quote.h>

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view backup_target = "ward_core::backup::engine";
constexpr std::string_view parked_registry_target = "ward_core::manager::registry";

struct Marker {
    std::string_view text;
    std::string_view kind;
};
constexpr Marker restore_marker { ".pre-restore-", "restore" };
constexpr Marker migration_marker { ".pre-migration-", "migration" };

/// (suffix less its collision counter, the counter): "x-3" is (x, 3); a suffix without one counts as 1.
std::pair<std::string_view, std::uint32_t> order_key(std::string_view suffix)
{
    auto const dash = suffix.rfind('-');
    if (dash != std::string_view::npos) {
        auto digits = suffix.substr(dash + 1);
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::uint32_t counter = 0;
        auto const* end = digits.data() + digits.size();
        auto [at, error] = std::from_chars(digits.data(), end, counter);
        if (!digits.empty() && error == std::errc {} && at == end && counter >= 2)
            return { suffix.substr(0, dash), counter };
    }
    return { suffix, 1 };
}

bool parked_before(ParkedWorld const& a, ParkedWorld const& b)
{
    auto const ka = order_key(a.suffix);
    auto const kb = order_key(b.suffix);
    return std::tie(ka.first, ka.second, a.path) < std::tie(kb.first, kb.second, b.path);
}

/// The folders of `root` that look parked and carry a valid GUID; the others are reported and left alone.
core::CoreErrorOr<std::vector<ParkedWorld>> parked_candidates(fs::path const& root)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing { ::opendir(root.c_str()), ::closedir };
    if (!listing)
        return core::fail(core::CoreError::io(fmt::format("could not list {}: {}", root.string(), std::strerror(errno)), errno));
    std::vector<ParkedWorld> found;
    while (auto const* entry = ::readdir(listing.get())) {
        std::string_view const raw { entry->d_name };
        if (raw == "." || raw == "..")
            continue;
        auto path = root / std::string { raw };
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue; // Unreadable entries, files and links are not parked worlds.
        auto parked = parse_parked_world_name(core::lossy_utf8(raw));
        if (!parked)
            continue;
        if (!core::save::validate_world_guid(parked->world_guid, path)) {
            rt::log::warn(backup_target, "this looks like a parked world but is not named after a world GUID; leaving it exactly where it is",
                { { "path", path.string() } });
            continue;
        }
        parked->path = std::move(path);
        found.push_back(std::move(*parked));
    }
    return found;
}

} // namespace

std::optional<ParkedWorld> parse_parked_world_name(std::string_view name)
{
    if (auto at = name.find(restore_marker.text); at != std::string_view::npos)
        return ParkedWorld { std::string { name.substr(0, at) }, std::string { name.substr(at + restore_marker.text.size()) }, restore_marker.kind, {} };
    if (auto at = name.find(migration_marker.text); at != std::string_view::npos) {
        auto guid = name.substr(0, at);
        if (!guid.empty() && guid.front() == '.')
            guid.remove_prefix(1);
        return ParkedWorld { std::string { guid }, std::string { name.substr(at + migration_marker.text.size()) }, migration_marker.kind, {} };
    }
    return std::nullopt;
}

ParkedWorld const& newest_parked_world(std::vector<ParkedWorld> const& candidates)
{
    assert(!candidates.empty());
    return *std::max_element(candidates.begin(), candidates.end(), parked_before);
}

core::CoreErrorOr<std::optional<ParkedWorldRecovery>> recover_parked_world_in(fs::path const& install_dir)
{
    auto const root = install_dir / "Pal" / "Saved" / "SaveGames" / "0";
    auto live = core::save::scan_world_dirs(root);
    if (!live) {
        if (live.error() == std::errc::no_such_file_or_directory)
            return std::optional<ParkedWorldRecovery> {};
        return core::fail(core::CoreError::io(live.error()));
    }
    if (!live->empty()) {
        rt::log::debug(backup_target, "a world is already in place; nothing to recover", { { "root", root.string() }, { "worlds", live->size() } });
        return std::optional<ParkedWorldRecovery> {};
    }

    auto candidates = parked_candidates(root);
    if (!candidates)
        return core::fail(std::move(candidates).error());
    if (candidates->empty())
        return std::optional<ParkedWorldRecovery> {};
    auto const& chosen = newest_parked_world(*candidates);
    auto const target = root / chosen.world_guid;

    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        rt::log::warn(backup_target, "something that is not a world directory already occupies the world's name; leaving the parked world where it is",
            { { "target", target.string() }, { "parked", chosen.path.string() } });
        return std::optional<ParkedWorldRecovery> {};
    }
    // NB: rename(2) silently replaces an empty folder that appeared under the target's name since the check above.
    if (auto error = rt::rename_no_replace(chosen.path, target))
        return core::fail(core::CoreError::io(
            fmt::format("could not move {} back to {}: {}", chosen.path.string(), target.string(), error.message()), error.value()));
    return ParkedWorldRecovery { chosen.kind, chosen.world_guid, chosen.path, target, candidates->size() - 1 };
}

asio::awaitable<void> recover_parked_world(std::shared_ptr<InstanceManager> manager, core::InstanceId id, fs::path install_dir)
{
    auto handle = manager->actor_handle(id);
    if (!handle || !handle->install_permits)
        co_return;
    auto permit = handle->install_permits->try_acquire();
    core::CoreErrorOr<std::optional<ParkedWorldRecovery>> outcome = std::optional<ParkedWorldRecovery> {};
    if (!permit) {
        outcome = core::fail(core::CoreError::invalid_spec(fmt::format(
            "not recovering a parked world under {}: something else owns this install directory right now — a restore that is mid-way through swapping "
            "the world looks exactly like a world that is missing, and moving a parked directory out from under it is how one gets lost. Nothing was "
            "touched.",
            install_dir.string())));
    } else {
        // The permit goes with the work and ends there, so it is held for the whole check and rename.
        auto work = [permit = std::move(permit), install_dir]() mutable {
            auto const held = std::move(permit);
            return recover_parked_world_in(install_dir);
        };
        outcome = co_await rt::on_blocking_pool(std::move(work));
    }
    if (!outcome) {
        rt::log::error(parked_registry_target, "could not check for an interrupted restore", { { "instance", id }, { "error", outcome.error() } });
        co_return;
    }
    if (!*outcome)
        co_return;
    auto const& done = **outcome;
    rt::log::warn(backup_target,
        fmt::format("this instance had no world and a world parked by an interrupted {}; the parked world has been put back. Nothing else was touched.",
            done.kind),
        { { "world", done.world.string() }, { "parked", done.parked.string() }, { "parked_by", done.kind }, { "others", done.others } });
    auto const tail = done.others > 0 ? fmt::format("{} older undo copy/copies were left where they are.", done.others) : std::string { "Nothing else was moved." };
    auto text = fmt::format("An interrupted {} had left this instance with no world. The world it was holding ({}) has been put back automatically from {}. {}",
        done.kind, done.world_guid, done.parked.string(), tail);
    rt::log::warn(backup_target, text, { { "instance", id }, { "world", done.world.string() } });
    manager->publish_log_event(id, std::move(text));
}

} // namespace ward::instance

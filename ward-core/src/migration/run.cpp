#include <ward/core/migration/run.h>

#include "migration/tree_copy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/backup/creation.h>
#include <ward/core/save/free_name.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include <ward/rt/text.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view run_target = "ward_core::migration::run";
constexpr std::size_t guid_length = 32;

std::atomic<std::uint64_t> staging_counter { 0 };

bool exists_no_follow(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool exists_following(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string display(fs::path const& path) { return shown_path(path); }

void append_guidance(std::optional<std::string>& guidance, std::string paragraph)
{
    if (guidance)
        *guidance += "\n\n" + paragraph;
    else
        guidance = std::move(paragraph);
}

std::string host_guid_paragraph(fs::path const& world)
{
    return fmt::format(
        "Palworld's host-GUID bug is still unfixed at 1.0: the co-op host's save was migrated as Players/{}, and Hostwarden does not "
        "rewrite save data to fix it. Before anyone logs in — logging in first can silently delete the host's Pals — run ONE of the tools "
        "known to work against 1.0's Oodle (PlM) saves: a web-based save converter that reassigns the host's player save, or a scripted "
        "host-fix toolkit run against the world folder. Order: (1) keep this instance Stopped, (2) run the chosen tool against {}, (3) "
        "confirm the host's own Steam64 ID now owns their Pals and items, (4) only then start the server and let players connect.",
        host_guid_save_name, display(world));
}

std::error_code default_rename(fs::path const& from, fs::path const& to) { return rt::rename_no_replace(from, to); }

save::FileTime stamp_time(MigrationSeams const& seams) { return seams.now ? *seams.now : save::now_file_time(); }

void step(MigrationSeams const& seams, MigrationStep reached)
{
    if (seams.on_step)
        seams.on_step(reached);
}

void flush_dir(fs::path const& folder)
{
    if (rt::UniqueFd fd { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) })
        (void)::fsync(fd.get());
}

void remove_staging(fs::path const& staging)
{
    if (!exists_no_follow(staging))
        return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec)
        rt::log::warn(run_target, "could not clean up the migration staging directory", { { "path", shown_path(staging) }, { "error", ec.message() } });
}

CoreErrorOr<void> check_undo_limit(fs::path const& parent, std::string_view guid)
{
    auto const prefix = fmt::format("{}.migration-undo-", guid);
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec)
        return fail(CoreError::io(ec));
    unsigned count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec))
        if (lossy_utf8(it->path().filename().string()).starts_with(prefix))
            ++count;
    if (ec)
        return fail(CoreError::io(ec));
    if (count >= migration_undo_limit)
        return fail(CoreError::invalid_spec(fmt::format(
            "refusing to replace world {}: {} already contains {} migration undo worlds (limit {}); move or remove an older `{}*` directory "
            "after verifying its backup, then retry",
            guid, shown_path(parent), count, migration_undo_limit, prefix)));
    return {};
}

CoreErrorOr<fs::path> claim_staging(fs::path const& parent, std::string_view guid)
{
    for (unsigned attempt = 0; attempt < staging_claim_attempts; ++attempt) {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto staging = parent / fmt::format("{}.migrating.{}-{}-{}", guid, ::getpid(), nanos, staging_counter.fetch_add(1));
        if (::mkdir(staging.c_str(), 0755) == 0) {
            std::error_code ec;
            auto canonical_staging = fs::canonical(staging, ec);
            fs::path canonical_parent;
            if (!ec)
                canonical_parent = fs::canonical(parent, ec);
            if (ec) {
                fs::remove(staging, ec);
                return fail(CoreError::io(ec));
            }
            if (canonical_staging.parent_path() != canonical_parent) {
                std::error_code ignored;
                fs::remove(staging, ignored);
                return fail(CoreError::invalid_spec(fmt::format("{} did not stay inside {}; refusing to stage there", shown_path(staging), shown_path(parent))));
            }
            return staging;
        }
        if (errno != EEXIST)
            return fail(CoreError::io(fmt::format("could not create {}: {}", shown_path(staging), std::generic_category().message(errno)), errno));
    }
    return fail(save::io_error_from_string(fmt::format("could not claim a staging directory under {} after {} attempts", shown_path(parent), staging_claim_attempts)));
}

bool is_inside(fs::path const& inner, fs::path const& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// The copy needs the source's size and a margin on the volume that will hold the world, checked before a byte is
// written, so a migration that cannot fit never fills a volume other servers save to.
CoreErrorOr<void> check_migration_space(fs::path const& source, fs::path const& parent, MigrationSeams const& seams)
{
    auto size = measure_world_tree(source);
    if (!size)
        return fail(std::move(size).error());
    std::uint64_t const needed = size->bytes > UINT64_MAX - migration_space_margin ? UINT64_MAX : size->bytes + migration_space_margin;
    auto volumes = seams.volumes ? seams.volumes() : save::mounted_volumes();
    auto volume = save::volume_for_path(volumes, parent);
    if (!volume) {
        rt::log::warn(run_target, "could not identify the volume that will hold the migrated world, so its free space was not checked before the copy",
                      { { "path", shown_path(parent) }, { "needed", needed } });
        return {};
    }
    auto const& [mount_point, available] = *volume;
    if (available < needed)
        return fail(CoreError::invalid_spec(fmt::format(
            "Migration refused: not enough free disk space on {}: {} free, but the world needs roughly {} with a margin. Free up space and try again; nothing was copied.",
            shown_path(mount_point), rt::byte_size_text(available), rt::byte_size_text(needed))));
    return {};
}

// Steps 7 to 9: the copy into staging and the WorldOption.sav set-aside. The caller removes staging on failure.
CoreErrorOr<void> fill_staging(MigrationPlan const& plan, fs::path const& staging, MigrationSeams const& seams, MigrationReport& report)
{
    if (auto refused = save::refuse_reparse_point(plan.source_dir); !refused)
        return fail(std::move(refused).error());
    std::error_code ec;
    auto canonical_source = fs::canonical(plan.source_dir, ec);
    if (ec)
        return fail(CoreError::io(ec));
    auto canonical_staging = fs::canonical(staging, ec);
    if (ec)
        return fail(CoreError::io(ec));
    if (is_inside(canonical_staging, canonical_source))
        return fail(CoreError::invalid_spec(fmt::format(
            "refusing to copy {} into {}: the destination is inside the source, so the copy would keep finding what it just wrote", shown_path(plan.source_dir),
            shown_path(staging))));
    auto copied = copy_world_tree(plan.source_dir, staging, seams.after_file_copied);
    if (!copied)
        return fail(std::move(copied).error());
    report.files_copied = *copied;

    auto const option = staging / "WorldOption.sav";
    if (exists_no_follow(option)) {
        auto aside = save::free_name_under(staging, "WorldOption.sav.migrated-backup");
        if (!aside)
            return fail(std::move(aside).error());
        auto const rename = seams.rename ? seams.rename : default_rename;
        if (auto error = rename(option, *aside))
            return fail(CoreError::io(error));
        flush_dir(staging);
        // NB: the game keeps its world settings in WorldOption.sav, the admin password among them.
        (void)::chmod(aside->c_str(), 0600);
        rt::log::info(run_target, "migrated WorldOption.sav backed up and removed so it stops overriding PalWorldSettings.ini", { { "backup", aside->string() } });
        report.worldoption_removed = true;
    }
    return {};
}

} // namespace

std::optional<std::string> world_guid_problem(std::string_view name)
{
    if (name.empty())
        return "it is empty";
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); i += std::max<std::size_t>(1, utf8_character_at(name, i).size()))
        ++characters;
    if (characters != guid_length)
        return fmt::format("it is {} characters long, not {}", characters, guid_length);
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto const c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || !std::isxdigit(c))
            return fmt::format("{} is not a hex digit", quote_char(utf8_character_at(name, i)));
    }
    return std::nullopt;
}

CoreErrorOr<SavHeader> check_sav_header(fs::path const& path)
{
    // NB: O_NONBLOCK, so that a pipe under the name cannot hang the open (and the pool thread with it).
    rt::UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (!fd) {
        if (errno == ELOOP)
            return fail(CoreError::invalid_spec(fmt::format("{} is a junction, mount point, or symlink; refusing to migrate outside the selected world", shown_path(path))));
        return fail(CoreError::io(fmt::format("could not open {}: {}", shown_path(path), std::generic_category().message(errno)), errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(CoreError::io(fmt::format("could not examine {}: {}", shown_path(path), std::generic_category().message(errno)), errno));
    if (!S_ISREG(info.st_mode))
        return fail(CoreError::invalid_spec(fmt::format("{} is neither a file nor a folder (a pipe, socket or device); refusing to migrate it", shown_path(path))));
    unsigned char header[sav_header_bytes] {};
    std::size_t got = 0;
    while (got < sav_header_bytes) {
        auto read = ::read(fd.get(), header + got, sav_header_bytes - got);
        if (read < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::io(fmt::format("could not read {}: {}", shown_path(path), std::generic_category().message(errno)), errno));
        }
        if (read == 0)
            return fail(CoreError::invalid_spec(fmt::format("{}: file is shorter than the {}-byte .sav wrapper header", shown_path(path), sav_header_bytes)));
        got += static_cast<std::size_t>(read);
    }
    std::string_view const magic { reinterpret_cast<char const*>(header + 8), 3 };
    constexpr std::string_view magics[] = { "PlZ", "PlM", "CNK" };
    for (std::uint8_t kind = 0; kind < 3; ++kind)
        if (magic == magics[kind])
            return SavHeader { kind, header[11] };
    return fail(CoreError::invalid_spec(fmt::format("{}: unrecognized .sav magic {}; expected PlZ, PlM, or CNK", shown_path(path), quote_text(lossy_utf8(magic)))));
}

CoreErrorOr<MigrationPlan> preflight(fs::path const& source_dir, fs::path const& install_dir)
{
    for (std::string_view file : { "Level.sav", "LevelMeta.sav" })
        if (!exists_following(source_dir / file))
            return fail(CoreError::invalid_spec(fmt::format("{} holds no {}; this does not look like a Palworld save directory", shown_path(source_dir), file)));
    for (std::string_view file : { "Level.sav", "LevelMeta.sav" })
        if (auto header = check_sav_header(source_dir / file); !header)
            return fail(std::move(header).error());
    auto name = save::final_component_string(source_dir);
    if (!name)
        return fail(std::move(name).error());
    if (auto problem = world_guid_problem(*name))
        return fail(CoreError::invalid_spec(fmt::format(
            "{} is not a Palworld world directory: its name {} is not a world GUID ({}). Pal/Saved/SaveGames/0/ holds one 32-character hex GUID "
            "(palworld-facts.md), and migrating copies this directory to a target named after it — point the migration at the world directory "
            "itself, not at its parent.",
            shown_path(source_dir), quote_text(*name), *problem)));

    MigrationPlan plan;
    plan.source_dir = source_dir;
    plan.world_guid = *name;
    plan.host_guid_issue = exists_following(source_dir / "Players" / std::string { host_guid_save_name });
    auto const root = save::backup_save_games_root(install_dir);
    plan.target_dir = root / plan.world_guid;
    auto worlds = save::scan_world_dirs(root);
    if (!worlds && worlds.error() != std::errc::no_such_file_or_directory)
        return fail(CoreError::io(worlds.error()));
    std::string others;
    for (auto const& world : worlds ? *worlds : std::vector<fs::path> {}) {
        auto const world_name = shown_path(world.filename());
        if (world.filename() == plan.target_dir.filename())
            plan.target_exists = true;
        else
            others += (others.empty() ? "" : ", ") + world_name;
    }
    if (!others.empty())
        return fail(CoreError::invalid_spec(fmt::format(
            "{} already holds a different world ({}); migrate into a fresh instance, or remove/back up the existing world first", shown_path(root), others)));

    auto size = measure_world_tree(source_dir);
    if (!size)
        return fail(std::move(size).error());
    plan.required_bytes = size->bytes;
    plan.file_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size->files, UINT32_MAX));

    if (plan.target_exists)
        plan.actions.push_back(fmt::format("back up the existing world at {} before it is replaced", display(plan.target_dir)));
    plan.actions.push_back(fmt::format("copy {} files ({} bytes) from {} to {}", plan.file_count, plan.required_bytes, display(source_dir), display(plan.target_dir)));
    plan.actions.push_back(fmt::format("write DedicatedServerName={} into {}", plan.world_guid, display(game_user_settings_path(install_dir))));
    if (exists_no_follow(source_dir / "WorldOption.sav"))
        plan.actions.push_back("back up and remove the migrated WorldOption.sav so it stops overriding PalWorldSettings.ini");
    if (plan.host_guid_issue)
        plan.actions.push_back(fmt::format(
            "host-GUID bug detected (Players/{} present): Pal ownership will need a manual fix after migration — see the report's guidance", host_guid_save_name));
    return plan;
}

std::string undo_note(fs::path const& undo, fs::path const& world)
{
    auto const t = display(world);
    auto const u = display(undo);
    return fmt::format(
        "The world that was already at {} was renamed aside to {} instead of being deleted, and it is kept as your undo: to go back to it, "
        "stop the server, delete or rename {}, then rename {} to {}. Both steps are yours — Hostwarden will never put this copy back on its "
        "own, so deleting the migrated world alone gives you a fresh world, not this one. It is a complete copy and takes as much disk space "
        "as the world it replaced, so delete it once you are satisfied with the migrated world. Hostwarden will not remove it for you, and "
        "does not count it as a second world.",
        t, u, t, u, t);
}

CoreErrorOr<MigrationReport> execute_migration(MigrationPlan const& plan, InstanceSpec const& spec, fs::path const& backup_root, MigrationSeams const& seams)
{
    auto const settings_path = game_user_settings_path(spec.install_dir);
    if (auto problem = world_guid_problem(plan.world_guid))
        return fail(CoreError::invalid_spec(fmt::format(
            "refusing to write DedicatedServerName={} into {}: it is not a world directory name ({}). Pal/Saved/SaveGames/0/ holds one "
            "{}-character hex GUID (palworld-facts.md), and this value names the world the server will load.",
            plan.world_guid, shown_path(settings_path), *problem, guid_length)));
    auto prepared = prepare_game_user_settings(settings_path, plan.world_guid);
    if (!prepared)
        return fail(std::move(prepared).error());

    auto const& world = plan.target_dir;
    auto const parent = world.parent_path();
    if (exists_no_follow(world)) {
        if (parent.empty())
            return fail(CoreError::invalid_spec(fmt::format("{} has no parent directory", shown_path(world))));
        if (auto limited = check_undo_limit(parent, plan.world_guid); !limited)
            return fail(std::move(limited).error());
    }

    if (auto space = check_migration_space(plan.source_dir, parent, seams); !space)
        return fail(std::move(space).error());

    MigrationReport report;
    report.world_guid = plan.world_guid;
    report.host_guid_issue = plan.host_guid_issue;
    if (plan.target_exists) {
        std::atomic<bool> const never { false };
        auto archived = backup::create_backup_archive(backup::BackupInstance { spec.slug, spec.install_dir, spec.id }, std::nullopt, backup_root, never);
        if (!archived)
            return fail(std::move(archived).error());
        rt::log::info(run_target, "existing target world backed up before migration replaces it", { { "archive", shown_path(archived->path) } });
        report.pre_backup = archived->path;
    }
    if (parent.empty())
        return fail(CoreError::invalid_spec(fmt::format("{} has no parent directory", shown_path(world))));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return fail(CoreError::io(fmt::format("could not create {}: {}", shown_path(parent), ec.message()), ec.value()));
    auto staging = claim_staging(parent, plan.world_guid);
    if (!staging)
        return fail(std::move(staging).error());
    if (auto filled = fill_staging(plan, *staging, seams, report); !filled) {
        remove_staging(*staging);
        return fail(std::move(filled).error());
    }
    step(seams, MigrationStep::Staged);

    auto const rename = seams.rename ? seams.rename : default_rename;
    std::optional<fs::path> parked;
    if (exists_no_follow(world)) {
        auto parked_name = [&]() -> CoreErrorOr<fs::path> {
            if (auto limited = check_undo_limit(parent, plan.world_guid); !limited)
                return fail(std::move(limited).error());
            auto name = save::free_name_under(parent, fmt::format("{}.pre-migration-{}", plan.world_guid, save::format_utc_stamp(stamp_time(seams))));
            if (!name)
                return fail(std::move(name).error());
            if (auto error = rename(world, *name))
                return fail(CoreError::io(error));
            return std::move(*name);
        }();
        if (!parked_name) {
            remove_staging(*staging);
            return fail(std::move(parked_name).error());
        }
        parked = std::move(*parked_name);
        rt::log::info(run_target, "previous target world parked", { { "parked", parked->string() } });
        step(seams, MigrationStep::Parked);
    }

    if (auto swap = rename(*staging, world)) {
        auto const swap_error = CoreError::io(swap);
        if (!parked) {
            remove_staging(*staging);
            return fail(swap_error);
        }
        if (auto back = rename(*parked, world)) {
            auto both = save::io_error_from_string(fmt::format(
                "the migration failed ({}) and rolling back failed too ({}); the previous world is intact at {} and must be renamed to {} by hand",
                swap_error.text(), back.message(), shown_path(*parked), shown_path(world)));
            remove_staging(*staging);
            return fail(std::move(both));
        }
        rt::log::warn(run_target, "the migration failed; the previous world was put back", { { "world", shown_path(world) } });
        remove_staging(*staging);
        return fail(swap_error);
    }
    step(seams, MigrationStep::Swapped);

    flush_dir(parent);
    std::optional<fs::path> undo;
    if (parked) {
        auto undo_name = save::free_name_under(parent, fmt::format("{}.migration-undo-{}", plan.world_guid, save::format_utc_stamp(stamp_time(seams))));
        std::error_code renamed = undo_name ? rename(*parked, *undo_name) : std::error_code {};
        if (undo_name && !renamed) {
            undo = *undo_name;
            rt::log::info(run_target, "the migration succeeded; the previous world is kept as the operator's undo", { { "undo", shown_path(*undo) }, { "world", shown_path(world) } });
            step(seams, MigrationStep::UndoNamed);
        } else {
            undo = parked;
            rt::log::warn(run_target,
                          "the migration succeeded but the parked world could not be renamed to its undo name; it stays where it is and is still excluded "
                          "from both world-finders",
                          { { "parked", parked->string() }, { "error", undo_name ? renamed.message() : std::string { undo_name.error().text() } } });
        }
    }
    flush_dir(parent);
    rt::log::info(run_target, "co-op save migrated into the dedicated world directory", { { "world", shown_path(world) }, { "files_copied", report.files_copied } });

    if (plan.host_guid_issue)
        append_guidance(report.guidance, host_guid_paragraph(world));
    if (undo)
        append_guidance(report.guidance, undo_note(*undo, world));

    auto written = write_game_user_settings(*prepared, seams.replace_settings);
    if (written) {
        report.game_user_settings_created = *written;
    } else {
        rt::log::error(run_target,
                       "the migration completed but GameUserSettings.ini could not be written; the server will keep loading the previous world until "
                       "DedicatedServerName is set",
                       { { "path", shown_path(settings_path) }, { "error", written.error().text() }, { "world_guid", plan.world_guid } });
        append_guidance(report.guidance, fmt::format(
            "The world was migrated successfully, but {} could not be written ({}). Set DedicatedServerName={} in that file by hand before "
            "starting the server — until then it will load whichever world the old value names, or generate a fresh one.",
            display(settings_path), written.error().text(), plan.world_guid));
        report.game_user_settings_created = false;
    }
    return report;
}

} // namespace ward::core::migration

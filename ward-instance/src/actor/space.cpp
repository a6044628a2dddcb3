// The pre-update free-space checks: what an update needs on which volume, and the refusal sentence when a volume
// is short. The world is sized the way the backup engine archives it (its "backup" sub-folder left out, the
// server's config folder added), plus headroom for the archive's own records.

#include <ward/instance/actor/space.h>
#include "actor/log_targets.h"

#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <ward/core/error/core_error.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

// Room for the archive's central directory, manifest and deflate's worst case on small files.
constexpr std::uint64_t archive_headroom_bytes = 33554432;
// One extra byte for every 64 of content, so the allowance grows with the world.
constexpr std::uint64_t archive_overhead_divisor = 64;

constexpr std::string_view backup_alone_label = "a backup of this world";

// Stops at the maximum instead of wrapping, since a wrapped sum would look like a tiny need and
// pass the space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view verb(bool validate) { return validate ? "Verify refused" : "Update refused"; }

// Worded to follow "for" in the sentence built by check_update_free_space.
std::string install_alone_label(bool validate)
{
    return validate ? "re-checking this install's files with Steam" : "a full server download";
}

std::string shared_volume_label(bool validate)
{
    return fmt::format("{} plus a backup of this world, which share a volume", install_alone_label(validate));
}

// Reports only the first volume that is short, so the order of needs decides which one the user
// hears about.
std::optional<std::string> first_refusal(std::vector<SpaceNeed> const& needs, bool validate)
{
    for (auto const& need : needs)
        if (auto refusal = check_update_free_space(need, validate))
            return refusal;
    return std::nullopt;
}

// True when the path is a directory; a path that is not there is no directory, any other failure is an error.
core::CoreErrorOr<bool> is_directory_there(fs::path const& path)
{
    std::error_code error;
    auto status = fs::status(path, error);
    // A missing path is an ordinary answer, but a denied or failed lookup must not pass for "no
    // folder", or the size worked out from it would be wrong.
    if (error && error != std::errc::no_such_file_or_directory)
        return core::fail(core::CoreError::io(error));
    return fs::is_directory(status);
}

// The bytes a backup of the world at `world` needs: what the engine archives, plus 1/64 and 32 MiB.
core::CoreErrorOr<std::uint64_t> world_backup_need(fs::path const& world, fs::path const& install_dir)
{
    auto world_size = core::save::world_tree_size(world);
    if (!world_size)
        return core::fail(std::move(world_size).error());
    std::uint64_t size = world_size->bytes;

    auto const excluded = world / "backup";
    auto excluded_is_dir = is_directory_there(excluded);
    if (!excluded_is_dir)
        return core::fail(std::move(excluded_is_dir).error());
    if (*excluded_is_dir) {
        auto excluded_size = core::save::world_tree_size(excluded);
        if (!excluded_size)
            return core::fail(std::move(excluded_size).error());
        // The two sizes come from separate walks, and files can change between them. Clamping at 0
        // keeps the unsigned subtraction from wrapping.
        size = excluded_size->bytes > size ? 0 : size - excluded_size->bytes;
    }

    auto const config = core::save::server_config_dir(install_dir);
    auto config_is_dir = is_directory_there(config);
    if (!config_is_dir)
        return core::fail(std::move(config_is_dir).error());
    if (*config_is_dir) {
        auto config_size = core::save::world_tree_size(config);
        if (!config_size)
            return core::fail(std::move(config_size).error());
        size = saturating_add(size, config_size->bytes);
    }

    // A 700 MiB world with 100 MiB in "backup" and 40 MiB of config gives 640 MiB; adding 10 MiB
    // for the 1/64 and 32 MiB of headroom makes 682 MiB. Even an empty world needs the 32 MiB.
    return saturating_add(saturating_add(size, size / archive_overhead_divisor), archive_headroom_bytes);
}

} // namespace

// False only when the lookup worked and found no world; a failed lookup answers true.
// plan_update_space treats the same failure as a refusal instead.
bool instance_holds_world(core::InstanceSpec const& spec)
{
    auto world = core::save::live_world_dir(spec.install_dir);
    if (!world) {
        rt::log::warn(machine_target, "could not tell whether this instance holds a world, so assuming it does",
            { { "instance", spec.id.text() }, { "error", world.error() } });
        return true;
    }
    return world->has_value();
}

// An empty result means no objection, not proof of space: it is also what an unidentified volume
// gives, after a warning. Free space exactly equal to the need is enough.
std::optional<std::string> check_update_free_space(SpaceNeed const& need, bool validate)
{
    if (!need.volume) {
        rt::log::warn(machine_target, "could not identify the volume holding this path, so its free space was not checked before the update",
            { { "needed", need.needed }, { "need_is", need.label } });
        return std::nullopt;
    }
    auto const& [mount_point, available] = *need.volume;
    if (available >= need.needed)
        return std::nullopt;
    return fmt::format("{}: not enough free disk space on {}. {} free, but this needs roughly {} for {}. Free up space and try again; nothing was changed and the server was not stopped.",
        verb(validate), mount_point.string(), rt::byte_size_text(available), rt::byte_size_text(need.needed), need.label);
}

// Needs on one volume must be added up. With 32 GiB free, an install of 30 GiB and a backup of 5
// GiB would each pass alone, yet together they need 35 GiB.
std::vector<SpaceNeed> update_space_need(std::optional<Volume> const& install_volume, std::optional<Volume> const& backup_volume,
    std::uint64_t install_need, bool backup_planned, std::uint64_t world_need, bool validate)
{
    // Without a planned backup, world_need and backup_volume are ignored.
    if (!backup_planned)
        return { SpaceNeed { install_volume, install_alone_label(validate), install_need } };
    // Volumes are matched by mount point. If either is unknown the needs stay separate, so the
    // known volume is still checked.
    if (install_volume && backup_volume && install_volume->first == backup_volume->first)
        return { SpaceNeed { install_volume, shared_volume_label(validate), saturating_add(install_need, world_need) } };
    return {
        SpaceNeed { install_volume, install_alone_label(validate), install_need },
        SpaceNeed { backup_volume, std::string { backup_alone_label }, world_need },
    };
}

// Covers the install's need alone; plan_update_space is the one that also counts a backup.
std::optional<std::string> preflight_update_free_space(
    fs::path const& install_dir, std::uint64_t install_need, bool validate, std::vector<core::save::MountedVolume> const& volumes)
{
    return check_update_free_space(SpaceNeed { core::save::volume_for_path(volumes, install_dir), install_alone_label(validate), install_need }, validate);
}

std::optional<std::string> preflight_update_free_space(fs::path const& install_dir, std::uint64_t install_need, bool validate)
{
    return preflight_update_free_space(install_dir, install_need, validate, core::save::mounted_volumes());
}

// Returns a refusal, if there is one, and whether a backup is planned. The flag can be true beside
// a refusal, because it is set once the world has been measured, so look at the refusal first.
SpacePlan plan_update_space(core::InstanceSpec const& spec, fs::path const& backup_root, std::uint64_t install_need, bool validate,
    std::vector<core::save::MountedVolume> const& volumes)
{
    auto world = core::save::live_world_dir(spec.install_dir);
    if (!world)
        return { fmt::format("{}: this instance's world could not be identified ({}), so the pre-update backup could not be planned. Nothing was changed.",
                     verb(validate), world.error().text()),
            false };
    auto const install_volume = core::save::volume_for_path(volumes, spec.install_dir);
    // No world means nothing to back up, so only the install volume is checked.
    if (!*world)
        return { first_refusal(update_space_need(install_volume, std::nullopt, install_need, false, 0, validate), validate), false };

    auto world_need = world_backup_need(**world, spec.install_dir);
    // An unmeasured world refuses the update, whereas an unidentified volume only skips its check.
    if (!world_need)
        return { fmt::format("{}: the world at {} could not be measured ({}), so there is no way to tell whether the backup volume has room for it. Nothing was changed.",
                     verb(validate), (*world)->string(), world_need.error().text()),
            false };
    auto const backup_volume = core::save::volume_for_path(volumes, backup_root);
    return { first_refusal(update_space_need(install_volume, backup_volume, install_need, true, *world_need, validate), validate), true };
}

SpacePlan plan_update_space(core::InstanceSpec const& spec, fs::path const& backup_root, std::uint64_t install_need, bool validate)
{
    // The mounts are read once, so the install and backup paths are matched against the same list.
    return plan_update_space(spec, backup_root, install_need, validate, core::save::mounted_volumes());
}

} // namespace ward::instance

/*
 * Finds a world's WorldOption.sav and moves it to a free backup name in place of deleting it, so
 * that it stops overriding the ini settings.
 */
#include <ward/core/migration/worldoption.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/core/save/free_name.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>

namespace ward::core::migration {

namespace fs = std::filesystem;

// Any stat failure counts as absent, a denied permission as well as a missing file.
std::optional<fs::path> worldoption_in(fs::path const& world)
{
    auto path = world / std::string { worldoption_name };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return path;
}

CoreErrorOr<fs::path> set_worldoption_aside(fs::path const& world)
{
    auto present = worldoption_in(world);
    if (!present)
        return fail(CoreError::invalid_spec(fmt::format("{} holds no WorldOption.sav to repair", shown_path(world))));
    auto backup = save::free_name_under(world, worldoption_backup_name);
    if (!backup)
        return fail(std::move(backup).error());
    // The backup name was free when it was picked; a rename that refuses to replace keeps a file
    // created since then from being overwritten.
    if (auto error = rt::rename_no_replace(*present, *backup))
        return fail(CoreError::io(error));
    rt::log::info("ward_core::migration::worldoption", "WorldOption.sav removed; it was silently overriding PalWorldSettings.ini", { { "backup", backup->string() } });
    return std::move(*backup);
}

} // namespace ward::core::migration

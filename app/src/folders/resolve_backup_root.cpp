/*
 * Loads the app settings off the calling thread and derives the backup folder from them, falling
 * back to one under the data folder.
 */
#include <hostwarden/folders/resolve_backup_root.h>

#include <hostwarden/appsettings/settings_commands.h>
#include <hostwarden/folders/backup_root.h>

namespace hostwarden::folders {

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_backup_root(appsettings::AppSettingsStore store,
                                                                                             std::filesystem::path data_root)
{
    auto load = appsettings::load_off_thread(std::move(store), std::string { "appsettings_get" });
    auto loaded = co_await std::move(load);
    // A failed load is passed on instead of using the default, which could differ from the
    // configured folder.
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    co_return effective_backup_root(*loaded, data_root);
}

} // namespace hostwarden::folders

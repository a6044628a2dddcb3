/*
 * Runs reveal_blocking on the blocking pool, because it touches the disk and may wait for the file
 * manager. The closure owns its inputs; file_manager must not be null.
 */
#include <hostwarden/folders/path_reveal.h>

#include <hostwarden/error/cmd_err.h>
#include <ward/rt/blocking.h>

namespace hostwarden::folders {

boost::asio::awaitable<std::expected<void, std::string>> path_reveal(std::string path, std::vector<std::filesystem::path> roots,
                                                                     std::shared_ptr<FileManager> file_manager)
{
    auto work = [path = std::move(path), roots = std::move(roots), file_manager]() -> std::expected<void, std::string> {
        try {
            return reveal_blocking(path, roots, *file_manager);
        } catch (std::exception const& failure) {
            // Exceptions become the same kind of error text as ordinary refusals.
            return std::unexpected(error::to_cmd_err("path_reveal", failure));
        }
    };
    co_return co_await ward::rt::on_blocking_pool(std::move(work));
}

} // namespace hostwarden::folders

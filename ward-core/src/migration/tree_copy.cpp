#include "migration/tree_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <ward/core/save/layout.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copy_buffer_bytes = 1 << 16;

CoreError errno_error(std::string_view what, fs::path const& path, int saved)
{
    return CoreError::io(fmt::format("could not {} {}: {}", what, path.string(), std::generic_category().message(saved)), saved);
}

CoreErrorOr<void> refuse_write_through(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(errno_error("examine", path, errno));
    }
    if (S_ISLNK(info.st_mode))
        return fail(CoreError::invalid_spec(fmt::format("{} is a junction or symlink; refusing to write through it", path.string())));
    return {};
}

CoreErrorOr<void> copy_one_file(fs::path const& from, fs::path const& to)
{
    // O_NONBLOCK: an entry swapped for a pipe after it was examined must not hang the open (fstat refuses it).
    rt::UniqueFd in { ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (!in) {
        if (errno == ELOOP)
            return fail(CoreError::invalid_spec(fmt::format("{} became a junction, mount point, or symlink while the migration was copying it", from.string())));
        return fail(errno_error("open", from, errno));
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return fail(errno_error("examine", from, errno));
    if (!S_ISREG(info.st_mode))
        return fail(CoreError::invalid_spec(fmt::format("{} became a junction, mount point, or symlink while the migration was copying it", from.string())));
    if (auto refused = refuse_write_through(to); !refused)
        return fail(std::move(refused).error());
    rt::UniqueFd out { ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) };
    if (!out)
        return fail(errno_error("create", to, errno));
    std::vector<char> buffer(copy_buffer_bytes);
    while (true) {
        auto got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_error("read", from, errno));
        }
        if (got == 0)
            break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            auto put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_error("write", to, errno));
            }
            done += static_cast<std::size_t>(put);
        }
    }
    if (::fsync(out.get()) != 0)
        return fail(errno_error("flush", to, errno));
    if (::close(out.release()) != 0)
        return fail(errno_error("close", to, errno));
    return {};
}

} // namespace

CoreErrorOr<std::uint32_t> copy_world_tree(fs::path const& source, fs::path const& destination, std::function<void(fs::path const&)> const& after_file)
{
    std::uint32_t files = 0;
    std::vector<std::pair<fs::path, fs::path>> stack { { source, destination } };
    std::vector<fs::path> folders;
    while (!stack.empty()) {
        auto [from, to] = std::move(stack.back());
        stack.pop_back();
        if (auto refused = save::refuse_reparse_point(from); !refused)
            return fail(std::move(refused).error());
        std::error_code ec;
        fs::create_directories(to, ec);
        if (ec)
            return fail(CoreError::io(fmt::format("could not create {}: {}", to.string(), ec.message()), ec.value()));
        if (auto refused = refuse_write_through(to); !refused)
            return fail(std::move(refused).error());
        fs::directory_iterator it(from, ec);
        if (ec)
            return fail(CoreError::io(fmt::format("could not list {}: {}", from.string(), ec.message()), ec.value()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            auto const entry = it->path();
            if (auto refused = save::refuse_reparse_point(entry); !refused)
                return fail(std::move(refused).error());
            struct stat info {};
            if (::lstat(entry.c_str(), &info) != 0)
                return fail(errno_error("examine", entry, errno));
            if (S_ISDIR(info.st_mode)) {
                stack.emplace_back(entry, to / entry.filename());
                continue;
            }
            if (!S_ISREG(info.st_mode))
                return fail(CoreError::invalid_spec(fmt::format("{} is neither a file nor a folder (a pipe, socket or device); refusing to migrate it", entry.string())));
            if (auto copied = copy_one_file(entry, to / entry.filename()); !copied)
                return fail(std::move(copied).error());
            ++files;
            if (after_file)
                after_file(entry);
        }
        if (ec)
            return fail(CoreError::io(fmt::format("could not list {}: {}", from.string(), ec.message()), ec.value()));
        folders.push_back(to);
    }
    for (auto const& folder : folders)
        if (rt::UniqueFd fd { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) })
            (void)::fsync(fd.get()); // NB: a folder that cannot be flushed is not a reason to fail a complete copy.
    return files;
}

} // namespace ward::core::migration

#include <ward/rt/atomic_file.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>

namespace ward::rt {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temporary_counter { 0 };

Error file_error(std::string_view call, fs::path const& path, int saved_errno)
{
    auto error = Error::from_syscall(call, saved_errno);
    error.message = "Could not write " + path.string() + " (" + std::string { call } + ": " + errno_text(saved_errno) + ").";
    return error;
}

} // namespace

StagedFile::StagedFile(fs::path temporary, fs::path target, FileOps ops)
    : m_temporary(std::move(temporary))
    , m_target(std::move(target))
    , m_ops(ops)
{
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_temporary(std::move(other.m_temporary))
    , m_target(std::move(other.m_target))
    , m_ops(other.m_ops)
    , m_committed(std::exchange(other.m_committed, true))
{
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_temporary = std::move(other.m_temporary);
        m_target = std::move(other.m_target);
        m_ops = other.m_ops;
        m_committed = std::exchange(other.m_committed, true);
    }
    return *this;
}

StagedFile::~StagedFile()
{
    discard();
}

void StagedFile::discard()
{
    if (!m_committed && !m_temporary.empty())
        (void)m_ops.unlink(m_temporary.c_str()); // A failure to delete is not reported: the name is never read again.
    m_committed = true;
}

ErrorOr<void> StagedFile::commit(std::string_view log_target) &&
{
    if (m_ops.rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return std::unexpected(file_error("rename", m_target, errno)); // Dropping `this` deletes the temporary file.
    m_committed = true;
    // The rename is done; a folder that cannot be fsynced only weakens what survives a power cut.
    if (auto synced = sync_directory(m_target.parent_path(), m_ops); !synced)
        log::warn(log_target, "the folder of a replaced file could not be flushed to disk",
            { { "path", m_target.string() }, { "error", synced.error().message } });
    return {};
}

ErrorOr<void> write_file_synced(fs::path const& path, std::string_view bytes, mode_t mode, FileOps const& ops)
{
    // NB: never through a link planted at the temporary's name: it would truncate and re-mode the link's target.
    UniqueFd fd { ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode) };
    if (!fd)
        return std::unexpected(file_error("open", path, errno));
    // NB: open() applies the umask and keeps the mode of an existing file; files holding secrets must stay 0600.
    if (::fchmod(fd.get(), mode) != 0)
        return std::unexpected(file_error("fchmod", path, errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(file_error("write", path, errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (ops.fsync(fd.get()) != 0)
        return std::unexpected(file_error("fsync", path, errno));
    if (::close(fd.release()) != 0)
        return std::unexpected(file_error("close", path, errno));
    return {};
}

ErrorOr<StagedFile> stage_file(fs::path const& target, fs::path const& temporary, std::string_view bytes, mode_t mode, FileOps const& ops)
{
    StagedFile staged { temporary, target, ops };
    if (auto written = write_file_synced(temporary, bytes, mode, ops); !written) {
        if (written.error().call == "open")
            staged.m_committed = true; // Nothing was made, so nothing to delete.
        return std::unexpected(std::move(written).error());
    }
    return staged;
}

ErrorOr<void> sync_directory(fs::path const& directory, FileOps const& ops)
{
    UniqueFd fd { ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (!fd)
        return std::unexpected(file_error("open", directory, errno));
    if (ops.fsync(fd.get()) != 0 && errno != EINVAL)
        return std::unexpected(file_error("fsync", directory, errno));
    return {};
}

ErrorOr<void> write_file_atomically(fs::path const& target, std::string_view bytes, AtomicWriteOptions const& options)
{
    // The writer's pid in the name lets the start-up sweep remove what a killed write left, and only that.
    auto temporary = options.temporary_name.empty()
        ? fs::path { target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temporary_counter.fetch_add(1)) }
        : target.parent_path() / options.temporary_name;
    auto staged = stage_file(target, temporary, bytes, options.mode, options.ops);
    if (!staged) {
        // The texts name the temporary file when it could not be made, else the target.
        auto const& error = staged.error();
        return std::unexpected(file_error(error.call, error.call == "open" ? temporary : target, error.code));
    }
    return std::move(*staged).commit();
}

ErrorOr<std::string> read_file(fs::path const& path)
{
    UniqueFd fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!fd) {
        auto error = Error::from_syscall("open", errno);
        error.message = "Could not read " + path.string() + ": " + errno_text(error.code) + ".";
        return std::unexpected(error);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = Error::from_syscall("read", errno);
            error.message = "Could not read " + path.string() + ": " + errno_text(error.code) + ".";
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

} // namespace ward::rt

#include <ward/core/profile/staged_file.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>

namespace ward::core {

namespace fs = std::filesystem;

namespace {

// One counter for every staged file of the process, so two staged writes never share a temporary name.
std::atomic<std::uint64_t> staging_sequence { 0 };

CoreError io_failure(std::string_view what, fs::path const& path, int saved_errno)
{
    return CoreError::io(fmt::format("could not {} {}: {}", what, path.string(), rt::errno_text(saved_errno)), saved_errno);
}

} // namespace

StagedFile::StagedFile(fs::path temporary, fs::path target)
    : m_temporary(std::move(temporary))
    , m_target(std::move(target))
{
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_temporary(std::move(other.m_temporary))
    , m_target(std::move(other.m_target))
    , m_committed(std::exchange(other.m_committed, true))
{
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_temporary = std::move(other.m_temporary);
        m_target = std::move(other.m_target);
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
        ::unlink(m_temporary.c_str()); // A failure to delete is not reported: the name is never read again.
    m_committed = true;
}

CoreErrorOr<std::string> print_json_record(nlohmann::json const& value)
{
    try {
        return value.dump(2);
    } catch (nlohmann::json::exception const& error) {
        return fail(CoreError::json(fmt::format("the record cannot be written as JSON: {}", error.what())));
    }
}

CoreErrorOr<StagedFile> stage_json_file(fs::path const& target, nlohmann::json const& value)
{
    auto folder = target.parent_path();
    TRY_VOID(create_private_directories(folder));

    auto sequence = staging_sequence.fetch_add(1, std::memory_order_relaxed);
    auto temporary = target;
    temporary += fmt::format(".tmp.{}.{}", ::getpid(), sequence);

    auto text = TRY(print_json_record(value));

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, instance_file_mode);
    if (fd < 0)
        return fail(io_failure("create", temporary, errno));
    StagedFile staged { temporary, target };
    auto abandon = [&](std::string_view what) {
        int saved = errno;
        ::close(fd);
        return fail(io_failure(what, temporary, saved));
    };
    // NB: open() applies the umask and keeps the mode of an existing file; the profile holds a password.
    if (::fchmod(fd, instance_file_mode) != 0)
        return abandon("set the mode of");
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return abandon("flush");
    if (::close(fd) != 0)
        return fail(io_failure("close", temporary, errno));
    return staged;
}

CoreErrorOr<void> commit_staged_file(StagedFile staged)
{
    if (::rename(staged.m_temporary.c_str(), staged.m_target.c_str()) != 0)
        return fail(io_failure("replace", staged.m_target, errno));
    staged.m_committed = true;
    // The rename is done; a folder that cannot be fsynced only weakens what survives a power cut.
    if (auto synced = rt::sync_directory(staged.m_target.parent_path()); !synced)
        rt::log::warn("ward_core::profile::store", "the folder of a replaced file could not be flushed to disk",
            { { "path", staged.m_target.string() }, { "error", synced.error().message } });
    return {};
}

} // namespace ward::core

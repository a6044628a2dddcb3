#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/proc/log_pump/log_files.h>
#include <ward/rt/unique_fd.h>
using ward::rt::UniqueFd;

namespace ward::proc {

namespace {

class PosixLogFile final : public LogFile {
public:
    explicit PosixLogFile(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

    ProcResult<void> write_all(std::string_view& bytes) override
    {
        while (!bytes.empty()) {
            auto n = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(ProcError::io(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    ProcResult<std::uint64_t> size() override
    {
        struct stat st {};
        if (::fstat(m_fd.get(), &st) != 0)
            return std::unexpected(ProcError::io(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    UniqueFd m_fd;
};

class PosixLogFileSystem final : public LogFileSystem {
public:
    ProcResult<std::unique_ptr<LogFile>> open(std::filesystem::path const& path, LogOpen mode) override
    {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == LogOpen::Append ? O_APPEND : O_TRUNC);
        UniqueFd fd { ::open(path.c_str(), flags, 0644) };
        if (!fd)
            return std::unexpected(ProcError::io(errno));
        return std::make_unique<PosixLogFile>(std::move(fd));
    }

    ProcResult<bool> exists(std::filesystem::path const& path) override
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        if (errno == ENOENT)
            return false;
        return std::unexpected(ProcError::io(errno));
    }

    ProcResult<void> remove(std::filesystem::path const& path) override
    {
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(ProcError::io(errno));
        return {};
    }

    ProcResult<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(ProcError::io(errno));
        return {};
    }

    ProcResult<void> create_directories(std::filesystem::path const& path) override
    {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec)
            return std::unexpected(ProcError::io(ec.message(), ec.value()));
        return {};
    }
};

} // namespace

std::shared_ptr<LogFileSystem> posix_log_files()
{
    static auto files = std::make_shared<PosixLogFileSystem>();
    return files;
}

} // namespace ward::proc

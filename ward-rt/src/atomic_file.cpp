#include <ward/rt/atomic_file.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ward::rt {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Error file_error(std::string_view call, std::filesystem::path const& path, int saved_errno)
{
    auto error = Error::from_syscall(call, saved_errno);
    error.message = "Could not write " + path.string() + " (" + std::string { call } + ": " + errno_text(saved_errno) + ").";
    return error;
}

} // namespace

ErrorOr<void> sync_directory(std::filesystem::path const& directory)
{
    FileDescriptor fd { ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (fd.get() < 0)
        return std::unexpected(file_error("open", directory, errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return std::unexpected(file_error("fsync", directory, errno));
    return {};
}

ErrorOr<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes, AtomicWriteOptions const& options)
{
    auto temporary = target;
    temporary += options.temporary_name.empty() ? std::string { ".tmp" } : std::string {};
    if (!options.temporary_name.empty())
        temporary = target.parent_path() / options.temporary_name;

    FileDescriptor fd { ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode) };
    if (fd.get() < 0)
        return std::unexpected(file_error("open", temporary, errno));
    auto fail = [&](std::string_view call) {
        int saved = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(file_error(call, target, saved));
    };
    // NB: open() applies the umask; the mode asked for is set explicitly so secrets stay 0600.
    if (::fchmod(fd.get(), options.mode) != 0)
        return fail("fchmod");
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return fail("fsync");
    if (::close(fd.release()) != 0)
        return fail("close");
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail("rename");
    return sync_directory(target.parent_path());
}

ErrorOr<std::string> read_file(std::filesystem::path const& path)
{
    FileDescriptor fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (fd.get() < 0) {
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

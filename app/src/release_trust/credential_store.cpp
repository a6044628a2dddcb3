/*
 * Stores secrets as one file per service and user pair inside a private folder. The file name is a
 * SHA-256 over both names, so read and write find the same file without an index. write prepares
 * the folder, takes its lock and then replaces the file; read takes no lock and reports a missing
 * file as an empty optional, not as an error.
 */
#include <cerrno>
#include <fcntl.h>
#include <hostwarden/release_trust/credential_store.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::release_trust {

namespace {

using ward::rt::Error;

// Holds the folder's lock file under an exclusive flock for the life of the object.
class FolderLock {
public:
    static ward::rt::ErrorOr<FolderLock> take(std::filesystem::path const& folder)
    {
        // The folder must exist by now, because O_CREAT makes only the file.
        int fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(Error::from_syscall("open", errno));
        // Without LOCK_NB this waits until another holder lets go.
        if (::flock(fd, LOCK_EX) != 0) {
            // Saved because close may overwrite errno.
            auto saved = errno;
            ::close(fd);
            return std::unexpected(Error::from_syscall("flock", saved));
        }
        return FolderLock { fd };
    }
    // The source is left at -1, so its destructor does not close the descriptor and drop the lock
    // early.
    FolderLock(FolderLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // Closing the last descriptor releases the flock.
    }

private:
    explicit FolderLock(int fd) : m_fd(fd) { }
    int m_fd;
};

ward::rt::ErrorOr<void> ensure_private_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(Error { "The credential folder could not be created.", "mkdir", error.value() });
    // Applied on every write, so a folder that already existed with a wider mode is narrowed too.
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(Error::from_syscall("chmod", errno));
    return {};
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    // Two hex digits for each of the 32 bytes plus the closing NUL: 65.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::filesystem::path CredentialStore::path_of(std::string_view service, std::string_view user) const
{
    // NB: a NUL between the names keeps ("ab", "c") and ("a", "bc") apart.
    std::string key { service };
    key += '\0';
    key += user;
    // Hashing gives a fixed 64-character name, so slashes or long text in either name cannot
    // affect the path.
    return m_folder / sha256_hex(key);
}

ward::rt::ErrorOr<std::optional<std::string>> CredentialStore::read(std::string_view service, std::string_view user) const
{
    auto path = path_of(service, user);
    std::error_code error;
    // exists returns false both for a missing file and for a failed lookup; only the error code
    // tells them apart.
    if (!std::filesystem::exists(path, error)) {
        if (error)
            return std::unexpected(Error { "The credential could not be looked up.", "stat", error.value() });
        return std::optional<std::string> {};
    }
    auto secret = ward::rt::read_file(path);
    if (!secret)
        return std::unexpected(Error { "The credential could not be read.", secret.error().call, secret.error().code });
    return std::optional<std::string> { std::move(*secret) };
}

ward::rt::ErrorOr<void> CredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) const
{
    // Comes before the lock, whose file lives in this folder.
    if (auto made = ensure_private_folder(m_folder); !made)
        return made;
    auto lock = FolderLock::take(m_folder);
    if (!lock)
        return std::unexpected(std::move(lock).error());
    auto written = ward::rt::write_file_atomically(path_of(service, user), secret, { .mode = 0600 });
    if (!written)
        return std::unexpected(Error { "The credential could not be written.", written.error().call, written.error().code });
    return {};
}

} // namespace hostwarden::release_trust

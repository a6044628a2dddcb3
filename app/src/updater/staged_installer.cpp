/*
 * Writes installer bytes to a new, randomly named file in a temporary folder and hands back an
 * object that owns the file through a read-only descriptor. Ownership decides cleanup: the owner
 * closes its descriptor and deletes the file when destroyed, unless it was told to keep it. Later
 * reads and hashes go through that descriptor and do not open the path again.
 */
#include <cerrno>
#include <fcntl.h>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/updater/staged_installer.h>
#include <hostwarden/updater/updater_context.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/rt/error.h>

namespace hostwarden::updater {

namespace {

namespace log = ward::rt::log;

std::string const staging_failure = "The update could not be written to the temporary folder, so nothing was installed and no server was touched.";

std::unexpected<std::string> staging_failed(std::string_view line, int error)
{
    log::error(log_target, line, { { "error", ward::rt::errno_text(error) } });
    return std::unexpected(staging_failure);
}

} // namespace

std::string random_alnum_suffix()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // The -1 leaves out the array's closing NUL, so the index runs from 0 to 61 over 62
    // characters.
    for (int i = 0; i < 6; ++i)
        out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    return out;
}

StagedInstaller::~StagedInstaller()
{
    m_fd.reset();
    // An empty path means there is no file to delete.
    if (!m_keep && !m_path.empty())
        ::unlink(m_path.c_str());
}

std::expected<StagedInstaller, std::string> stage_installer(std::string_view bytes, std::string_view version, std::filesystem::path const& temp_folder)
{
    std::filesystem::path path;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        path = temp_folder / (std::string(staging_prefix) + std::string(version) + "-" + random_alnum_suffix() + std::string(staging_suffix));
        // O_EXCL makes the open fail if the name exists, so an existing file is not reused. That
        // case (EEXIST) draws a new suffix, up to 16 times; another error ends the loop at once.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return staging_failed("could not create a random installer staging file", errno);
    // From here the file is ours: the guard deletes it on every failure below.
    StagedInstaller writing { path, ward::rt::UniqueFd { fd } };
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return staging_failed("could not write the staged update installer", errno);
        // A write may take fewer bytes than asked, so the next round continues at the first
        // unwritten byte.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return staging_failed("could not flush the staged update installer", errno);
    if (::fchmod(fd, 0400) != 0)
        return staging_failed("could not flush the staged update installer", errno);
    // The second open happens while the first guard still owns the file, so a failure here also
    // deletes it.
    int locked = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (locked < 0)
        return staging_failed("could not lock the staged update installer", errno);
    StagedInstaller staged { path, ward::rt::UniqueFd { locked } };
    // Without this, the first guard would unlink the path on return and leave the new owner with a
    // nameless file.
    writing.keep(); // The locked one owns the file now.
    return staged;
}

std::expected<std::string, std::string> read_locked_installer(StagedInstaller const& staged)
{
    std::string bytes;
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        // The explicit offset leaves the descriptor's own position alone, so repeated reads of the
        // same installer start at byte 0.
        auto n = ::pread(staged.fd(), buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(ward::rt::errno_text(errno));
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

std::expected<std::string, std::string> hash_locked_installer(StagedInstaller const& staged)
{
    auto bytes = read_locked_installer(staged);
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    return release_trust::sha256_hex(*bytes);
}

} // namespace hostwarden::updater

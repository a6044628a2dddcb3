// The check of a downloaded archive against its pinned digest, and the install from that same descriptor.

#include <hostwarden/paldefender_gh/release_source.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <ward/core/paldefender/install_record.h>
#include <unistd.h>

namespace hostwarden::paldefender_gh {

std::expected<ward::core::paldefender::InstallReport, std::string> verify_and_install_download(ReleaseSource const& source, DownloadFile const& file,
    std::string_view tag, std::string_view asset, std::filesystem::path const& install_dir)
{
    // Looked up before the file is touched: an archive without a pin is refused without being
    // hashed.
    auto pin = pinned_sha256(source, tag, asset);
    if (!pin)
        return std::unexpected(fmt::format("PalDefender release {} asset {} has not been reviewed by this version of Hostwarden", tag, asset));
    // The download left the offset at the end of the file, where hashing would find no bytes.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0)
        return std::unexpected(fmt::format("could not rewind downloaded PalDefender archive: {}", std::strerror(errno)));

    auto digest = ward::core::paldefender::descriptor_sha256(file.fd());
    if (!digest)
        return std::unexpected(fmt::format("could not hash downloaded PalDefender archive: {}", std::strerror(digest.error())));
    // Hashing reads through the same descriptor and moves its offset, so it is rewound again for
    // the install.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0)
        return std::unexpected(fmt::format("could not rewind verified PalDefender archive: {}", std::strerror(errno)));
    // Has to stay ahead of the install call, the first step that acts on the archive's contents.
    if (*digest != pin->sha256)
        return std::unexpected(fmt::format("PalDefender release {} failed its Hostwarden SHA-256 check; refusing to install untrusted native code", tag));

    // Works from the descriptor that was hashed, so replacing the file at that path in between
    // does not change what is installed. The file itself still belongs to the caller.
    auto report = ward::core::paldefender::install_paldefender(file.fd(), file.path().string(), install_dir);
    if (!report)
        return std::unexpected(report.error().text());
    return std::move(report).value();
}

} // namespace hostwarden::paldefender_gh

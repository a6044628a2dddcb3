// The check of a downloaded archive against its pinned digest, and the install from that same descriptor.

#include <hostwarden/paldefender_gh/release_source.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <sodium.h>
#include <unistd.h>

namespace hostwarden::paldefender_gh {

std::expected<ward::core::paldefender::InstallReport, std::string> verify_and_install_download(ReleaseSource const& source, DownloadFile const& file,
    std::string_view tag, std::string_view asset, std::filesystem::path const& install_dir)
{
    auto pin = pinned_sha256(source, tag, asset);
    if (!pin)
        return std::unexpected(fmt::format("PalDefender release {} asset {} has not been reviewed by this version of Hostwarden", tag, asset));
    if (::lseek(file.fd(), 0, SEEK_SET) < 0)
        return std::unexpected(fmt::format("could not rewind downloaded PalDefender archive: {}", std::strerror(errno)));

    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto buffer = std::make_unique<std::array<unsigned char, 65536>>();
    for (;;) {
        auto n = ::read(file.fd(), buffer->data(), buffer->size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(fmt::format("could not hash downloaded PalDefender archive: {}", std::strerror(errno)));
        if (n == 0)
            break;
        crypto_hash_sha256_update(&state, buffer->data(), static_cast<std::size_t>(n));
    }
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, sum);
    static constexpr char digits[] = "0123456789abcdef";
    std::string digest;
    for (auto b : sum) {
        digest.push_back(digits[b >> 4]);
        digest.push_back(digits[b & 0x0f]);
    }
    if (::lseek(file.fd(), 0, SEEK_SET) < 0)
        return std::unexpected(fmt::format("could not rewind verified PalDefender archive: {}", std::strerror(errno)));
    if (digest != pin->sha256)
        return std::unexpected(fmt::format("PalDefender release {} failed its Hostwarden SHA-256 check; refusing to install untrusted native code", tag));

    auto report = ward::core::paldefender::install_paldefender(file.fd(), file.path().string(), install_dir);
    if (!report)
        return std::unexpected(report.error().text());
    return std::move(report).value();
}

} // namespace hostwarden::paldefender_gh

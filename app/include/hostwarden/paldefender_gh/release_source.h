#pragma once

// The application's client of PalDefender's GitHub releases: the release list and the latest release, the choice
// of the archive that belongs on a Windows server, the rules its download address must meet, the download within
// fixed caps into a private file under `paldefender/incoming`, and the SHA-256 check against the digest this build
// carries before the install engine may open it. Redirects are followed by hand, https only, to three hosts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <hostwarden/wire/gh_release.h>
#include <ward/core/paldefender/engine.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::paldefender_gh {

/// One reviewed archive: the release tag, the asset name and its SHA-256 as 64 lower-case hex digits.
struct PinnedArchive {
    std::string tag;
    std::string asset;
    std::string sha256;
};

/// The GitHub hosts; the rules bind whatever values are configured. Compared byte for byte.
struct GithubHosts {
    std::string api;
    std::string web;
    std::string objects;
    std::string release_assets;
};

inline constexpr std::uint64_t api_body_cap = 4194304;
inline constexpr std::uint64_t archive_cap = 104857600;
inline constexpr std::string_view preferred_asset_name = "PalDefender_Windows.zip";
inline constexpr std::string_view download_path_prefix = "/Brennisk/PalDefender/releases/download/";
inline constexpr std::string_view releases_path = "repos/Brennisk/PalDefender/releases";

/// Everything one command's release client works from. The application's comes from the build settings; tests
/// point it at a loopback host with their own trust store and pins.
struct ReleaseSource {
    GithubHosts hosts;
    std::vector<PinnedArchive> pins;
    /// https only; tests add `ca_file` and `connect_to`.
    ward::rt::http::Route route;
    /// Each request as a whole, body included.
    std::chrono::milliseconds timeout { 10000 };
    /// The cap on the archive's received bytes (the announced size and length always meet `archive_cap`).
    std::uint64_t streamed_cap { archive_cap };
};

/// The build's hosts and pins, https, the environment's proxy.
ReleaseSource application_release_source();

/// What the latest-release query yields: the tag and the chosen asset with its checked address.
struct ReleaseDownload {
    std::string tag;
    std::string asset_name;
    std::string url;
    std::uint64_t size { 0 };
};

/// True when the extension after the last dot of the last path component is "zip", ASCII case ignored.
bool has_zip_extension(std::string_view name);
/// The asset that belongs on a Windows server, or the refusal.
std::expected<types::GhAsset, std::string> pick_windows_release(std::string_view tag, std::vector<types::GhAsset> const& assets);
/// The pinned entry of exactly this tag and asset name.
std::optional<PinnedArchive> pinned_sha256(ReleaseSource const& source, std::string_view tag, std::string_view asset);

std::expected<std::vector<types::GhRelease>, std::string> parse_release_list(std::string_view body);
/// The release, its chosen asset, the address rules and the announced size.
std::expected<ReleaseDownload, std::string> parse_latest_release(ReleaseSource const& source, std::string_view body);

/// Whether a redirect from a chain of `requested` addresses to `next` is followed.
bool download_redirect_policy(ReleaseSource const& source, std::size_t requested, std::string_view next);
bool is_allowed_download_host(ReleaseSource const& source, std::string_view host);

/// "https://<api host>/<path>".
std::string api_url(ReleaseSource const& source, std::string_view path);

/// GETs an API address: the body as text, or the failure sentence (without the command's name).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_text(ReleaseSource source, std::string url);

/// The folder where unverified downloads stream: `<data>/paldefender/incoming`.
std::filesystem::path paldefender_incoming_dir(std::filesystem::path const& data_root);
/// The folder of archives the operator placed for install without a prompt: `<data>/paldefender/downloads`.
std::filesystem::path paldefender_downloads_dir(std::filesystem::path const& data_root);

/// A private temporary archive (0600, created new); closed and deleted when dropped.
class DownloadFile {
public:
    static ward::rt::ErrorOr<DownloadFile> create(std::filesystem::path const& folder);
    /// Holds no file.
    DownloadFile() = default;
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&& other) noexcept;
    DownloadFile(DownloadFile const&) = delete;
    DownloadFile& operator=(DownloadFile const&) = delete;
    ~DownloadFile();

    int fd() const { return m_fd.get(); }
    std::filesystem::path const& path() const { return m_path; }

private:
    DownloadFile(ward::rt::UniqueFd fd, std::filesystem::path path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
    {
    }
    ward::rt::UniqueFd m_fd;
    std::filesystem::path m_path;
};

/// Downloads the archive into a `DownloadFile` under `incoming`, or the failure sentence.
boost::asio::awaitable<std::expected<DownloadFile, std::string>> download_release_asset(ReleaseSource source, ReleaseDownload download,
                                                                                        std::filesystem::path incoming);

/// Hashes the file, compares with the pin and installs from the same descriptor. Blocking.
std::expected<ward::core::paldefender::InstallReport, std::string> verify_and_install_download(ReleaseSource const& source, DownloadFile const& file,
    std::string_view tag, std::string_view asset, std::filesystem::path const& install_dir);

} // namespace hostwarden::paldefender_gh

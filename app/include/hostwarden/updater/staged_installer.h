#pragma once
// The staged update archive: a new 0400 file in the temporary folder, held open read-only. The held descriptor
// serves every later read, so the bytes checked are the bytes unpacked. Dropping it closes the file and deletes
// it, unless the launch released it to stay behind for the next start.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <ward/rt/unique_fd.h>

namespace hostwarden::updater {

class StagedInstaller {
public:
    StagedInstaller(std::filesystem::path path, ward::rt::UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) { }
    StagedInstaller(StagedInstaller&& other) noexcept : m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)), m_keep(other.m_keep)
    {
        other.m_path.clear();
    }
    StagedInstaller& operator=(StagedInstaller&&) = delete;
    ~StagedInstaller();

    std::filesystem::path const& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    /// The file stays when this is dropped (the new build runs; the next start removes it).
    void keep() { m_keep = true; }

private:
    std::filesystem::path m_path;
    ward::rt::UniqueFd m_fd;
    bool m_keep { false };
};

/// "Hostwarden-updater-"
inline constexpr std::string_view staging_prefix = "Hostwarden-updater-";
inline constexpr std::string_view staging_suffix = ".tar.gz";

/// Writes the verified bytes as a new staging file of the temporary folder and locks it; failures are logged.
/// Six random letters and digits: the unique part of the staging file's and the unpacked folder's names.
std::string random_alnum_suffix();

std::expected<StagedInstaller, std::string> stage_installer(std::string_view bytes, std::string_view version, std::filesystem::path const& temp_folder);

/// SHA-256 hex of the whole file, read through its descriptor from offset 0.
std::expected<std::string, std::string> hash_locked_installer(StagedInstaller const&);
/// The whole file through its descriptor.
std::expected<std::string, std::string> read_locked_installer(StagedInstaller const&);

} // namespace hostwarden::updater

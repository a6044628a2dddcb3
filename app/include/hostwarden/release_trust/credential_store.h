#pragma once

// Secrets addressed by a service and a user name, one file per secret in a private folder: mode 0600 in a 0700
// folder, named by the SHA-256 of the two names, written atomically under an exclusive flock of the folder's
// lock file. The secret never reaches a log line or an error text. Blocking file work: the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace hostwarden::release_trust {

class CredentialStore {
public:
    explicit CredentialStore(std::filesystem::path folder) : m_folder(std::move(folder)) { }

    /// The secret, nothing when there is no such credential, or the read's error.
    ward::rt::ErrorOr<std::optional<std::string>> read(std::string_view service, std::string_view user) const;
    ward::rt::ErrorOr<void> write(std::string_view service, std::string_view user, std::string_view secret) const;

    /// The file that holds one credential.
    std::filesystem::path path_of(std::string_view service, std::string_view user) const;
    std::filesystem::path const& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

/// The store of the data folder: <data folder>/credentials.
inline CredentialStore data_folder_credentials(std::filesystem::path const& data_root) { return CredentialStore { data_root / "credentials" }; }

/// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace hostwarden::release_trust

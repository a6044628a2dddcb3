#pragma once
// The download of the offered release's archive: bounded, no redirects, progress thinned to one report per MiB,
// and the release key's signature checked over the bytes before anything touches the disk. Then the bytes are
// staged and verified as a release; only a trusted release lands in the install's context.

#include <boost/asio/awaitable.hpp>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/updater_context.h>
#include <optional>
#include <string>

namespace hostwarden::updater {

inline constexpr std::uint64_t progress_step = 1'048'576;

/// Thins the progress of a download: a report after each further MiB, and when a known total is reached.
class ProgressThinner {
public:
    explicit ProgressThinner(std::optional<std::uint64_t> total) : m_total(total) { }
    /// Counts a chunk; true when a report is due.
    bool add(std::uint64_t length);
    std::uint64_t received() const { return m_received; }
    std::optional<std::uint64_t> total() const { return m_total; }

private:
    std::optional<std::uint64_t> m_total;
    std::uint64_t m_received { 0 };
    std::uint64_t m_last_reported { 0 };
};

/// Nothing when the trusted, locked archive lies in `install`; else the operator's sentence.
boost::asio::awaitable<std::optional<std::string>> fetch_installer(commands::StateMap const& state, InstallContext& install,
    UpdaterContext const& updater, release_trust::CheckedRelease const& release);

} // namespace hostwarden::updater

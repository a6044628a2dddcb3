#pragma once
// What the self-update takes from the build and the running program: the origin and release key, the running
// version, and how an install treats this machine (where the program folder and the temporary folder are, the
// publisher pins, the download's limits, and how the process ends once the new build runs). The setup step
// registers the application's own; tests build one over temporary folders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <hostwarden/context/app_context.h>
#include <hostwarden/release_trust/manifest_check.h>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::updater {

inline constexpr std::string_view log_target = "hostwarden_lib::updater";

struct InstallPolicy {
    /// The folder the running program was started from; the whole folder is swapped for the new build.
    std::filesystem::path program_folder;
    std::filesystem::path temp_folder;
    /// Allowed release key digests (SHA-256 hex of the 32-byte minisign key), comma-separated; empty: none is
    /// allowed and every install ends as a rehearsal.
    std::string publisher_pins;
    /// The arguments the new build is started with: this process's own, without the program path.
    std::vector<std::string> arguments;
    std::uint64_t download_cap { 268'435'456 };
    std::chrono::milliseconds download_timeout { 900'000 };
    std::chrono::milliseconds cancel_poll { 200 };
    /// Ends the process once the new build runs: the log is flushed and the process leaves with status 0.
    /// Tests keep the process and let the launch return.
    std::function<void()> exit_process;
    /// Runs between a clean drain and the go-ahead (tests: a close click in that moment).
    std::function<void()> before_go_ahead;
    /// Swaps two folders atomically; answers 0 or an errno value. Tests make it fail.
    std::function<int(std::filesystem::path const&, std::filesystem::path const&)> exchange;
};

struct UpdaterContext {
    context::UpdaterSettings updater;
    std::string running_version;
    InstallPolicy policy;

    release_trust::UpdateCheckContext check_context(std::optional<std::filesystem::path> data_root) const
    {
        return { updater, running_version, std::move(data_root) };
    }
};

/// The pins this build carries (the HOSTWARDEN_PUBLISHER_KEY_PINS build setting).
std::string built_in_publisher_pins();

/// The folder of /proc/self/exe.
std::optional<std::filesystem::path> running_program_folder();

/// The application's policy: the running program's folder, the system temporary folder, the built-in pins, the
/// given arguments, and the real folder exchange and process exit.
InstallPolicy application_install_policy(std::vector<std::string> arguments);

/// This process's arguments without the program path (/proc/self/cmdline).
std::vector<std::string> own_arguments();

/// renameat2 with RENAME_EXCHANGE.
int exchange_folders(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace hostwarden::updater

#pragma once
// The state an install shares beyond one of its steps: whether one runs, whether the operator asked to cancel it,
// the last state the window was told, and the per-install context that carries the staged archive from the
// download to the launch. Dropping the context drops a staged archive still in it (closed and deleted).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <hostwarden/shell/typed_event.h>
#include <hostwarden/updater/staged_installer.h>
#include <hostwarden/wire/app_records.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hostwarden::commands {
class StateMap;
}

namespace hostwarden::updater {

/// The payload of "app-update-install-state".
struct InstallStateEvent {
    static constexpr std::string_view type_name = "AppUpdateInstallState";
    static constexpr std::string_view module_path = "hostwarden_lib::updater";
    AppUpdateInstallState state;
};
std::string write_event_payload(InstallStateEvent const&);

/// Process-wide: true from an install's claim until it ends, however it ends.
std::atomic<bool>& install_running();
/// Process-wide: cleared when an install starts, set by the cancel command.
std::atomic<bool>& cancel_requested();

/// The last reported state, or nothing since the last claim.
std::optional<AppUpdateInstallState> last_install_state();
void clear_last_install_state();

/// Claims the install-running flag; the guard releases it when dropped. Nothing when one runs already.
class InstallClaim {
public:
    static std::optional<InstallClaim> take();
    InstallClaim(InstallClaim&& other) noexcept : m_owned(std::exchange(other.m_owned, false)) { }
    InstallClaim& operator=(InstallClaim&&) = delete;
    ~InstallClaim();

private:
    InstallClaim() = default;
    bool m_owned { true };
};

/// Records the state as the latest and emits it; a window that cannot be reached is logged, never fatal.
void report_install_state(commands::StateMap const& state, AppUpdateInstallState install_state);
/// Reports `Failed` with the message (and whether the operator cancelled) and hands the message back.
std::string fail_install(commands::StateMap const& state, std::string message, bool cancelled = false);
/// Ends when the cancel-requested flag is set; looks every `poll`.
boost::asio::awaitable<void> wait_for_cancel(std::chrono::milliseconds poll);

/// One install's context: the staged archive slot.
class InstallContext {
public:
    void put(StagedInstaller staged)
    {
        std::lock_guard lock { m_mutex };
        m_staged.emplace(std::move(staged));
    }
    std::optional<StagedInstaller> take()
    {
        std::lock_guard lock { m_mutex };
        return std::exchange(m_staged, std::nullopt);
    }

private:
    std::mutex m_mutex;
    std::optional<StagedInstaller> m_staged;
};

} // namespace hostwarden::updater

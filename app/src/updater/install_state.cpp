/*
 * Holds the process-wide record of an update install: whether one runs, whether a cancel was asked
 * for, and the last state reported. The state sits behind a mutex and the two flags are atomics,
 * so different threads may use them. A claim raises the running flag and lowers it when destroyed,
 * which keeps installs that take one from overlapping. A report is stored first and then sent out
 * as an event.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/updater_context.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/rt/log.h>

namespace hostwarden::updater {

namespace {

std::mutex& state_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<AppUpdateInstallState>& state_slot()
{
    static std::optional<AppUpdateInstallState> slot;
    return slot;
}

} // namespace

std::string write_event_payload(InstallStateEvent const& event)
{
    wire::JsonWriter out;
    write_install_state(out, event.state);
    return out.take();
}

std::atomic<bool>& install_running()
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& cancel_requested()
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::optional<AppUpdateInstallState> last_install_state()
{
    std::lock_guard lock { state_mutex() };
    return state_slot();
}

void clear_last_install_state()
{
    std::lock_guard lock { state_mutex() };
    state_slot().reset();
}

std::optional<InstallClaim> InstallClaim::take()
{
    bool expected = false;
    // Test and set are one step: of two callers arriving together, one gets the claim and the
    // other gets nothing.
    if (!install_running().compare_exchange_strong(expected, true))
        return std::nullopt;
    return InstallClaim {};
}

InstallClaim::~InstallClaim()
{
    // Only an owning claim lowers the flag; a reset by any other could mark a running install as
    // ended.
    if (m_owned)
        install_running().store(false);
}

void report_install_state(commands::StateMap const& state, AppUpdateInstallState install_state)
{
    {
        // The lock covers only the copy, so a slow send can't hold up last_install_state, and a
        // failed send still leaves the state readable.
        std::lock_guard lock { state_mutex() };
        state_slot() = install_state;
    }
    if (auto emitted = shell::emit_event(state, InstallStateEvent { std::move(install_state) }); !emitted)
        ward::rt::log::warn(log_target, "could not report the update install state to the window", { { "error", emitted.error().message } });
}

std::string fail_install(commands::StateMap const& state, std::string message, bool cancelled)
{
    report_install_state(state, install::Failed { message, cancelled });
    return message;
}

// Ends at once if the flag is already set, otherwise about one poll period after it is set at the
// latest. It has no other normal end, so a caller must race it against work and cancel it when the
// work wins.
boost::asio::awaitable<void> wait_for_cancel(std::chrono::milliseconds poll)
{
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor };
    while (!cancel_requested().load()) {
        timer.expires_after(poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

} // namespace hostwarden::updater

/*
 * Saves one instance and asks its server to stop over REST, for use when the session ends. Before
 * the save and again before the shutdown request, the code checks that the recorded process is
 * still the one behind the configured port, because both calls go to whatever listens there. The
 * check compares the runtime record with the spec and then asks the two ownership probes, on the
 * blocking pool. Failures are only logged, so the caller learns when a flush has ended but not
 * how.
 */
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <hostwarden/exit/session_end_flush.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "exit/log_target.h"

namespace hostwarden::exit {

namespace {

namespace asio = boost::asio;

// Component by component: the kind of separator and a trailing one make no difference, letter case does.
std::filesystem::path comparable(std::filesystem::path const& path)
{
    auto normal = path.lexically_normal();
    // The normal form of "/srv/pal/" still ends in a separator and so has no file name; its parent
    // path is "/srv/pal", equal to the form without the slash. The work is purely on the text:
    // links are not resolved and the disk is not read.
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

// The check reads the record from disk and queries processes, which would stall the executor's
// thread. The closure owns its arguments, so nothing refers to the caller while the pool runs it;
// probes must not be null.
asio::awaitable<bool> listener_owned_on_pool(std::filesystem::path data_root, ward::core::InstanceSpec spec, std::shared_ptr<OwnershipProbes const> probes)
{
    auto work = [data_root = std::move(data_root), spec = std::move(spec), probes = std::move(probes)] {
        return rest_listener_owned(data_root, spec, *probes);
    };
    co_return co_await ward::rt::on_blocking_pool(std::move(work));
}

} // namespace

OwnershipProbes system_ownership_probes()
{
    // Probes are passed in as functions so that rest_listener_owned itself does not depend on the
    // running system.
    return {
        .identity = [](ward::core::RuntimeRecord const& record) {
            // A pid alone may have been reused, so the start time, executable, install folder and
            // boot id from the record are compared as well.
            return ward::proc::probe_pid_identity(record.pid, record.process_start_time, record.exe, record.install_dir, record.boot_id);
        },
        .listener = [](std::uint16_t port, std::uint32_t pid) {
            std::uint32_t const pids[] = { pid };
            return ward::proc::tcp_listener_owner(port, pids);
        },
    };
}

// Every test must pass, and a missing record means no. The record has to describe this instance
// with its present folder and port: if the port was changed in the spec while the server kept
// running on the old one, the answer is false. Identity comes before the listener test, since
// owning the port proves nothing if the pid now belongs to another process.
bool rest_listener_owned(std::filesystem::path const& data_root, ward::core::InstanceSpec const& spec, OwnershipProbes const& probes)
{
    auto record = ward::core::load_runtime_record(data_root, spec.id);
    if (!record || record->instance_id != spec.id)
        return false;
    if (comparable(record->install_dir) != comparable(spec.install_dir) || record->rest_port != spec.ports.rest)
        return false;
    if (!probes.identity(*record))
        return false;
    // NB: only OwnedByTree proves the pid alone listens. Unknown (an owner Linux hides from us: another user's
    // process, or one gone between the reads) is a stranger until shown otherwise: the password must not reach it.
    return probes.listener(record->rest_port, record->pid).kind == ward::proc::ListenerVerdict::Kind::OwnedByTree;
}

asio::awaitable<void> flush_instance_for_session_end(ward::core::InstanceSpec spec, std::filesystem::path data_root,
                                                     std::shared_ptr<ward::instance::InstanceManager> manager,
                                                     std::shared_ptr<OwnershipProbes const> probes)
{
    auto const instance = spec.id.text();
    // Auto-restart is disarmed first, since the shutdown request below could otherwise be answered
    // by starting the server again. If this fails, the flush goes on, because saving the world
    // matters more.
    auto disarmed = co_await ward::instance::command_instance(manager, spec.id, ward::instance::command::SetAutoRestart { false });
    if (!disarmed)
        ward::rt::log::warn(log_target, "could not disarm auto-restart for the session end", { { "instance", instance }, { "error", disarmed.error().text() } });

    if (!co_await listener_owned_on_pool(data_root, spec, probes)) {
        ward::rt::log::error(log_target,
                             "refusing the session-end REST calls because the recorded PalServer process does not exclusively own this instance's configured listener",
                             { { "instance", instance } });
        co_return;
    }
    auto const& factory = manager->services().control_plane_factory;
    if (!factory || !*factory)
        co_return;
    auto control = (*factory)(spec);
    auto saved = co_await control->save();
    // The budget ran out while the save was on its way: no further REST call for this instance.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return;
    // A failed save does not end the flush; the shutdown request is still tried.
    if (!saved)
        ward::rt::log::error(log_target, "the session-end save failed; this world may lose everything since its last autosave",
                             { { "instance", instance }, { "error", saved.error().text() } });

    // The save may take long enough for the server to exit and another process to take the port,
    // so the earlier answer can't be reused.
    if (!co_await listener_owned_on_pool(data_root, spec, probes)) {
        ward::rt::log::error(log_target,
                             "the PalServer process or REST listener changed during the session-end save; refusing to send the shutdown request to the replacement endpoint",
                             { { "instance", instance } });
        co_return;
    }
    if (auto shut = co_await control->shutdown(std::string { session_end_broadcast }, 0); !shut)
        ward::rt::log::warn(log_target, "the session-end shutdown request failed; the system will end the process anyway when the session tears down",
                            { { "instance", instance }, { "error", shut.error().text() } });
}

} // namespace hostwarden::exit

/*
 * Keeps the registry of instances and turns a registration into an actor with its forwarder tasks.
 * Registration runs under the caller's entries lock, wires the services into the actor, then
 * spawns the tasks that carry state changes and, where configured, notes onwards. Lookups hold the
 * entries lock briefly and return copies, so callers go on without it. Free functions find an
 * install's world directory and refuse ports that are already claimed. Stopping cancels the tasks
 * and waits for them to end.
 */
#include <ward/instance/manager/registry.h>

#include <algorithm>
#include <system_error>
#include <ward/core/save/layout.h>
#include <ward/instance/schedule/standard_actions.h>
#include <ward/instance/schedule/arming.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

// Clamps at the largest duration instead of overflowing. The test subtracts from max because a + b
// could itself overflow; a negative b cannot exceed max and is simply added.
std::chrono::milliseconds saturating_add(std::chrono::milliseconds a, std::chrono::milliseconds b)
{
    constexpr auto max = std::chrono::milliseconds::max();
    if (b.count() > 0 && a > max - b)
        return max;
    return a + b;
}

} // namespace

// A later code for the same id replaces the earlier one. A stored nullopt is still an entry,
// distinct from nothing being remembered.
void ExitCodes::remember(core::InstanceId id, std::optional<std::int32_t> code)
{
    std::lock_guard lock { m_mutex };
    m_codes[id] = code;
}

// The outer optional says whether anything was remembered, the inner one is the remembered value.
// After remember(id, nullopt) the first call returns an engaged optional holding nullopt and the
// next returns an empty one, because the entry is consumed. Lookup and removal share one lock, so
// two callers cannot both get the same entry.
std::optional<std::optional<std::int32_t>> ExitCodes::take(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    auto found = m_codes.find(id);
    if (found == m_codes.end())
        return std::nullopt;
    auto code = found->second;
    m_codes.erase(found);
    return code;
}

// Gives the same two-level answer as take, but leaves the entry for the next reader.
std::optional<std::optional<std::int32_t>> ExitCodes::find(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_codes.find(id);
    if (found == m_codes.end())
        return std::nullopt;
    return found->second;
}

void ExitCodes::clear()
{
    std::lock_guard lock { m_mutex };
    m_codes.clear();
}

// The entries lock is held by the caller: the entries lock comes before the scheduler lock.
void InstanceManager::arm_scheduler(LockedEntries&, core::InstanceSpec const& spec) { instance::arm_scheduler(*this, spec); }

core::CoreError unknown_instance(core::InstanceId id) { return core::CoreError::invalid_spec(fmt::format("unknown instance {}", id.text())); }

InstanceManager::InstanceManager(boost::asio::any_io_executor executor, ManagerServices services)
    : m_services(std::move(services))
    , m_tasks(std::move(executor), "instance manager")
    , m_world_ops(m_services.world_ops ? m_services.world_ops : WorldOpState::make())
{
    // Set in the constructor so that the actions are in place before an instance can arm the
    // scheduler.
    m_scheduler.set_actions(standard_schedule_actions());
}

// Falls back to the ordinary factory when no separate probe factory is set, and gives nullptr when
// there is neither, so callers must be ready for an instance without a control plane.
core::ControlPlaneHandle InstanceManager::probe_control_plane(core::InstanceSpec const& spec) const
{
    if (m_services.probe_control_plane_factory)
        return (*m_services.probe_control_plane_factory)(spec);
    if (m_services.control_plane_factory)
        return (*m_services.control_plane_factory)(spec);
    return nullptr;
}

// The unnamed LockedEntries parameter makes the caller show that it holds the entries lock. The
// entry is not inserted here: the caller gets the handle and has to store it.
ActorHandle InstanceManager::register_instance(LockedEntries&, InstanceRegistration registration)
{
    // This refers into registration, so the moves below may take its other members but must leave
    // spec alone, as it is read down to the forwarders.
    auto const& spec = registration.spec;
    auto [note_sender, note_receiver] = make_note_channel();

    ActorSpawn spawn;
    spawn.spec = spec;
    spawn.initial_state = std::move(registration.initial_state);
    spawn.seams.steam = m_services.steam;
    spawn.seams.owner = m_schedule_context;
    if (m_services.control_plane_factory)
        spawn.seams.control = (*m_services.control_plane_factory)(spec); // Once per registration.
    spawn.seams.control_factory = m_services.control_plane_factory;
    spawn.seams.process_control = m_services.process_control;
    if (m_services.rest_proofs)
        spawn.seams.rest_proof = m_services.rest_proofs->for_instance(spec.id);
    spawn.seams.clock = m_services.clock;
    spawn.notes = std::move(note_sender);
    spawn.policy = m_services.policy;
    spawn.findings.live_process = std::move(registration.adopted);
    spawn.findings.stop_requested = registration.stop_requested;
    // The watch is copied into the callback, because registration ends with this call while the
    // actor may ask later.
    if (registration.survivor) {
        spawn.findings.orphan = OrphanRecord {
            .pid = registration.survivor->pid,
            .still_running = [watch = *registration.survivor] { return watch.still_running(); },
        };
    }
    // Without process control's functions nothing is ever reattached, so no record is written either.
    if (m_services.process_functions)
        spawn.findings.data_root = m_services.data_root;
    spawn.quarantine_reason = std::move(registration.quarantine_reason);

    auto handle = spawn_actor(m_tasks, std::move(spawn));
    auto const instance = spec.id.text();

    // `take` reads the state and marks it seen in one step, so the forwarder's first change is a real one.
    auto states = handle.state;
    auto initial = states.take();
    StateForwarderInput forwarder {
        .instance = spec.id,
        .slug = spec.slug,
        .install_dir = spec.install_dir,
        .states = std::move(states),
        .initial = std::move(initial),
        .events = m_events,
        .notifier = m_services.notifier,
        .steam = m_services.steam,
        .worker = m_services.notification_worker,
    };
    m_tasks.spawn(run_state_forwarder(std::move(forwarder)), "state forwarder " + instance);

    // Without a note forwarder the receiving end is destroyed when this function returns, so
    // nobody reads the actor's notes.
    if (m_services.note_forwarder) {
        NoteForwarderInput notes {
            .instance = spec.id,
            .slug = spec.slug,
            .install_dir = spec.install_dir,
            .notes = std::move(note_receiver),
            .events = m_events,
            .notifier = m_services.notifier,
            .exit_codes = m_exit_codes,
        };
        m_tasks.spawn(m_services.note_forwarder(std::move(notes)), "note forwarder " + instance);
    }
    return handle;
}

std::map<core::InstanceId, InstanceEntry> InstanceManager::entries_snapshot()
{
    auto held = lock_entries();
    return held.entries();
}

core::CoreErrorOr<InstanceEntry> InstanceManager::instance_entry(core::InstanceId id)
{
    auto held = lock_entries();
    auto found = held.entries().find(id);
    if (found == held.entries().end())
        return core::fail(unknown_instance(id));
    return found->second;
}

core::CoreErrorOr<ActorHandle> InstanceManager::actor_handle(core::InstanceId id)
{
    auto held = lock_entries();
    auto found = held.entries().find(id);
    if (found == held.entries().end())
        return core::fail(unknown_instance(id));
    return found->second.handle;
}

core::CoreErrorOr<core::InstanceSpec> InstanceManager::instance_spec(core::InstanceId id)
{
    auto spec = find_instance_spec(id);
    if (!spec)
        return core::fail(unknown_instance(id));
    return std::move(*spec);
}

std::optional<core::InstanceSpec> InstanceManager::find_instance_spec(core::InstanceId id)
{
    auto held = lock_entries();
    auto found = held.entries().find(id);
    if (found == held.entries().end())
        return std::nullopt;
    return found->second.spec;
}

std::optional<InstanceState> InstanceManager::instance_state(core::InstanceId id)
{
    auto held = lock_entries();
    auto found = held.entries().find(id);
    if (found == held.entries().end())
        return std::nullopt;
    return found->second.handle.state.current();
}

// One lock covers the whole walk, so no entry appears or vanishes halfway. The result follows the
// order of the map's ids.
std::vector<std::pair<core::InstanceSpec, InstanceState>> InstanceManager::list_instances()
{
    auto held = lock_entries();
    std::vector<std::pair<core::InstanceSpec, InstanceState>> out;
    out.reserve(held.entries().size());
    for (auto const& [id, entry] : held.entries())
        out.emplace_back(entry.spec, entry.handle.state.current());
    return out;
}

// The floor is exit_timeout plus the shutdown wait plus 210 seconds. With a 60 s timeout and a 30
// s wait it is 300 s: a request for 120 s is raised to 300 s, one for 400 s is kept. Saturation
// stops a huge exit_timeout from wrapping into a small floor.
std::chrono::milliseconds InstanceManager::apply_shutdown_budget_floor(std::chrono::milliseconds requested) const
{
    auto const& policy = m_services.policy;
    auto floor = saturating_add(saturating_add(policy.exit_timeout, std::chrono::seconds(policy.shutdown_wait_secs)), std::chrono::seconds(210));
    if (requested < floor) {
        rt::log::debug(registry_target, "the requested shutdown budget is shorter than a legitimate graceful stop; raising it to the actor policy's floor",
            { { "requested_secs", std::chrono::duration_cast<std::chrono::seconds>(requested).count() },
                { "floor_secs", std::chrono::duration_cast<std::chrono::seconds>(floor).count() } });
        return floor;
    }
    return requested;
}

void InstanceManager::publish_log_event(core::InstanceId id, std::string text, event::LogNotice notice) const
{
    publish_log_event(id, event::Log { .message = std::move(text), .notice = notice });
}

void InstanceManager::publish_log_event(core::InstanceId id, event::Log line) const
{
    publish_event(m_events, make_event(id, std::move(line)));
}

// A missing folder means there are no worlds and gives an empty list; any other failure to open it
// is an error.
core::CoreErrorOr<std::vector<fs::path>> list_world_dirs(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator entries { folder, error };
    if (error == std::errc::no_such_file_or_directory)
        return std::vector<fs::path> {};
    if (error)
        return core::fail(core::CoreError::io(fmt::format("could not read {}: {}", folder.string(), error.message()), error.value()));
    std::vector<fs::path> worlds;
    for (auto it = entries; it != fs::directory_iterator {}; it.increment(error)) {
        if (error)
            break; // An entry that cannot be read ends the listing with what was read.
        std::error_code kind_error;
        // symlink_status: a link to a directory is not a world.
        if (!fs::is_directory(it->symlink_status(kind_error)) || kind_error)
            continue;
        if (!core::save::is_live_world_dir_name(it->path().filename().string()))
            continue;
        worlds.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the list, and the names in find_world_dir's
    // error, come out in a fixed order.
    std::stable_sort(worlds.begin(), worlds.end());
    return worlds;
}

// Succeeds only with exactly one world, since several give no ground for picking one. With worlds
// A and B the error lists them as "A, B".
core::CoreErrorOr<fs::path> find_world_dir(fs::path const& install_dir)
{
    auto folder = install_dir / "Pal" / "Saved" / "SaveGames" / "0";
    auto worlds = list_world_dirs(folder);
    if (!worlds)
        return core::fail(std::move(worlds).error());
    if (worlds->size() == 1)
        return worlds->front();
    if (worlds->empty())
        return core::fail(core::CoreError::invalid_spec(fmt::format("{} holds no world directory", folder.string())));
    std::string names;
    for (auto const& world : *worlds) {
        if (!names.empty())
            names += ", ";
        names += world.filename().string();
    }
    return core::fail(core::CoreError::invalid_spec(
        fmt::format("{} holds {} world directories ({}); exactly one is expected", folder.string(), worlds->size(), names)));
}

// The claims must hold only other instances' ports, or an instance would clash with itself; its
// own query port is therefore passed separately. With 27015 as that port, asking for 27015 fails
// at the second test even when nobody else claims it.
core::CoreErrorOr<void> check_port_claim(PortClaims const& claims, std::uint16_t port, std::uint16_t own_query_port, std::string_view key)
{
    if (auto other = claims.find(port); other != claims.end()) {
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "{} {} is already claimed by the instance {}; the save was refused whole rather than leaving two servers fighting over one port. Pick a different port, or change {} first.",
            key, port, other->second, other->second)));
    }
    if (port == own_query_port)
        return core::fail(core::CoreError::invalid_spec(fmt::format("{} {} is this instance's own Steam query port; nothing was saved", key, port)));
    return {};
}

// The cancel has to come first: join waits for the tasks to end, and without it could wait as long
// as they keep running.
boost::asio::awaitable<void> InstanceManager::stop()
{
    m_tasks.cancel(boost::asio::cancellation_type::terminal);
    co_await m_tasks.join();
}

} // namespace ward::instance

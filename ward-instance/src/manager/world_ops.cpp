#include <ward/instance/manager/world_ops.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/manager/occupancy.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

core::CoreError refusal(std::string_view verb, std::string_view slug, std::string_view reason)
{
    return core::CoreError::invalid_spec(fmt::format("refusing to {} {}: {}", verb, slug, reason));
}

core::CoreError wrong_state(WorldOpRequest const& request, InstanceState const& seen)
{
    return refusal(request.verb, request.spec.slug,
        fmt::format("the instance must be Stopped (or Broken with no live process), it is {}", state_phrase(seen)));
}

bool stopped_or_broken(InstanceState const& state) { return state.is<state::Stopped>() || state.is<state::Broken>(); }

/// A server answers for the install: logged, published as ForeignServer, refused. The caller drops its guard.
core::CoreError refuse_served_install(WorldOpRequest const& request, OccupancyProbe::Serving const& serving)
{
    rt::log::error(world_ops_target, "refusing a world-mutating operation: this install is already being served",
        { { "instance", request.spec.id }, { "slug", request.spec.slug }, { "world_guid", serving.world_guid }, { "verb", request.verb } });
    if (request.on_foreign_server)
        request.on_foreign_server(serving.world_guid, serving.world_in_install);
    return refusal(request.verb, request.spec.slug, served_install_text(request.spec.slug, serving.world_guid, serving.world_in_install));
}

} // namespace

bool WorldOpState::world_op_holds(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    return m_owners.contains(id);
}

bool WorldOpState::claim_for_delete(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    if (m_owners.contains(id))
        return false;
    m_being_deleted.insert(id);
    return true;
}

std::vector<core::InstanceId> WorldOpState::world_op_owners() const
{
    std::lock_guard lock { m_mutex };
    return { m_owners.begin(), m_owners.end() };
}

void WorldOpState::close_world_op_gate()
{
    rt::log::info(world_ops_target, "refusing new restores, migrations, repairs and cold backups: an update is being installed");
    std::lock_guard lock { m_mutex };
    m_update_gate_closed = true;
}

void WorldOpState::reopen_world_op_gate()
{
    if (update_gate_closed())
        rt::log::info(world_ops_target, "the update is no longer on its way to an installer; world-mutating operations are allowed again");
    std::lock_guard lock { m_mutex };
    m_update_gate_closed = false;
}

bool WorldOpState::update_gate_closed() const
{
    std::lock_guard lock { m_mutex };
    return m_update_gate_closed;
}

bool WorldOpState::try_claim_world_op(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    if (m_update_gate_closed || m_being_deleted.contains(id))
        return false;
    return m_owners.insert(id).second;
}

StartupSweepHold WorldOpState::hold_for_startup_sweep(std::shared_ptr<WorldOpState> state, std::vector<core::InstanceId> ids)
{
    state->m_startup_sweeps.modify([&ids](auto& held) {
        for (auto const& id : ids)
            ++held[id];
    });
    return StartupSweepHold { std::move(state), std::move(ids) };
}

void WorldOpState::end_startup_sweep(core::InstanceId id)
{
    m_startup_sweeps.modify([id](auto& held) {
        auto found = held.find(id);
        if (found != held.end() && --found->second == 0)
            held.erase(found);
    });
}

bool WorldOpState::startup_sweep_pending(core::InstanceId id) const { return m_startup_sweeps.current().contains(id); }

asio::awaitable<bool> WorldOpState::startup_sweep_finished(core::InstanceId id) const
{
    // Subscribed before the first look, so a release between the look and the wait is a change the wait sees.
    auto sweeps = m_startup_sweeps.subscribe();
    auto held = sweeps.take();
    while (held.contains(id)) {
        auto changed = co_await sweeps.changed();
        if (!changed)
            co_return false;
        held = std::move(*changed);
    }
    co_return true;
}

StartupSweepHold::StartupSweepHold(std::shared_ptr<WorldOpState> state, std::vector<core::InstanceId> ids)
    : m_state(std::move(state))
    , m_held(std::move(ids))
{
}

StartupSweepHold::StartupSweepHold(StartupSweepHold&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
    , m_held(std::exchange(other.m_held, {}))
{
}

StartupSweepHold& StartupSweepHold::operator=(StartupSweepHold&& other) noexcept
{
    if (this != &other) {
        release_all();
        m_state = std::exchange(other.m_state, nullptr);
        m_held = std::exchange(other.m_held, {});
    }
    return *this;
}

StartupSweepHold::~StartupSweepHold() { release_all(); }

void StartupSweepHold::release(core::InstanceId id)
{
    auto found = std::find(m_held.begin(), m_held.end(), id);
    if (found == m_held.end())
        return;
    m_held.erase(found);
    m_state->end_startup_sweep(id);
}

void StartupSweepHold::release_all()
{
    if (auto state = std::exchange(m_state, nullptr)) {
        for (auto const& id : std::exchange(m_held, {}))
            state->end_startup_sweep(id);
    }
}

std::optional<InstanceHold> WorldOpState::enter_command(std::shared_ptr<WorldOpState> state, core::InstanceId id)
{
    {
        std::lock_guard lock { state->m_mutex };
        if (state->m_deletes.contains(id) || state->m_being_deleted.contains(id))
            return std::nullopt;
        ++state->m_commands[id];
    }
    return InstanceHold { std::move(state), id, &WorldOpState::leave_command };
}

std::optional<InstanceHold> WorldOpState::begin_delete(std::shared_ptr<WorldOpState> state, core::InstanceId id)
{
    {
        std::lock_guard lock { state->m_mutex };
        if (state->m_commands.contains(id) || !state->m_deletes.insert(id).second)
            return std::nullopt;
    }
    return InstanceHold { std::move(state), id, &WorldOpState::end_delete };
}

void WorldOpState::leave_command(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    auto found = m_commands.find(id);
    if (found != m_commands.end() && --found->second == 0)
        m_commands.erase(found);
}

void WorldOpState::end_delete(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    m_deletes.erase(id);
}

InstanceHold::InstanceHold(std::shared_ptr<WorldOpState> state, core::InstanceId id, End end)
    : m_state(std::move(state))
    , m_instance(id)
    , m_end(end)
{
}

InstanceHold::InstanceHold(InstanceHold&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
    , m_instance(other.m_instance)
    , m_end(other.m_end)
{
}

InstanceHold::~InstanceHold()
{
    if (m_state)
        ((*m_state).*m_end)(m_instance);
}

core::CoreError being_deleted_refusal(std::string_view action, std::string_view slug)
{
    return core::CoreError::invalid_spec(fmt::format("{} is not possible while {} is being deleted.", action, slug));
}

void WorldOpState::release(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    m_owners.erase(id);
}

std::optional<WorldOpGuard> WorldOpGuard::claim(std::shared_ptr<WorldOpState> state, core::InstanceId id)
{
    if (!state->try_claim_world_op(id))
        return std::nullopt;
    return WorldOpGuard { std::move(state), id };
}

WorldOpGuard::WorldOpGuard(std::shared_ptr<WorldOpState> state, core::InstanceId id)
    : m_state(std::move(state))
    , m_instance(id)
{
}

WorldOpGuard::WorldOpGuard(WorldOpGuard&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
    , m_permit(std::exchange(other.m_permit, std::nullopt))
    , m_instance(other.m_instance)
{
}

WorldOpGuard& WorldOpGuard::operator=(WorldOpGuard&& other) noexcept
{
    if (this != &other) {
        end();
        m_state = std::exchange(other.m_state, nullptr);
        m_permit = std::exchange(other.m_permit, std::nullopt);
        m_instance = other.m_instance;
    }
    return *this;
}

WorldOpGuard::~WorldOpGuard() { end(); }

bool WorldOpGuard::try_take_install_permit(InstallPermits& permits)
{
    if (m_permit)
        return true;
    m_permit = permits.try_acquire();
    return m_permit.has_value();
}

void WorldOpGuard::end()
{
    // The permit first: once the claim is gone a new operation may be granted, and it must find the permit free.
    m_permit.reset();
    if (auto state = std::exchange(m_state, nullptr))
        state->release(m_instance);
}

asio::awaitable<core::CoreErrorOr<WorldOpGuard>> begin_world_op(std::shared_ptr<WorldOpState> state, WorldOpRequest request)
{
    auto const& spec = request.spec;
    // The start-up sweep's claim is no operation to refuse for: it ends on its own, soon.
    if (!co_await state->startup_sweep_finished(spec.id))
        co_return core::fail(core::CoreError::cancelled(fmt::format(
            "the request to {} {} was called off while it waited for the start-up clean-up of that instance's folders; nothing was changed", request.verb, spec.slug)));
    auto const first_seen = request.state.current();

    auto guard = WorldOpGuard::claim(state, spec.id);
    if (guard && !guard->try_take_install_permit(*request.install_permits))
        guard.reset(); // The actor holds the install: as busy as a claim held elsewhere.
    if (!guard) {
        if (state->update_gate_closed())
            co_return core::fail(refusal(request.verb, spec.slug,
                "an update is being installed, so Hostwarden is not starting anything that writes to a world; try again once it has finished"));
        if (stopped_or_broken(first_seen))
            co_return core::fail(refusal(request.verb, spec.slug, "another restore, migration, WorldOption repair or backup is already running against this instance"));
        co_return core::fail(wrong_state(request, first_seen));
    }

    // Claim and permit are held from here on: the actor cannot start the server while the probes run.
    auto const second_seen = request.state.current();
    if (!stopped_or_broken(second_seen))
        co_return core::fail(wrong_state(request, second_seen));

    auto proving = prove_install_idle(std::move(request)); // NB: named first (g++ 12, temporaries in a co_await).
    auto idle = co_await std::move(proving);
    if (!idle)
        co_return core::fail(std::move(idle).error());
    co_return std::move(*guard);
}

asio::awaitable<core::CoreErrorOr<void>> prove_install_idle(WorldOpRequest request)
{
    auto const& spec = request.spec;
    auto first = co_await probe_occupancy(spec, request.control, request.processes, first_world_op_probe_budget, *request.clock);
    if (first.idle())
        co_return core::CoreErrorOr<void> {};
    if (auto const* serving = first.serving())
        co_return core::fail(refuse_served_install(request, *serving));

    rt::log::warn(world_ops_target, "the occupancy probe guarding this world-mutating operation ran out of budget; retrying once with a larger one before refusing",
        { { "instance", spec.id }, { "slug", spec.slug }, { "rest_port", spec.ports.rest }, { "budget_ms", second_world_op_probe_budget.count() },
            { "verb", request.verb } });
    auto second = co_await probe_occupancy(spec, request.control, request.processes, second_world_op_probe_budget, *request.clock);
    if (second.idle())
        co_return core::CoreErrorOr<void> {};
    if (auto const* serving = second.serving())
        co_return core::fail(refuse_served_install(request, *serving));

    auto const& unsettled = *second.unsettled();
    auto const& reason = unsettled.text;
    rt::log::error(world_ops_target,
        "refusing a world-mutating operation: two occupancy probes in a row settled nothing, so this install cannot be shown to be idle",
        { { "instance", spec.id }, { "slug", spec.slug }, { "rest_port", spec.ports.rest }, { "verb", request.verb }, { "reason", reason } });
    // Nothing listens on the port when the process table is what could not be settled: the lead is the process.
    auto const lead = unsettled.lead == OccupancyProbe::Unsettled::Lead::NamedProcess
        ? std::string { "Check the process named there and stop it if it runs this install, then try again." }
        : fmt::format("Check what is listening on port {} and stop it, then try again.", spec.ports.rest);
    co_return core::fail(refusal(request.verb, spec.slug,
        fmt::format("Hostwarden could not establish whether anything is already serving this install. Two probes in a row settled nothing \u2014 the "
                    "second one within {} ms \u2014 and the last said: {}. This operation replaces or rewrites the world, so it is refused rather than "
                    "run blind. {}",
            second_world_op_probe_budget.count(), reason, lead)));
}

std::string_view state_phrase(InstanceState const& state)
{
    switch (state.kind()) {
    case StateKind::NotInstalled:
        return "not installed";
    case StateKind::Installing:
        return "installing";
    case StateKind::Stopped:
        return "stopped";
    case StateKind::Starting:
        return "starting";
    case StateKind::Running:
        return "running";
    case StateKind::Stopping:
        return "stopping";
    case StateKind::Crashed:
        return "crashed";
    case StateKind::CrashLoop:
        return "in a crash loop";
    case StateKind::Updating:
        return "updating";
    case StateKind::Broken:
        return "broken";
    }
    return "in an unknown state";
}

std::string served_install_text(std::string_view slug, std::string_view world_guid, bool world_in_install)
{
    if (!world_in_install)
        return foreign_world_reason(slug, world_guid);
    return fmt::format("a PalServer process outside Hostwarden's control is already running against {} (it answers this instance's REST port and has "
                       "world {} open). Stop it before Hostwarden can manage this instance.",
        slug, world_guid);
}

} // namespace ward::instance

/*
 * Compares the installed build of each listed instance with the one Steam offers, once per period.
 * A pass asks for the remote build once, drops the memory of instances no longer listed, then
 * takes the instances one after another: it settles old dispatch records, reports a build that is
 * news, and hands out an automatic update where the policy allows it. The shared BuildWatch
 * carries what was reported, dispatched and announced from one pass to the next, so the same build
 * is not reported at each tick.
 */
#include <ward/instance/manager/build_watch.h>

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <ward/instance/manager/forward_notes.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

std::string build_text(std::optional<std::uint64_t> build) { return build ? std::to_string(*build) : std::string { "unknown" }; }

/// The installed build from the app manifest (a file read on the blocking pool); unreadable counts as unknown.
asio::awaitable<std::optional<std::uint64_t>> read_installed_build(std::shared_ptr<core::SteamOps> steam, std::filesystem::path install_dir)
{
    // The job owns what it reads, because it runs on another thread.
    auto read = [steam = std::move(steam), install_dir = std::move(install_dir)]() -> std::optional<std::uint64_t> {
        auto build = steam->installed_buildid(install_dir);
        if (!build)
            return std::nullopt;
        return *build;
    };
    co_return co_await rt::on_blocking_pool(std::move(read));
}

/// Removes the record of an automatic update that the actor refused, or that never started within the allowance,
/// so the same pass hands the build out again.
void recheck_dispatch(InstanceManager& manager, BuildWatch& watch, core::InstanceId id, InstanceState const& state, std::uint64_t remote)
{
    auto counters = actor_counters(manager, id);
    if (!counters)
        return;
    auto const now = manager.services().clock->now();
    std::string_view why;
    auto judge = [&](DispatchRecord const& record) {
        // A record without a dispatch time has not been handed over yet, and one for another build
        // says nothing about this one; both stay.
        if (!record.dispatched_at || record.remote != remote)
            return false;
        // With a snapshot of 7, a refusal numbered 8 or more came after the hand-over. A missing
        // snapshot becomes the maximum, so such a record can go by the time rule alone.
        if (counters->refused > record.snapshot.value_or(std::numeric_limits<std::uint64_t>::max()))
            why = "the actor recorded refusing the auto-update it was handed";
        else if (state.kind() != StateKind::Updating && now - *record.dispatched_at >= update_start_allowance)
            why = "no update ever started for the auto-update this watch dispatched";
        return !why.empty();
    };
    if (watch.dispatch_records->remove_if(id, judge))
        rt::log::warn(update_target, "this instance is still behind, so the build is offered again", { { "instance", id.text() }, { "remote", remote }, { "why", why } });
}

asio::awaitable<void> offer_build(
    InstanceManager& manager, BuildWatch& watch, core::InstanceSpec const& spec, std::optional<std::uint64_t> installed, std::uint64_t remote)
{
    // A first sighting is inserted and reported; afterwards the same number stays quiet. With 100
    // reported, 100 again returns here and 101 goes on.
    auto [reported, fresh] = watch.last_reported.try_emplace(spec.id, remote);
    if (!fresh && reported->second == remote)
        co_return;
    reported->second = remote;
    rt::log::info(update_target, "update available", { { "instance", spec.id.text() }, { "installed", build_text(installed) }, { "remote", remote } });
    publish_event(manager.events(), make_event(spec.id, event::UpdateAvailable { .installed = installed, .remote = remote }));
    co_await deliver_notification(manager.services().notifier, spec.slug, core::notification::UpdateAvailable { .build = remote });
}

void dispatch_if_automatic(
    std::shared_ptr<InstanceManager> const& manager, BuildWatch& watch, core::InstanceSpec const& spec, InstanceState const& state, std::uint64_t remote)
{
    // Other states leave the build unclaimed, so a later pass can still dispatch it once the
    // instance settles.
    bool const settled = state.kind() == StateKind::Stopped || state.kind() == StateKind::Running;
    if (!settled || !spec.update_policy.automatic)
        return;
    // Claimed before the dispatch starts, so the next pass finds the record outstanding while the
    // countdown still runs.
    auto const claim = watch.dispatch_records->claim(spec.id, remote);
    if (claim == DispatchClaim::Outstanding)
        return;
    if (claim == DispatchClaim::Replaced)
        rt::log::info(update_target, "a newer build replaces the automatic update handed out for an older one", { { "instance", spec.id.text() }, { "remote", remote } });
    // The state listed at the start of the pass decides on the countdown: a stopped server has
    // nobody to warn.
    watch.dispatch(AutoUpdateDispatch {
        .manager = manager,
        .spec = spec,
        .remote = remote,
        .announce_secs = spec.update_policy.announce_secs,
        .announcement = state.kind() == StateKind::Running ? Announcement::Announce : Announcement::Skip,
        .dispatch_records = watch.dispatch_records,
        .announce_records = watch.announce_records,
    });
}

asio::awaitable<void> watch_instance(
    std::shared_ptr<InstanceManager> manager, std::shared_ptr<BuildWatch> watch, core::InstanceSpec spec, InstanceState state, std::uint64_t remote)
{
    auto const id = spec.id;
    auto const installed = co_await read_installed_build(manager->services().steam, spec.install_dir);
    // The update an automatic dispatch was for is installed: its record must not block the next build's dispatch.
    if (installed && watch->dispatch_records->forget_installed(id, *installed))
        rt::log::debug(update_target, "the automatic update handed out for this instance is installed", { { "instance", id.text() }, { "installed", *installed } });

    // Installed 200 against remote 190 ends here, before anything is offered. The report memory is
    // shared with offer_build, so 190 is logged once and a later 210 counts as news again.
    if (installed && remote < *installed) {
        auto [reported, fresh] = watch->last_reported.try_emplace(id, remote);
        if (!fresh && reported->second == remote)
            co_return;
        reported->second = remote;
        rt::log::warn(update_target,
            "the remote buildid is OLDER than the installed one; treating it as a depot regression, not an update — nothing is offered or dispatched",
            { { "instance", id.text() }, { "installed", *installed }, { "remote", remote } });
        manager->publish_log_event(id,
            fmt::format("update check: the remote buildid {} is older than the installed {}; ignored as a depot regression rather than reported as an update",
                remote, *installed));
        co_return;
    }
    // An unknown installed build passes both checks and is treated as behind.
    if (installed && remote == *installed)
        co_return;

    // Must come before the claim in dispatch_if_automatic, which would otherwise find the stale
    // record outstanding.
    recheck_dispatch(*manager, *watch, id, state, remote);
    co_await offer_build(*manager, *watch, spec, installed, remote);
    dispatch_if_automatic(manager, *watch, spec, state, remote);
}

} // namespace

asio::awaitable<void> run_watch_pass(std::shared_ptr<InstanceManager> manager, std::shared_ptr<BuildWatch> watch)
{
    auto steam = manager->services().steam;
    if (!steam)
        co_return;
    auto remote = co_await steam->remote_buildid();
    if (!remote) {
        rt::log::warn(update_target, "update watch: remote buildid check failed; retrying next tick", { { "error", remote.error().text() } });
        co_return;
    }
    auto rows = manager->list_instances();

    std::set<core::InstanceId> listed;
    for (auto const& row : rows)
        listed.insert(row.first.id);
    std::erase_if(watch->last_reported, [&](auto const& item) { return !listed.contains(item.first); });
    watch->announce_records->retain(listed);
    watch->dispatch_records->retain(listed);

    // The specs are moved out of the rows here, so the ids had to be collected above.
    for (auto& [spec, state] : rows)
        co_await watch_instance(manager, watch, std::move(spec), std::move(state), *remote);
}

asio::awaitable<void> run_update_watch(std::weak_ptr<InstanceManager> manager, std::shared_ptr<BuildWatch> watch, std::chrono::seconds period)
{
    // The raw pointer is used after the lock is released, so the clock must outlive this task.
    rt::Clock* clock = nullptr;
    if (auto owner = manager.lock())
        clock = owner->services().clock;
    if (!clock || period <= std::chrono::seconds::zero())
        co_return;
    auto deadline = clock->now() + period;
    for (;;) {
        // A pass that overran its period takes the late tick at once, and the next comes one period after it.
        if (clock->now() > deadline)
            deadline = clock->now();
        co_await clock->wait_until(deadline);
        // NB: read in place: awaiting a helper coroutine of a cancelled task throws instead of answering.
        auto const cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        // Counting from the deadline, not from the end of the pass, keeps the rhythm. With a
        // period of 60 s and a tick at 100, a pass ending at 130 leaves the next tick at 160; one
        // ending at 190 ticks at 190 and then at 250.
        deadline += period;
        // Held for one pass and moved into it, so the wait between ticks does not keep the manager
        // alive.
        auto owner = manager.lock();
        if (!owner)
            co_return;
        co_await run_watch_pass(std::move(owner), watch);
    }
}

void start_update_watch(std::shared_ptr<InstanceManager> const& manager, std::chrono::seconds interval)
{
    if (interval <= std::chrono::seconds::zero())
        return;
    // The manager pointer becomes a weak one in this call, and the first pass comes one whole
    // interval later.
    manager->tasks().spawn(run_update_watch(manager, std::make_shared<BuildWatch>(), interval), "remote build watch");
}

} // namespace ward::instance

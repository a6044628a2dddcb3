/*
 * Turns the stored profiles into live instances, and can run again without respawning those
 * already registered. Profiles are scanned on the blocking pool, given an initial state and
 * perhaps a quarantine reason, then reattached one by one; those initially stopped are also probed
 * together for a server serving their world. The findings are combined into one decision per
 * profile, and the candidates are registered under one hold of the entries lock. A sweep hold
 * taken just before keeps requests waiting while parked worlds are recovered and leftovers swept.
 * Notices about profiles left out go out at the end.
 */
#include <ward/instance/manager/load.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <ward/instance/manager/leftover_sweep.h>
#include <ward/instance/manager/load_quarantine.h>
#include <ward/instance/manager/load_scan.h>
#include <ward/instance/manager/parked_worlds.h>
#include <ward/instance/manager/reattach.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/same_path.h>
#include <ward/instance/manager/skipped_survivors.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/wakeup.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view load_target = "ward_core::manager::registry";

/// Where a start-up probe task leaves its answer.
struct ProbeSlot {
    explicit ProbeSlot(asio::any_io_executor executor)
        : wake(std::move(executor))
    {
    }
    // Guards the three fields below; `wake` is used without it.
    std::mutex mutex;
    // Set on both outcomes: if an exception left it false, the waiter would never finish.
    bool done { false };
    std::optional<ServedWorld> answer;
    std::optional<std::string> failure; // The task ended with an exception.
    rt::Wakeup wake;
};

// Starts the probe without waiting for it. The completion handler and the caller share the slot,
// so it does not matter which of them ends first.
std::shared_ptr<ProbeSlot> start_probe(asio::any_io_executor executor, InstanceManager const& manager, core::InstanceSpec const& spec)
{
    auto slot = std::make_shared<ProbeSlot>(executor);
    auto probe = startup_occupancy_probe(spec, manager.probe_control_plane(spec), manager.services().process_control);
    // Each probe gets a strand of its own, so the probes can run side by side.
    asio::co_spawn(asio::make_strand(executor), std::move(probe), [slot](std::exception_ptr failure, std::optional<ServedWorld> answer) {
        {
            std::lock_guard lock { slot->mutex };
            slot->done = true;
            if (failure) {
                // Rethrowing is how the text is got out of an exception_ptr. Nothing may escape
                // from this handler, hence the catch-all.
                try {
                    std::rethrow_exception(failure);
                } catch (std::exception const& error) {
                    slot->failure = error.what();
                } catch (...) {
                    slot->failure = "an unknown exception";
                }
            } else {
                slot->answer = std::move(answer);
            }
        }
        // Called after the lock's scope has closed, so the woken waiter does not run straight into
        // a held mutex.
        slot->wake.wake();
    });
    return slot;
}

/// The probe's answer once its task has ended; a task that failed counts as no answer.
asio::awaitable<std::optional<ServedWorld>> probe_answer(std::shared_ptr<ProbeSlot> slot, core::InstanceId id)
{
    // Looks at `done` again after each wake, so a wake that comes too early does no harm.
    for (;;) {
        {
            std::lock_guard lock { slot->mutex };
            if (slot->done) {
                if (slot->failure) {
                    rt::log::error(load_target, "the orphan probe task panicked", { { "error", *slot->failure }, { "instance", id } });
                    co_return std::nullopt;
                }
                co_return std::move(slot->answer);
            }
        }
        // The lock is released before this point: a std::mutex held over a suspension could be
        // unlocked on another thread.
        co_await slot->wake.wait();
    }
}

/// One admitted profile, as far as the load has decided it.
struct LoadCandidate {
    core::InstanceSpec spec;
    StartupDecision decision;
    std::optional<std::string> quarantine;
};

// `specs` and `initial` run in parallel, index by index, while `reasons` is looked up by instance
// id.
struct Prepared {
    std::vector<core::InstanceSpec> specs;
    QuarantineReasons reasons;
    std::vector<InstanceState> initial;
};

// What the later steps need once the entries lock is gone: the state event takes the id and
// handle, the world recovery the id and folder.
struct Registered {
    fs::path install_dir;
    core::InstanceId id;
    ActorHandle handle;
};

using Notices = std::vector<std::pair<core::InstanceId, std::string>>;

// Logs and publishes each unreadable profile and returns the same list for the caller of the load.
std::vector<SkippedProfile> announce_skipped(InstanceManager const& manager, std::vector<std::pair<fs::path, core::CoreError>> const& skipped)
{
    std::vector<SkippedProfile> out;
    for (auto const& [path, error] : skipped) {
        rt::log::error(load_target, "instance profile skipped", { { "path", path.string() }, { "error", error } });
        // The id is derived from the path, because a profile that could not be read cannot supply
        // its own.
        SkippedProfile profile { skipped_profile_id(path),
            fmt::format("a saved server was skipped because its profile could not be read: {} ({}). That server will not appear in Hostwarden until the "
                        "file is repaired or removed.",
                path.string(), error.text()),
            path.string() };
        manager.publish_log_event(
            profile.instance, event::Log { .message = profile.message, .notice = event::LogNotice::ProfileSkipped, .profile_path = profile.path });
        out.push_back(std::move(profile));
    }
    return out;
}

/// A skipped profile's server that still runs is adopted by nothing: the log and the instance's events say so.
asio::awaitable<void> announce_skipped_survivors(InstanceManager const& manager, std::vector<std::pair<fs::path, core::CoreError>> const& skipped)
{
    std::vector<std::pair<fs::path, core::InstanceId>> ids;
    // Copied into a list of its own that the pool job can carry away.
    for (auto const& entry : skipped)
        ids.emplace_back(entry.first, skipped_profile_id(entry.first));
    auto const& functions = manager.services().process_functions;
    // Without process functions an empty creation-time function is handed over.
    auto find = [data_root = manager.data_root(), ids = std::move(ids), creation_time = functions ? functions->creation_time : CreationTimeFn {}] {
        return skipped_survivors(data_root, ids, creation_time);
    };
    auto survivors = co_await rt::on_blocking_pool(std::move(find));
    for (auto const& survivor : survivors) {
        rt::log::error(load_target, "a skipped profile's server is still running and nothing supervises it",
            { { "instance", survivor.instance }, { "path", survivor.profile.string() }, { "pid", survivor.pid }, { "install_dir", survivor.install_dir.string() } });
        manager.publish_log_event(survivor.instance, skipped_survivor_notice(survivor));
    }
}

/// Step 9: every candidate that may join the registry does, under one hold of the entries lock.
std::vector<Registered> register_candidates(InstanceManager& manager, std::vector<LoadCandidate>& candidates,
    std::map<core::InstanceId, UnaccountedInstance> const& unaccounted, Notices& left_out, ReattachNotices& reattach)
{
    std::vector<Registered> registered;
    // Tells a duplicate profile from an instance of an earlier load. If two files carry id A, the
    // second finds A both in the entries and here, and the user gets a notice; on a repeated load
    // A is in the entries alone, which merits a debug line.
    std::set<core::InstanceId> this_run;
    auto held = manager.lock_entries();
    auto& entries = held.entries();
    for (auto& candidate : candidates) {
        auto const& spec = candidate.spec;
        if (entries.contains(spec.id)) {
            if (this_run.contains(spec.id)) {
                rt::log::warn(load_target, "a second stored profile carries an instance id that is already registered; it was ignored",
                    { { "instance", spec.id }, { "slug", spec.slug }, { "install_dir", spec.install_dir.string() } });
                left_out.emplace_back(spec.id,
                    fmt::format("two stored profiles carry instance id {}: the second one ({}, {}) was ignored. Move or delete the extra file under the "
                                "data directory's instances/ folder — until then that profile is on disk and doing nothing.",
                        spec.id.text(), spec.slug, spec.install_dir.string()));
            } else {
                rt::log::debug(load_target, "already registered; not respawning", { { "instance", spec.id } });
            }
            continue;
        }
        // Has to be ruled out before register_instance below gives the profile a new actor.
        if (unaccounted.contains(spec.id)) {
            rt::log::error(load_target,
                "not registering this profile: an earlier shutdown could not confirm its actor had ended, so a second actor here would share its install "
                "directory",
                { { "instance", spec.id }, { "slug", spec.slug } });
            left_out.emplace_back(spec.id,
                fmt::format("{} was left out of the server list: Hostwarden asked it to shut down and never got an answer, so its previous supervisor may "
                            "still be running against {}. It comes back on its own once nothing is serving that install; restart Hostwarden if it does not.",
                    spec.slug, spec.install_dir.string()));
            continue;
        }
        // The entries include those added earlier in this loop, so of two new profiles with one
        // slug the first in scan order wins.
        auto const same_slug = std::find_if(entries.begin(), entries.end(), [&](auto const& entry) { return entry.second.spec.slug == spec.slug; });
        if (same_slug != entries.end()) {
            rt::log::warn(load_target, "not registering a stored profile whose backup namespace is already live",
                { { "instance", spec.id }, { "existing_instance", same_slug->first }, { "slug", spec.slug } });
            left_out.emplace_back(spec.id,
                fmt::format("stored slug {} is already used by live instance {}; the profile for {} was left out so the two instances cannot share one "
                            "backup namespace. Restore the original profile or give the new profile a unique slug.",
                    spec.slug, same_slug->first.text(), spec.id.text()));
            continue;
        }

        this_run.insert(spec.id);
        // A quarantined profile is still registered and gets an entry, but with its reason
        // attached, no adopted process and no armed scheduler.
        if (candidate.quarantine) {
            rt::log::warn(load_target, "stored profile quarantined because another profile owns the same install directory",
                { { "instance", spec.id }, { "slug", spec.slug }, { "install_dir", spec.install_dir.string() } });
            left_out.emplace_back(spec.id, *candidate.quarantine);
        }
        auto& decision = candidate.decision;
        rt::log::info(load_target, "instance loaded", { { "instance", spec.id }, { "slug", spec.slug }, { "state", decision.state } });
        InstanceRegistration registration { .spec = spec, .initial_state = decision.state };
        if (candidate.quarantine) {
            registration.quarantine_reason = candidate.quarantine;
        } else {
            registration.adopted = std::move(decision.process);
            // Tests the registration's process, since the decision's was moved from just above. A
            // stop request counts only together with an adopted process.
            registration.stop_requested = registration.adopted && decision.stop_requested;
            registration.survivor = std::move(decision.watch);
        }
        auto handle = manager.register_instance(held, std::move(registration));
        // Copies the handle here because the entry below takes the original.
        registered.push_back(Registered { spec.install_dir, spec.id, handle });
        if (!candidate.quarantine)
            manager.arm_scheduler(held, spec);
        // Recorded for quarantined profiles too, so that a server found at their install is still
        // reported.
        if (decision.served)
            reattach.orphaned.push_back(OrphanedServer { spec.slug, spec.id, decision.served->world_guid, decision.served->world_in_install });
        entries.emplace(spec.id, InstanceEntry { spec, std::move(handle) });
    }
    return registered;
}

asio::awaitable<std::vector<StartupReattachOutcome>> reattach_each(
    std::shared_ptr<InstanceManager> manager, Prepared const& prepared, std::map<core::InstanceId, UnaccountedInstance> const& unaccounted)
{
    std::vector<StartupReattachOutcome> outcomes;
    outcomes.reserve(prepared.specs.size());
    // Strictly one after another; the outcome at index i belongs to the spec at index i, which the
    // load relies on when it combines them.
    for (std::size_t i = 0; i < prepared.specs.size(); ++i) {
        auto const id = prepared.specs[i].id;
        // A profile that is both quarantined and unaccounted for counts as quarantined.
        auto eligibility = prepared.reasons.contains(id) ? ReattachEligibility::Quarantined
            : unaccounted.contains(id)                   ? ReattachEligibility::Unaccounted
                                                         : ReattachEligibility::Eligible;
        // NB: named first; g++ 12 miscompiles a co_await inside a call's arguments.
        auto outcome = co_await reattach_at_startup(manager, prepared.specs[i], prepared.initial[i], eligibility);
        outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
}

} // namespace

asio::awaitable<core::CoreErrorOr<std::vector<SkippedProfile>>> load_instances(std::shared_ptr<InstanceManager> manager)
{
    // Steps 1 and 2: the profiles, with the memory floor applied.
    auto scan = [data_root = manager->data_root()]() -> core::CoreErrorOr<ScannedProfiles> {
        auto scanned = scan_stored_profiles(data_root);
        // Applied in the same job, so the later steps see only the adjusted specs.
        if (scanned)
            apply_memory_floor(scanned->specs);
        return scanned;
    };
    auto scanned = co_await rt::on_blocking_pool(std::move(scan));
    // Only a scan that failed as a whole ends the load; single unreadable files arrive in
    // `skipped`.
    if (!scanned)
        co_return core::fail(std::move(scanned).error());
    auto skipped = announce_skipped(*manager, scanned->skipped);
    co_await announce_skipped_survivors(*manager, scanned->skipped);

    // Steps 4 and 5: quarantine and the initial states.
    auto prepare = [specs = std::move(scanned->specs), steam = manager->services().steam]() mutable {
        Prepared prepared { std::move(specs), {}, {} };
        // Compares all the specs together, so it must finish before the initial states that depend
        // on its reasons.
        prepared.reasons = quarantine_reasons(prepared.specs, [](fs::path const& a, fs::path const& b) { return is_same_path(a, b); });
        for (auto const& spec : prepared.specs) {
            auto found = prepared.reasons.find(spec.id);
            auto const quarantine = found == prepared.reasons.end() ? std::nullopt : std::optional<std::string> { found->second };
            prepared.initial.push_back(initial_instance_state(spec, quarantine, steam.get()));
        }
        return prepared;
    };
    auto prepared = co_await rt::on_blocking_pool(std::move(prepare));
    // Refers into `prepared`, which must therefore not be moved from in what follows.
    auto const& specs = prepared.specs;

    // Step 6, then 7: reattach, profile after profile, before any probe starts.
    auto const unaccounted = manager->unaccounted_instances().copy();
    // The same copy of the unaccounted instances serves here and in the registration, so both
    // judge by one set even if the manager's changes meanwhile.
    auto outcomes = co_await reattach_each(manager, prepared, unaccounted);

    // Step 8: every probe at once, then their answers in scan order.
    auto const executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<ProbeSlot>> probes;
    // A profile that is not stopped gets a null slot, which keeps the probes' indexes in line with
    // the specs.
    for (std::size_t i = 0; i < specs.size(); ++i)
        probes.push_back(prepared.initial[i].is<state::Stopped>() ? start_probe(executor, *manager, specs[i]) : nullptr);
    ReattachNotices reattach;
    std::vector<LoadCandidate> candidates;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        std::optional<ServedWorld> served;
        if (probes[i]) {
            // All probes are already running, so waiting for them in order takes about as long as
            // the slowest, not the sum.
            auto answer = co_await probe_answer(probes[i], specs[i].id);
            served = std::move(answer);
        }
        // Uses up the outcome at this index, including any process it adopted, and may add to the
        // notices.
        auto decision = combine_startup_findings(specs[i], prepared.initial[i], std::move(outcomes[i]), std::move(served), reattach);
        auto found = prepared.reasons.find(specs[i].id);
        candidates.push_back(LoadCandidate { specs[i], std::move(decision),
            found == prepared.reasons.end() ? std::nullopt : std::optional<std::string> { found->second } });
    }

    // Before any of them takes a request: a request meanwhile waits for its instance's recovery and sweep.
    std::vector<core::InstanceId> loading;
    for (auto const& candidate : candidates)
        loading.push_back(candidate.spec.id);
    // Must come before the registration, because an instance can be reached as soon as it is in
    // the entries. The hold is moved into the sweep, which releases each instance once it is done
    // with it.
    auto sweep_hold = WorldOpState::hold_for_startup_sweep(manager->world_op_state(), std::move(loading));

    // Steps 9 and 10.
    Notices left_out;
    auto registered = register_candidates(*manager, candidates, unaccounted, left_out, reattach);
    candidates.clear(); // What was not registered drops its adopted process and its watch here.
    for (auto const& instance : registered)
        publish_event(manager->events(), make_event(instance.id, event::State { instance.handle.current_state() }));

    // Step 11.
    for (auto const& instance : registered) {
        // Read afresh from the handle, as the state may have changed since the load decided it.
        auto const now = instance.handle.current_state();
        // The world of a server that is starting or running may be in use, so it is left alone.
        if (now.is<state::Starting>() || now.is<state::Running>())
            continue;
        co_await recover_parked_world(manager, instance.id, instance.install_dir);
    }

    // With every parked world back in place, what interrupted runs left can be told from what must stay.
    co_await sweep_interrupted_work(manager, std::move(sweep_hold));

    // Step 12.
    for (auto const& [id, text] : left_out)
        manager->publish_log_event(id, text);
    // Published now that registration, recovery and sweep are over.
    publish_reattach_notices(*manager, reattach);
    // Returns just the unreadable profiles; those left out during registration are reported
    // through events alone.
    co_return skipped;
}

} // namespace ward::instance

#include <ward/instance/actor/boot.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/start.h>

#include <sys/stat.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/platform.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/utc_time.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view occupied_refusal = "a previous stop could not bring this server's process tree down. End the PalServer process in the system "
                                              "monitor (or with kill), then try Start again.";
constexpr std::string_view start_permit_refusal = "a restore, migration or WorldOption repair owns this instance's install directory right now. Wait for "
                                            "it to finish, then try Start again.";
constexpr std::string_view no_start_time = "Crash-survival is off for this server this session: the OS would not confirm when its process started. "
                                           "It will not be reconnected to if Hostwarden closes; stop and start it to retry.";
constexpr std::string_view no_buildid = "Crash-survival is off for this server this session: the installed version could not be read. It will not "
                                        "be reconnected to if Hostwarden closes; stop and start it to retry.";
constexpr std::string_view no_record = "Crash-survival is off for this server this session: the reattach record could not be written to disk. It "
                                       "will not be reconnected to if Hostwarden closes; stop and start it to retry.";

/// What the reattach record needs that only the machine can say: the process's creation time and the installed
/// build. Read on the blocking pool with copies of what it asks.
struct LaunchFacts {
    std::optional<std::uint64_t> start_time;
    core::CoreErrorOr<std::optional<std::uint64_t>> buildid { std::nullopt };
    std::optional<std::string> boot_id;
};

/// Writes the reattach record, or says with a WARN and a crash-survival note why none was written. A missing
/// record never stops the start: only crash survival is off for this run.
asio::awaitable<void> record_launch(Actor& actor, proc::ServerProcess& process, std::filesystem::path exe)
{
    auto const pid = process.pid();
    auto known_start = process.start_time();
    auto read_facts = [pid, known_start, steam = actor.steam, install_dir = actor.spec.install_dir] {
        LaunchFacts facts;
        facts.start_time = known_start;
        if (!facts.start_time) {
            auto created = proc::process_creation_time(pid);
            if (created.kind == proc::CreationTime::Kind::Created)
                facts.start_time = created.value;
        }
        if (facts.start_time)
            facts.buildid = steam ? steam->installed_buildid(install_dir) : core::CoreErrorOr<std::optional<std::uint64_t>> { std::nullopt };
        facts.boot_id = proc::current_boot_id();
        return facts;
    };
    auto facts = co_await rt::on_blocking_pool(std::move(read_facts));
    if (!facts.start_time) {
        rt::log::warn(machine_target,
            "the OS start time of the server process could not be read, so no reattach record was written; if Hostwarden is closed or crashes, this "
            "server will keep running and will have to be reconnected by hand",
            { { "instance", actor.instance }, { "pid", pid } });
        send_note(actor, note::CrashSurvivalDeclined { .reason = no_start_time });
        co_return;
    }
    if (!facts.buildid || !*facts.buildid) {
        rt::log::warn(machine_target,
            "the installed buildid could not be read, so no reattach record was written; if Hostwarden is closed or crashes, this server will keep "
            "running and will have to be reconnected by hand",
            { { "instance", actor.instance }, { "install_dir", actor.spec.install_dir.string() } });
        send_note(actor, note::CrashSurvivalDeclined { .reason = no_buildid });
        co_return;
    }
    core::RuntimeRecord record;
    record.instance_id = actor.spec.id;
    record.pid = pid;
    record.process_start_time = *facts.start_time;
    record.exe = std::move(exe);
    record.install_dir = actor.spec.install_dir;
    record.rest_port = actor.spec.ports.rest;
    record.buildid = std::to_string(**facts.buildid);
    record.spawned_at_utc = rt::format_rfc3339_utc(actor.clock->system_now(), rt::SubSecondDigits::None);
    record.boot_id = std::move(facts.boot_id);
    record.exit_status_file = core::exit_status_path(*actor.data_root, actor.spec.id);
    auto write = [root = *actor.data_root, record = std::move(record)] { return core::write_runtime_record(root, record); };
    auto written = co_await rt::on_blocking_pool(std::move(write));
    if (!written) {
        rt::log::warn(machine_target,
            "the reattach record could not be written; if Hostwarden is closed or crashes, this server will keep running and will have to be "
            "reconnected by hand",
            { { "instance", actor.instance }, { "pid", pid }, { "error", written.error() } });
        send_note(actor, note::CrashSurvivalDeclined { .reason = no_record });
        co_return;
    }
    rt::log::debug(machine_target, "reattach record written", { { "instance", actor.instance }, { "pid", pid } });
}

} // namespace

std::vector<std::string> server_command_line(core::InstanceSpec const& spec)
{
    std::vector<std::string> args {
        fmt::format("-port={}", spec.ports.game),
        fmt::format("-players={}", spec.max_players),
        fmt::format("-queryport={}", spec.ports.query),
        "-logformat=json",
    };
    if (spec.public_lobby)
        args.emplace_back("-publiclobby");
    for (auto const& flag : spec.extra_launch_flags)
        args.push_back(flag);
    return args;
}

std::filesystem::path choose_server_executable(std::filesystem::path const& install_dir, std::string_view instance)
{
    auto shipping = install_dir / proc::server_executables.shipping;
    struct stat info {};
    if (::stat(shipping.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return shipping;
    rt::log::warn(machine_target,
        "PalServer-Linux-Shipping not found; falling back to the PalServer.sh launcher, whose process is a shell that a later launch of Hostwarden "
        "cannot prove to be this server",
        { { "instance", instance }, { "path", shipping.string() } });
    return install_dir / proc::server_executables.launcher;
}

asio::awaitable<bool> start_server(Actor& actor, bool restarting)
{
    bool const free = co_await recheck_occupants(actor);
    if (!free) {
        rt::log::error(machine_target,
            "Start refused: the previous server process tree is still running and could not be killed; ending it is what unblocks this instance",
            { { "instance", actor.instance } });
        send_refusal(actor, "Start", occupied_refusal);
        co_return true;
    }
    if (!acquire_install_permit(actor, "Start")) {
        send_refusal(actor, "Start", start_permit_refusal);
        co_return true;
    }
    adopt_published_spec(actor);
    {
        auto starting = InstanceState::starting();
        co_await publish_state(actor, std::move(starting));
    }

    auto choose = [install_dir = actor.spec.install_dir, instance = actor.instance] { return choose_server_executable(install_dir, instance); };
    auto exe = co_await rt::on_blocking_pool(std::move(choose));
    proc::LaunchSpec launch {
        .program = exe,
        .args = server_command_line(actor.spec),
        .working_dir = actor.spec.install_dir,
        .log_dir = actor.spec.install_dir / "logs",
        .sample_interval = actor.policy.sample_interval,
        .console_window_mode = actor.policy.console_window->get(),
        .exit_status_file = actor.data_root ? std::optional(core::exit_status_path(*actor.data_root, actor.spec.id)) : std::nullopt,
    };
    rt::log::info(machine_target, "launching server process", { { "instance", actor.instance }, { "exe", exe.string() } });
    if (!actor.process_control) {
        std::string reason = "failed to spawn the server process: this actor has no process control to launch it with";
        co_await enter_broken(actor, std::move(reason));
        co_return true;
    }
    auto spawned = co_await actor.process_control->spawn(std::move(launch));
    if (!spawned) {
        // NB: named first; g++ 12 destroys a temporary built inside the co_await expression twice.
        auto reason = "failed to spawn the server process: " + spawned.error().text();
        co_await enter_broken(actor, std::move(reason));
        co_return true;
    }
    actor.cells->pid.store((*spawned)->pid());
    actor.live_process = std::move(*spawned);
    // A shutdown asked of the previous server says nothing about this one.
    actor.shutdown_requested = false;

    if (actor.data_root)
        co_await record_launch(actor, *actor.live_process, exe);

    actor.health_failures = 0;
    actor.unanswered_probes = 0;
    actor.probe_timers.reset();
    // Only settings saved after this launch (or a write-back still owed) are written back after its exit.
    if (actor.settings_watch.has_changed())
        (void)actor.settings_watch.take();

    co_return co_await settle_launch(actor, restarting);
}

} // namespace ward::instance

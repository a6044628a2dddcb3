#pragma once

// Test support for the actor with real processes: the fake game server (tools/fake-palserver) copied into a
// temporary install as the shipping binary (a copy, not a link, so its image lies inside the install as a real
// server's does), its settings file with the REST API on a free port, its faults file beside it; a runtime and a
// ProcessBackend whose kill confirmations only a fault waits out; and an actor record over them with the real REST client.

#include "actor/actor_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <ward/api/rest_client.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/platform.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ward/instance/actor/run_loop.h>
#include <ward/rt/task_scope.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/eventually.h>
#include <ward/testing/launch_elsewhere.h>
#include <ward/testing/files.h>

namespace ward::instance::testing {

/// What a wait that ends with its event may take on a loaded machine: only a real fault crosses it.
inline constexpr std::chrono::milliseconds fault_budget = ward::testing::eventually_budget;

/// Kill confirmations that end as soon as the tree is gone: a kill that works is confirmed far inside them.
inline constexpr proc::KillBudget fault_kill_budget { .empty_wait = fault_budget, .poll = std::chrono::milliseconds(20) };

/// For a test whose tree outlives its kill: the confirmation is waited out (twice, with the retry), so it is short.
inline constexpr proc::KillBudget outlived_kill_budget { .empty_wait = std::chrono::milliseconds(800), .poll = std::chrono::milliseconds(20) };

/// The exit wait of a test whose server never leaves on request (it ignores the shutdown, or its REST API hangs):
/// the wait is waited out before the kill, so it is short.
inline constexpr std::chrono::milliseconds waited_out_exit { 3000 };

/// A loopback TCP port held for the fake server: bound (not listening) with SO_REUSEPORT, which the fake server also
/// sets on its REST listener, so the server can take it while no other program can until the reservation ends.
struct ReservedPort {
    rt::UniqueFd fd;
    std::uint16_t port { 0 };

    ReservedPort()
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        int const on = 1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
            || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port could be reserved");
        port = ntohs(address.sin_port);
    }
};

/// An install holding the fake game server. `faults` is the text of its fake-palserver.ini.
struct RealInstall {
    ward::testing::TempDir dir { "real-install" };
    std::string password { "real-s3cret" };
    std::filesystem::path exe;

    explicit RealInstall(std::string const& faults = {})
    {
        exe = dir.path / proc::server_executables.shipping;
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(WARD_FAKE_PALSERVER, exe);
        ward::testing::write_text(exe.parent_path() / "fake-palserver.ini", faults);
        auto config = dir.path / "Pal" / "Saved" / "Config" / "LinuxServer";
        std::filesystem::create_directories(config);
        ward::testing::write_text(config / "PalWorldSettings.ini",
            "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Real World\",AdminPassword=\"" + password
                + "\",RESTAPIEnabled=True,RESTAPIPort=0)\n");
    }

    std::filesystem::path ports_file(std::string const& name = "server") const { return dir.path / (name + ".ports"); }

    std::vector<std::string> args(std::string const& name = "server") const
    {
        return { "-port=0", "-queryport=0", "-portsfile=" + ports_file(name).string(), "-logformat=text" };
    }

    /// The REST port the server reported, once it listens; nothing when the budget ran out first.
    std::optional<std::uint16_t> wait_for_rest_port(std::string const& name = "server", std::chrono::milliseconds budget = fault_budget) const
    {
        rt::UniqueFd watch { ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) };
        ::inotify_add_watch(watch.get(), dir.path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        auto until = std::chrono::steady_clock::now() + budget;
        for (;;) {
            std::ifstream in { ports_file(name) };
            std::string line;
            if (std::getline(in, line)) {
                auto at = line.find("rest=");
                if (at != std::string::npos)
                    return static_cast<std::uint16_t>(std::stoul(line.substr(at + 5)));
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready { watch.get(), POLLIN, 0 };
            // Bounded so that a rename seen before the watch was added is read at the next turn.
            if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
                char events[4096];
                while (::read(watch.get(), events, sizeof events) > 0) {
                }
            }
        }
    }

    std::filesystem::path saves_root() const { return dir.path / "Pal" / "Saved" / "SaveGames" / "0"; }

    /// Every Level.sav under the saves folder.
    std::vector<std::filesystem::path> level_saves() const
    {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(saves_root(), error))
            if (entry.path().filename() == "Level.sav")
                found.push_back(entry.path());
        return found;
    }
};

inline std::pair<pid_t, std::uint64_t> launch_elsewhere(std::filesystem::path const& program, std::vector<std::string> const& args)
{
    return ward::testing::launch_elsewhere(WARD_PROC_LAUNCHER, program, args);
}

/// The runtime record this program keeps of a server it launched from `install`, listening on `rest_port`.
inline core::RuntimeRecord launched_record(core::InstanceId id, pid_t pid, std::uint64_t start_tick, RealInstall const& install, std::uint16_t rest_port)
{
    core::RuntimeRecord record;
    record.instance_id = id;
    record.pid = static_cast<std::uint32_t>(pid);
    record.process_start_time = start_tick;
    record.boot_id = proc::current_boot_id();
    record.exe = install.exe;
    record.install_dir = install.dir.path;
    record.rest_port = rest_port;
    return record;
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

inline bool gone_within(pid_t pid, std::chrono::milliseconds budget = fault_budget)
{
    rt::UniqueFd pidfd { static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) };
    if (!pidfd)
        return !process_alive(pid);
    pollfd exited { pidfd.get(), POLLIN, 0 };
    return ::poll(&exited, 1, static_cast<int>(budget.count())) > 0;
}

/// A runtime, a ProcessBackend with the given kill budget and an actor record over them, on the real clock.
struct RealBench {
    rt::Runtime runtime { 2 };
    proc::ProcessBackend backend;
    RealInstall install;
    ward::testing::TempDir data { "real-data" };
    std::optional<NoteReceiver> notes;
    std::unique_ptr<Actor> actor;
    std::optional<ActorHandle> handle;
    std::vector<pid_t> elsewhere; // Servers started through the launcher, ended at the end of the test.
    std::optional<rt::TaskScope> tasks; // The run loop's, once `run_loop` handed the record to it.
    std::optional<ReservedPort> reserved_rest; // The REST port of the actor's own launches, held for the test's length.

    explicit RealBench(std::string const& faults = {}, ActorPolicy policy = real_policy(), proc::KillBudget kill = fault_kill_budget)
        : backend(runtime.executor(),
              proc::ProcessBackendSettings { .log = {}, .kill = kill, .root_reap_wait = fault_budget, .cgroup = proc::CgroupUse::Auto,
                  .keeper = std::filesystem::path(WARD_HOSTWARDEN_KEEPER), .keeper_wait = fault_budget })
        , install(faults)
    {
        ActorSpawn spawn;
        spawn.spec = test_spec(install.dir.path);
        spawn.initial_state = InstanceState::stopped();
        spawn.seams.process_control = std::shared_ptr<proc::ProcessControl>(&backend, [](proc::ProcessControl*) { });
        spawn.seams.clock = &rt::real_clock();
        auto [sender, receiver] = make_note_channel();
        spawn.notes = std::move(sender);
        notes.emplace(std::move(receiver));
        spawn.policy = policy;
        spawn.findings.data_root = data.path;
        auto [made, made_handle] = make_actor(std::move(spawn));
        actor = std::move(made);
        handle.emplace(std::move(made_handle));
    }

    ~RealBench()
    {
        auto const last_pid = static_cast<pid_t>(handle->pid());
        handle.reset();
        if (tasks)
            tasks->wait_idle(fault_budget);
        // An ended run loop leaves its server running, as it must for a later reattach, and a test that failed
        // half-way may leave the record's server running: end it here.
        if (actor && actor->live_process)
            ::kill(static_cast<pid_t>(actor->live_process->pid()), SIGKILL);
        if (last_pid > 0 && tasks && process_alive(last_pid))
            ::kill(last_pid, SIGKILL);
        if (last_pid > 0)
            gone_within(last_pid);
        actor.reset(); // The handles go before the backend that gave them out.
        for (auto pid : elsewhere)
            if (process_alive(pid))
                ::kill(-pid, SIGKILL);
        for (auto pid : elsewhere)
            gone_within(pid);
    }

    /// The short policy with the budgets a real server's boot, reattach confirmation and graceful stop need on a
    /// loaded machine: each ends as soon as the server has answered or left, so only a fault waits one out.
    static ActorPolicy real_policy()
    {
        auto policy = short_policy();
        policy.boot_timeout = fault_budget;
        policy.exit_timeout = fault_budget;
        return policy;
    }

    /// A request to the real server ends with its answer: only a hung server waits its budget out.
    void use_rest_port(std::uint16_t port, std::chrono::milliseconds request_timeout = fault_budget)
    {
        actor->spec.ports.rest = port;
        actor->control = std::make_shared<api::RestClient>(port, install.password,
            api::RestProfile { .timeout = request_timeout, .poll = false, .retry_delay = std::chrono::milliseconds(50) });
    }

    /// Gives the server a fixed REST port in its settings file (the Start path's command line names no REST port)
    /// and free game and query ports, so that the actor's own launches reach it.
    void settle_ports_for_start(std::chrono::milliseconds request_timeout = fault_budget)
    {
        auto const rest = reserved_rest.emplace().port;
        auto config = install.dir.path / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
        ward::testing::write_text(config, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Real World\",AdminPassword=\"" + install.password
                + "\",RESTAPIEnabled=True,RESTAPIPort=" + std::to_string(rest) + ")\n");
        use_rest_port(rest, request_timeout);
        actor->spec.ports.game = 0;
        actor->spec.ports.query = 0;
    }

    /// Hands the record to its run loop, a task of its own; from then on the test speaks to it through the handle.
    void run_loop()
    {
        tasks.emplace(runtime.executor(), "actor");
        tasks->spawn(run_actor(std::move(actor)), "actor under test");
    }

    /// Waits on the test's thread until the published state is `wanted`.
    bool state_becomes(InstanceState const& wanted) const
    {
        return ward::testing::eventually([&] { return handle->current_state() == wanted; });
    }

    /// Runs the work on a strand of its own, as the actor's task runs (and a state recorder beside it).
    template<typename T>
    T run(boost::asio::awaitable<T> work)
    {
        return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(work), boost::asio::use_future).get();
    }

    /// Launches the server through the backend as the Start path does and hands it to the actor as its live
    /// process, with the permit taken; answers false when it never reported its REST port.
    bool launch()
    {
        proc::LaunchSpec spec { .program = install.exe, .args = install.args(), .working_dir = install.dir.path, .log_dir = install.dir.path / "logs",
            .sample_interval = std::chrono::seconds(1), .console_window_mode = core::ConsoleWindowMode::Hidden };
        auto spawned = run(backend.spawn(std::move(spec)));
        if (!spawned)
            throw std::runtime_error(spawned.error().text());
        actor->live_process = std::move(*spawned);
        actor->cells->pid.store(actor->live_process->pid());
        actor->install_permit = actor->install_permits->try_acquire();
        auto port = install.wait_for_rest_port();
        if (!port)
            return false;
        use_rest_port(*port);
        return true;
    }

    /// Launches a server elsewhere and adopts it as the start-up load does; false when it never listened. `Kept`
    /// launches it under its keeper, as this program does, and records where the keeper writes its status.
    enum class Keeper { None, Kept };
    bool launch_and_adopt(Keeper keeper = Keeper::None)
    {
        auto const status_file = core::exit_status_path(data.path, actor->spec.id);
        std::filesystem::create_directories(status_file.parent_path());
        std::vector<std::string> options;
        if (keeper == Keeper::Kept)
            options = { "--keeper", WARD_HOSTWARDEN_KEEPER, status_file.string() };
        auto [pid, tick] = ward::testing::launch_elsewhere(WARD_PROC_LAUNCHER, install.exe, install.args("adopted"), options);
        elsewhere.push_back(pid);
        auto port = install.wait_for_rest_port("adopted");
        if (!port)
            return false;
        auto record = launched_record(actor->spec.id, pid, tick, install, *port);
        if (keeper == Keeper::Kept)
            record.exit_status_file = status_file;
        auto outcome = run(backend.adopt(record, install.dir.path, std::chrono::seconds(1)));
        if (!outcome.adopted())
            throw std::runtime_error("the launched server could not be adopted");
        actor->live_process = std::move(std::get<proc::AdoptOutcome::Adopted>(outcome.value).process);
        actor->cells->pid.store(actor->live_process->pid());
        actor->install_permit = actor->install_permits->try_acquire();
        use_rest_port(*port);
        return true;
    }

    /// A second server of the same install, outside the actor's tree (one the operator started by hand).
    pid_t launch_stranger()
    {
        auto [pid, tick] = launch_elsewhere(install.exe, install.args("stranger"));
        (void)tick;
        elsewhere.push_back(pid);
        if (!install.wait_for_rest_port("stranger"))
            throw std::runtime_error("the stranger never listened");
        return pid;
    }

    std::vector<ActorNote> drain_notes()
    {
        std::vector<ActorNote> out;
        while (auto note = notes->try_recv())
            out.push_back(std::move(*note));
        return out;
    }
};

} // namespace ward::instance::testing

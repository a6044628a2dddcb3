// The manager end to end over the real fixtures: instances created and installed through the fake SteamCMD,
// started as real fake servers, refused a world operation while they run, shut down, loaded again by a fresh
// manager, and an existing install imported in place; and a manager program killed in the middle of a shutdown.

#include "actor/fake_steamcmd.h"
#include "actor/real_server.h"
#include "manager/free_ports.h"
#include "manager/load_support.h"
#include "manager/real_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <ward/core/ini/doc.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/manager/create_instance.h>
#include <ward/instance/manager/import_instance.h>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/schedule_stop.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance::manager_integration_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Spawns the coroutine on the runtime's executor and blocks the calling thread on a future until
// it ends. An exception that leaves the coroutine is rethrown here by get(). Call it from the
// test's thread: called from one of the runtime's own workers, it would hold that worker while it
// waits for work the same runtime has to carry out.
template<typename T>
T run_on(rt::Runtime& runtime, boost::asio::awaitable<T> work)
{
    return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

/// Waits on the test's thread until the instance publishes a state the predicate accepts; answers the last state.
template<typename Accept>
InstanceState wait_for_state(InstanceManager& manager, core::InstanceId id, Accept accept)
{
    // An instance the manager does not know reads as Broken. Waits whose predicate also accepts
    // Broken therefore end at once on a missing registration, instead of using up the whole
    // budget.
    return ward::testing::eventually_seen([&] { return manager.instance_state(id).value_or(InstanceState::broken("not registered")); }, accept);
}

/// The refusal of a world operation, or none when it was granted (the guard then ends at once).
boost::asio::awaitable<std::optional<std::string>> world_op_refusal(std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, std::string verb)
{
    // The parameters are taken by value because a coroutine started with co_spawn can outlive the
    // caller's arguments; its frame owns them until they are moved on. A granted guard is a local,
    // so it is destroyed on co_return, before the caller sees the empty answer.
    auto guard = co_await begin_instance_world_op(std::move(manager), std::move(spec), std::move(verb));
    if (guard)
        co_return std::nullopt;
    co_return guard.error().text();
}

// Compares the whole value, whereas is_running below tests just which alternative is held and
// ignores what Running carries.
bool is_stopped(InstanceState const& state) { return state == InstanceState::stopped(); }
bool is_running(InstanceState const& state) { return state.is<state::Running>(); }

// The record can stand under either of two names, <id>.runtime or <id>.runtime.json; one of them
// is enough to count as left behind.
bool runtime_record_left(fs::path const& data_root, core::InstanceId id)
{
    auto const folder = data_root / "instances";
    return fs::exists(folder / (id.text() + ".runtime")) || fs::exists(folder / (id.text() + ".runtime.json"));
}

/// Every server a test's instances launched is ended when the test ends, however it ended.
struct ServerReaper {
    // Filled by the tests from the runtime records, once a server is known to run. A server whose
    // pid was not added here is not ended by this type.
    std::vector<pid_t> pids;
    ~ServerReaper()
    {
        // The negative pid signals the whole process group, which works because the pid is also
        // the group's id; children in that group go with the server. Signalling every server first
        // and waiting in a second loop lets them die side by side, so the waits overlap.
        for (auto pid : pids)
            if (pid > 0 && testing::process_alive(pid))
                ::kill(-pid, SIGKILL);
        // Waiting until the processes are gone matters because the temporary folders they write to
        // are removed after this destructor, being declared before the reaper.
        for (auto pid : pids)
            if (pid > 0)
                testing::gone_within(pid);
    }
};

/// A data root, an install root, the fake SteamCMD installing the fake server, and a runtime with a process
/// backend over them. The manager itself is made per phase (a fresh one stands for the next run of the program).
struct EndToEnd {
    // Members are destroyed in reverse order: the reaper ends the servers first, then the runtime
    // goes, and the three folders are removed last. Moving the reaper above the folders would
    // delete them under running servers.
    ward::testing::TempDir data { "e2e-data" };
    ward::testing::TempDir installs { "e2e-installs" };
    ward::testing::TempDir steam_home { "e2e-steamcmd" };
    rt::Runtime runtime { 4 };
    std::unique_ptr<proc::ProcessBackend> backend { testing::real_backend(runtime.executor()) };
    // The two settings lines tell the fake SteamCMD which build to report and which binary to
    // install. The build id 100 comes back in the import report checked at the end of the first
    // test.
    std::shared_ptr<core::SteamOps> steam { testing::fake_steamcmd(
        steam_home.path / "steamcmd", "public_buildid=100\nserver_binary=" + std::string { WARD_FAKE_PALSERVER } + "\n") };
    ServerReaper reaper;

    // Each call gives a manager with an empty registry over the same data root, SteamCMD and
    // process backend, so what a later manager knows of the instances has to come from disk
    // through load_instances.
    std::shared_ptr<InstanceManager> make_manager()
    {
        return std::make_shared<InstanceManager>(runtime.executor(), testing::real_services(data.path, testing::end_to_end_policy(), steam, *backend));
    }

    /// Ends the manager's tasks (actors leave their servers running, as at an exit).
    static void retire(std::shared_ptr<InstanceManager> const& manager)
    {
        {
            // The inner scope releases the entries before the tasks are cancelled and waited for.
            // If they were still held during wait_idle, a task that needs them to finish could not
            // get them.
            auto held = manager->lock_entries();
            held.entries().clear();
        }
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    // Runs before the members are destroyed, so the backend is gone before the reaper starts
    // killing servers and while the runtime whose executor it was built on still exists.
    ~EndToEnd() { backend.reset(); }
};

// Two managers follow each other over one data root. The first creates, starts and shuts down
// three instances; the second has to find them again from their stored profiles and then imports a
// copy of the first install. The specs returned by creation are the expected values for both
// halves.
TEST(ManagerEndToEnd, created_instances_install_run_shut_down_clean_and_load_again_stopped)
{
    EndToEnd bench;
    // Capturing begins before the first instance is created, so the password check at the end
    // covers creation, install, start, shutdown, load and import.
    rt::log::Capture capture;
    auto const ports = testing::free_port_triples(21000, 3);
    std::vector<core::InstanceSpec> specs;

    auto manager = bench.make_manager();
    for (std::size_t index = 0; index < ports.size(); ++index) {
        // Each instance gets its own triple of ports, and the names run from "World 1" to "World
        // 3" since the index starts at 0.
        CreateInstance request { .name = fmt::format("World {}", index + 1), .install_root = bench.installs.path, .max_players = 8, .ports = ports[index].ports };
        auto created = run_on(bench.runtime, create_instance(manager, std::move(request)));
        ASSERT_TRUE(created) << created.error().text();
        specs.push_back(*created);
    }
    for (auto const& spec : specs) {
        SCOPED_TRACE(spec.slug);
        // Creation returns before the install is known to be done, so the state has to be waited
        // for. Broken is accepted too, which makes a failed install end the wait and show its
        // state text in the assertion below.
        auto state = wait_for_state(*manager, spec.id, [](InstanceState const& s) { return is_stopped(s) || s.is<state::Broken>(); });
        ASSERT_TRUE(is_stopped(state)) << "installed through the fake SteamCMD: " << state.text();
        EXPECT_TRUE(fs::exists(spec.install_dir / proc::server_executables.shipping));
    }

    // Every start command is given before the first wait, so the servers come up together and the
    // later steps see all three running at once.
    for (auto const& spec : specs) {
        auto started = run_on(bench.runtime, command_instance(manager, spec.id, command::Start {}));
        ASSERT_TRUE(started) << started.error().text();
    }
    for (auto const& spec : specs) {
        SCOPED_TRACE(spec.slug);
        auto state = wait_for_state(*manager, spec.id, [](InstanceState const& s) { return is_running(s) || s.is<state::Broken>(); });
        ASSERT_TRUE(is_running(state)) << state.text();
        // The pid has to be read while the server runs, because the clean stop below removes this
        // record. Handing it to the reaper at once means a failing assertion further down still
        // ends the server.
        auto record = core::load_runtime_record(bench.data.path, spec.id);
        ASSERT_TRUE(record) << "a running server has its reattach record";
        bench.reaper.pids.push_back(static_cast<pid_t>(record->pid));
    }

    // The first server is running, which is the reason for the refusal. The verb passed in becomes
    // part of the text, here "refusing to restore" followed by the slug.
    auto refused = run_on(bench.runtime, world_op_refusal(manager, specs.front(), "restore"));
    ASSERT_TRUE(refused) << "a world operation on a running server";
    EXPECT_NE(refused->find("refusing to restore " + specs.front().slug), std::string::npos) << *refused;
    EXPECT_FALSE(manager->world_op_state()->world_op_holds(specs.front().id)) << "a refusal leaves no claim";

    // The report is expected to hold one row per instance. With every server running, each row
    // must say stopped; already_stopped is a different outcome, expected later where nothing was
    // started.
    auto report = run_on(bench.runtime, shutdown_all(manager, 30s));
    ASSERT_EQ(report.rows.size(), specs.size());
    for (auto const& row : report.rows)
        EXPECT_EQ(row.outcome, StopOutcome::stopped()) << row.slug << ": " << row.outcome.display();
    EXPECT_TRUE(unclean_shutdowns(report).empty());
    EXPECT_TRUE(manager->list_instances().empty()) << "the registry is empty after a shutdown";
    // The outcome in the report is the manager's own word. The pids noted earlier let the test
    // check with the system that the processes have really ended.
    for (auto pid : bench.reaper.pids)
        EXPECT_TRUE(testing::gone_within(pid)) << "server " << pid << " still runs";
    for (auto const& spec : specs)
        EXPECT_FALSE(runtime_record_left(bench.data.path, spec.id)) << spec.slug << ": a clean stop removes the reattach record";
    EndToEnd::retire(manager);

    // The old manager is retired first, so the two do not act on the same data root at the same
    // time.
    auto next_run = bench.make_manager();
    auto loaded = run_on(bench.runtime, load_instances(next_run));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->empty());
    ASSERT_EQ(next_run->list_instances().size(), specs.size());
    for (auto const& spec : specs) {
        EXPECT_EQ(next_run->instance_state(spec.id), InstanceState::stopped()) << spec.slug;
        // Compares the complete spec, ports and admin password included, so a field lost in saving
        // or loading the profile fails here.
        EXPECT_EQ(next_run->find_instance_spec(spec.id), spec) << "the stored profile is the created definition";
        EXPECT_FALSE(runtime_record_left(bench.data.path, spec.id)) << spec.slug;
    }

    // An existing install, copied elsewhere without any profile of it, is taken over in place.
    auto const copy = bench.installs.path / "elsewhere" / "Copied Server";
    // The parent alone is created. With a recursive copy, fs::copy makes the target folder itself.
    fs::create_directories(copy.parent_path());
    fs::copy(specs.front().install_dir, copy, fs::copy_options::recursive);
    fs::remove_all(copy / "logs");
    // The copy still carries the first instance's settings file, and that instance is registered
    // in this manager. The import therefore meets a REST port that is already taken, and the
    // expectations below follow from that one collision.
    auto imported = run_on(bench.runtime, import_instance(next_run, ImportRequest { .path = copy }));
    ASSERT_TRUE(imported) << imported.error().text();
    auto const& spec = imported->spec;
    auto const& import_report = imported->report;
    EXPECT_EQ(spec.name, specs.front().name) << "named after the settings file's ServerName";
    EXPECT_EQ(spec.admin_password, specs.front().admin_password) << "the install's own admin password is kept";
    EXPECT_EQ(import_report.buildid, std::optional<std::uint64_t> { 100 });
    EXPECT_NE(spec.ports.rest, specs.front().ports.rest) << "the REST port of a managed instance is not shared";
    // The whole list is compared, so the REST port must be the single thing warned about, with the
    // old and the new number both named.
    EXPECT_EQ(import_report.warnings,
        std::vector<std::string> { fmt::format("REST port {} collides with another managed instance; reallocated to {}", specs.front().ports.rest, spec.ports.rest) });
    // The install's own game port (the shipped default) is free among the managed instances, so it stays; the
    // REST API was already on.
    EXPECT_EQ(import_report.forced_keys, std::vector<std::string> { "RESTAPIPort" });
    // Reading the file back from the copy shows that the new REST port was written into the
    // install and is not just held in the manager's spec. The game port in the file must match the
    // spec as well.
    auto settings = core::load_settings_ini(core::settings_ini_path(copy));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(core::ini::ini_get_bool(*settings, "RESTAPIEnabled"), std::optional<bool> { true });
    EXPECT_EQ(core::ini::ini_get_int(*settings, "RESTAPIPort"), std::optional<std::int64_t> { spec.ports.rest });
    EXPECT_EQ(core::ini::ini_get_int(*settings, "PublicPort"), std::optional<std::int64_t> { spec.ports.game });
    EXPECT_EQ(next_run->instance_state(spec.id), InstanceState::stopped());
    // The profile is read straight from disk, without asking the manager, and must point at the
    // copy, since the install is taken over where it lies.
    auto stored = core::parse_stored_profile(bench.data.path / "instances" / (spec.id.text() + ".json"));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->profile.spec.install_dir, copy);

    // Nothing was started under the second manager, so a plain stopped outcome would be wrong
    // here: the rows must say there was nothing to stop.
    auto final_report = run_on(bench.runtime, shutdown_all(next_run, 30s));
    for (auto const& row : final_report.rows)
        EXPECT_EQ(row.outcome, StopOutcome::already_stopped()) << row.slug;
    EndToEnd::retire(next_run);

    for (auto const& created : specs)
        EXPECT_FALSE(capture.mentions(created.admin_password)) << "the admin password of " << created.slug << " reached a log line";
}

/// The manager driver program, its standard input and output on pipes, its standard error in a file; killed
/// when the test ends, however it ended.
struct Driver {
    // Holds -1 while there is no child. kill() goes back to that value, so a test can kill the
    // driver itself and the destructor's second call does nothing.
    pid_t pid { -1 };
    rt::UniqueFd input;
    rt::UniqueFd output;
    // Bytes read past the last line that was handed out. They are kept for the next call of
    // next_line, since one read can bring more than one line or part of one.
    std::string buffered;

    // Starts the program with two arguments, the data root and the shutdown wait in seconds. The
    // root is all it is told about instances, so their profiles must be saved there first.
    Driver(fs::path const& data_root, std::uint32_t shutdown_wait_secs, fs::path const& error_log)
    {
        // The pipe ends are close-on-exec. The child keeps just the copies that dup2 places on its
        // standard input and output, because dup2 clears the flag on the copy; without the flag it
        // would also inherit the parent's ends.
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The argument array holds bare pointers into these strings, so they must live until
        // posix_spawn returns. The const_casts below are there because argv is typed as char* and
        // not const char*.
        std::string const program = WARD_MANAGER_DRIVER;
        std::string const root = data_root.string();
        std::string const wait = std::to_string(shutdown_wait_secs);
        char* args[] = { const_cast<char*>(program.c_str()), const_cast<char*>(root.c_str()), const_cast<char*>(wait.c_str()), nullptr };
        // The result is kept and looked at after the clean-up, so a failed start leaks no
        // descriptor. Closing from_child[1] in the parent is also needed for reading: while the
        // parent held a write end, the pipe would not report its end when the child goes.
        int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input = rt::UniqueFd { to_child[1] };
        output = rt::UniqueFd { from_child[0] };
        // When the constructor throws, ~Driver does not run, but the two UniqueFd members set
        // above are already complete and close their ends.
        if (spawned != 0)
            throw std::runtime_error("the driver could not be started");
    }
    ~Driver() { kill(); }

    /// The next line of its output; none when it ended or the budget ran out first.
    std::optional<std::string> next_line(std::chrono::milliseconds budget)
    {
        // The deadline is fixed once, so a line that arrives in several pieces shares one budget
        // instead of getting a new one for each read.
        auto const until = std::chrono::steady_clock::now() + budget;
        for (;;) {
            // The buffer is looked at before the clock, so a line that has already arrived is
            // returned even when no time is left. With "running\nshut" buffered, the call returns
            // "running" and keeps "shut" for the next one.
            if (auto end = buffered.find('\n'); end != std::string::npos) {
                auto line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return line;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready { output.get(), POLLIN, 0 };
            // The count is tested first because poll takes a negative timeout as wait without end.
            // A poll that times out or fails, an interrupting signal included, gives no line.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[256];
            auto const got = ::read(output.get(), chunk, sizeof chunk);
            // A read of 0 means the other side closed the pipe. Text without a closing newline
            // stays in the buffer and is not returned as a line.
            if (got <= 0)
                return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // One empty line is the whole request: the tests send it when the driver should begin its
    // shutdown.
    bool send_line() { return ::write(input.get(), "\n", 1) == 1; }

    // SIGKILL cannot be handled, so the driver gets no chance to clean up or write anything more.
    // The signal goes to its pid alone and not to a group, which leaves the servers to the tests.
    // waitpid returns once the driver is dead, so nothing after this call races with it.
    void kill()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

// A file that cannot be opened gives an empty text and no error, which lets file_mentions poll a
// log that does not exist yet.
std::string read_text(fs::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    return { std::istreambuf_iterator<char> { in }, std::istreambuf_iterator<char> {} };
}

/// Whether the text is a whole Level.sav as the fake server writes it, for this world.
bool whole_level_save(std::string const& text, std::string const& world)
{
    // A whole save is four lines in a fixed order and nothing after them. A file cut off before
    // the fourth line fails here.
    std::istringstream lines { text };
    std::string magic, world_line, save_line, time_line, rest;
    if (!std::getline(lines, magic) || !std::getline(lines, world_line) || !std::getline(lines, save_line) || !std::getline(lines, time_line))
        return false;
    // Accepts the key followed by one or more digits up to the end of the line: "save=12" passes,
    // while "save=" and "save=1x" do not.
    auto const number = [](std::string const& line, std::string_view key) {
        return line.starts_with(key) && line.size() > key.size() && line.find_first_not_of("0123456789", key.size()) == std::string::npos;
    };
    // The closing newline is required because a number cut short still looks like a number.
    // "time=17" left over from "time=1712" would pass the digit check, but the text would not end
    // in a newline.
    return magic == "FAKE-PALWORLD-LEVEL" && world_line == "world=" + world && number(save_line, "save=") && number(time_line, "time=")
        && !std::getline(lines, rest) && text.ends_with('\n');
}

/// Waits on the test's thread until the file holds the text.
bool file_mentions(fs::path const& path, std::string_view text)
{
    return ward::testing::eventually([&] { return read_text(path).find(text) != std::string::npos; });
}

/// A manager over the real machine on `data_root` whose installs are what their folders hold.
std::shared_ptr<InstanceManager> installed_folders_manager(rt::Runtime& runtime, fs::path const& data_root, proc::ProcessBackend& backend)
{
    return std::make_shared<InstanceManager>(
        runtime.executor(), testing::real_services(data_root, testing::end_to_end_policy(), std::make_shared<testing::FolderSteam>(), backend));
}

/// A prepared install of the fake server with a fixed REST port and one world, and its stored profile.
struct PreparedInstance {
    // Owns the install folder, so the folder lasts as long as this object; the spec's install_dir
    // points into it.
    testing::RealInstall install;
    std::string world;
    core::InstanceSpec spec;

    // The world name is 32 hexadecimal digits with leading zeros: index 0 gives thirty zeros and
    // "A0", index 1 ends in "A1". The different endings keep the worlds of two instances apart.
    PreparedInstance(fs::path const& data_root, std::size_t index, core::PortAssignment ports)
        : world(fmt::format("{:032X}", 0xA0 + index))
    {
        // The settings file and the spec below must agree on name, admin password and REST port,
        // since the server is configured by the one and the manager by the other.
        auto config = install.dir.path / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
        ward::testing::write_text(config,
            fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Killed {}\",AdminPassword=\"{}\",RESTAPIEnabled=True,RESTAPIPort={})\n",
                index, install.password, ports.rest));
        auto const world_dir = install.saves_root() / world;
        fs::create_directories(world_dir);
        // The save counter starts at 0, and the tests rely on that: once "save=0" has gone from
        // the file, the server has written the world itself. The layout is the one
        // whole_level_save accepts, so an untouched world counts as whole too.
        ward::testing::write_text(world_dir / "Level.sav", "FAKE-PALWORLD-LEVEL\nworld=" + world + "\nsave=0\ntime=0\n");
        ward::testing::write_text(world_dir / "LevelMeta.sav", "FAKE-PALWORLD-META\nworld=" + world + "\n");
        spec.id = core::InstanceId::mint();
        spec.name = fmt::format("Killed {}", index);
        spec.slug = fmt::format("killed-{}", index);
        spec.install_dir = install.dir.path;
        spec.ports = ports;
        spec.max_players = 8;
        spec.admin_password = install.password;
        // The stored profile is how a driver or a manager given just the data root finds this
        // instance. A constructor has no result to report failure with, so it throws and the test
        // fails.
        if (auto saved = core::save_profile(data_root, spec); !saved)
            throw std::runtime_error(saved.error().text());
    }

    fs::path server_log() const { return install.dir.path / "logs" / "server.log"; }
    std::string level_save() const { return read_text(install.saves_root() / world / "Level.sav"); }
};

// The driver is killed while two servers count down, then a manager in this process loads the same
// data root and shuts down what it finds. Whether a server is found stopped or taken back is left
// open; what is fixed is that the worlds are whole and nothing is left running.
TEST(ManagerEndToEnd, a_manager_killed_mid_shutdown_leaves_whole_worlds_and_servers_stopped_or_adoptable)
{
    constexpr std::uint32_t shutdown_wait_secs = 120; // Far longer than the test: the kill lands inside it.
    ward::testing::TempDir data { "e2e-killed-data" };
    auto const ports = testing::free_port_triples(23000, 2);
    // Held by pointer, so growing the vector does not move an instance that owns its install
    // folder.
    std::vector<std::unique_ptr<PreparedInstance>> prepared;
    for (std::size_t index = 0; index < ports.size(); ++index)
        prepared.push_back(std::make_unique<PreparedInstance>(data.path, index, ports[index].ports));
    // Declared after the folders and before the driver. On the way out the driver is killed first,
    // so it can no longer act on the servers, then the servers are ended, and the folders go last.
    ServerReaper reaper;

    Driver driver { data.path, shutdown_wait_secs, data.path / "driver.log" };
    // The driver's "running" line is the signal that the records read below can be expected on
    // disk. If it does not come, the driver's own error log is shown as the failure text.
    ASSERT_EQ(driver.next_line(ward::testing::eventually_budget), std::optional<std::string> { "running" }) << read_text(data.path / "driver.log");
    for (auto const& instance : prepared) {
        auto record = core::load_runtime_record(data.path, instance->spec.id);
        ASSERT_TRUE(record) << instance->spec.slug << ": a running server has its reattach record";
        reaper.pids.push_back(static_cast<pid_t>(record->pid));
    }
    ASSERT_TRUE(driver.send_line());
    ASSERT_EQ(driver.next_line(ward::testing::eventually_budget), std::optional<std::string> { "shutting down" });
    // Every server has taken its shutdown request and waits out its shutdown wait: the stops are in flight.
    for (auto const& instance : prepared)
        ASSERT_TRUE(file_mentions(instance->server_log(), fmt::format("The server will shut down in {} seconds.", shutdown_wait_secs)))
            << instance->spec.slug << ": " << read_text(instance->server_log());
    // Returns once the driver has been reaped, so the manager made below is the single one working
    // on this data root.
    driver.kill();

    rt::Runtime runtime { 4 };
    auto backend = testing::real_backend(runtime.executor());
    std::vector<core::InstanceId> adopted;
    {
        // Made in an inner scope because it is given the backend by reference: the test's hold on
        // the manager ends before the backend and the runtime are destroyed.
        auto manager = std::make_shared<InstanceManager>(
            runtime.executor(), testing::real_services(data.path, testing::end_to_end_policy(), std::make_shared<testing::FolderSteam>(), *backend));
        auto loaded = run_on(runtime, load_instances(manager));
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_TRUE(loaded->empty());
        for (auto const& instance : prepared) {
            SCOPED_TRACE(instance->spec.slug);
            auto state = manager->instance_state(instance->spec.id);
            ASSERT_TRUE(state) << "every stored instance is loaded";
            // A server still counting down was taken back, and the stop its record names is being finished.
            bool const taken_back = state->is<state::Running>() || state->is<state::Starting>() || state->is<state::Stopping>();
            EXPECT_TRUE(*state == InstanceState::stopped() || taken_back) << state->text();
            // Remembered for the save check after the shutdown, since a server that was taken back
            // must still write its world as it stops.
            if (taken_back)
                adopted.push_back(instance->spec.id);
            // Checked before this run asks for any stop, so it shows the state the kill left: the
            // prepared save or a complete newer one, but no half-written file.
            EXPECT_TRUE(whole_level_save(instance->level_save(), instance->world)) << instance->level_save();
        }

        auto report = run_on(runtime, shutdown_all(manager, 30s));
        EXPECT_TRUE(unclean_shutdowns(report).empty());
        for (auto const& row : report.rows)
            EXPECT_TRUE(row.outcome.clean()) << row.slug << ": " << row.outcome.display();
        EndToEnd::retire(manager);
    }
    for (auto pid : reaper.pids)
        EXPECT_TRUE(testing::gone_within(pid)) << "server " << pid << " outlived the shutdown of the adopting manager";
    for (auto const& instance : prepared) {
        EXPECT_TRUE(whole_level_save(instance->level_save(), instance->world)) << instance->spec.slug << ": " << instance->level_save();
        // The check is limited to servers that were taken back. For them the prepared counter must
        // have been replaced, so "save=0" followed by a newline may no longer appear; a later
        // count such as 10 does not match, because the text looked for includes "save=".
        if (std::ranges::find(adopted, instance->spec.id) != adopted.end()) {
            EXPECT_EQ(instance->level_save().find("save=0\n"), std::string::npos) << instance->spec.slug << ": an adopted server saves as it stops";
        }
        EXPECT_FALSE(runtime_record_left(data.path, instance->spec.id)) << instance->spec.slug;
    }
}

// Unlike the test before, nothing here calls shutdown_all or sends a stop after the kill. The
// runtime record is the sole carrier of the request from the killed run to the next, so the server
// must stop because load_instances picked it up.
TEST(ManagerEndToEnd, a_stop_begun_by_a_manager_that_was_killed_is_finished_by_the_next_run_as_a_stop)
{
    constexpr std::uint32_t shutdown_wait_secs = 120; // Far longer than the test: the kill lands inside it.
    ward::testing::TempDir data { "e2e-stop-killed-data" };
    auto const ports = testing::free_port_triples(23100, 1);
    PreparedInstance instance { data.path, 0, ports[0].ports };
    ServerReaper reaper;

    Driver driver { data.path, shutdown_wait_secs, data.path / "driver.log" };
    ASSERT_EQ(driver.next_line(ward::testing::eventually_budget), std::optional<std::string> { "running" }) << read_text(data.path / "driver.log");
    auto record = core::load_runtime_record(data.path, instance.spec.id);
    ASSERT_TRUE(record);
    auto const pid = static_cast<pid_t>(record->pid);
    reaper.pids.push_back(pid);
    ASSERT_TRUE(driver.send_line());
    // The countdown line in the server's log proves that the request reached the server before the
    // driver is killed.
    ASSERT_TRUE(file_mentions(instance.server_log(), fmt::format("The server will shut down in {} seconds.", shutdown_wait_secs)))
        << read_text(instance.server_log());
    driver.kill();
    // Read again after the kill, when the driver can write no more. Finding the flag set shows it
    // was stored while the stop was still under way, not once it had ended.
    auto stopping = core::load_runtime_record(data.path, instance.spec.id);
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(stopping->stop_requested) << "the record says the stop was asked for before the run was killed";
    ASSERT_TRUE(testing::process_alive(pid)) << "the server outlived the killed run, still counting down";

    rt::Runtime runtime { 4 };
    auto backend = testing::real_backend(runtime.executor());
    // Starts before the new manager is made, so a relaunch or crash message of this run would be
    // caught. The driver is another process with its own error log, and its messages do not appear
    // here.
    rt::log::Capture capture;
    auto manager = installed_folders_manager(runtime, data.path, *backend);
    auto loaded = run_on(runtime, load_instances(manager));
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Nobody asks this run for a stop: it finishes the one its record names.
    auto state = wait_for_state(*manager, instance.spec.id, is_stopped);
    EXPECT_EQ(state, InstanceState::stopped()) << state.text();
    EXPECT_TRUE(testing::gone_within(pid));
    EXPECT_FALSE(capture.mentions("server crashed; restarting after backoff"));
    EXPECT_FALSE(capture.mentions("launching server process")) << "a finished stop is not restarted";
    EXPECT_FALSE(runtime_record_left(data.path, instance.spec.id));
    EXPECT_TRUE(whole_level_save(instance.level_save(), instance.world)) << instance.level_save();
    EXPECT_EQ(instance.level_save().find("save=0\n"), std::string::npos) << "the server saved as it stopped";
    EndToEnd::retire(manager);
}

// Each case lets a server end after the driver is dead and before a new manager loads. The exit
// status then has to come from the file the keeper wrote, whose path is stored in the runtime
// record.
TEST(ManagerEndToEnd, a_server_that_ended_while_the_program_was_down_is_reported_with_the_status_its_keeper_kept)
{
    enum class End { Kill, ExitCode };
    struct Case {
        char const* name;
        End end;
        std::string_view sentence;
        std::int32_t last_exit_code;
    };
    // Each sentence begins with a space because it is appended directly after a full stop in the
    // expected message. A death by signal is stored as 128 plus the signal number, so signal 9
    // gives 137, while the sentence still names 9. A normal exit keeps its own code, 7.
    for (auto const& c : std::vector<Case> {
             { "killed with -9", End::Kill, " It was ended by signal 9.", 128 + SIGKILL },
             { "exited with 7", End::ExitCode, " It exited with code 7.", 7 },
         }) {
        SCOPED_TRACE(c.name);
        ward::testing::TempDir data { "e2e-kept-exit-data" };
        auto const ports = testing::free_port_triples(23400, 1);
        PreparedInstance instance { data.path, 0, ports[0].ports };
        auto const crash_file = data.path / "crash.pid";
        // Tells the fake server which file to watch and which code to exit with, and is written
        // before the driver starts it. The watched file does not exist yet; the exit-code case
        // creates it later with the server's pid, and the kill case leaves it out.
        ward::testing::write_text(instance.install.exe.parent_path() / "fake-palserver.ini", "crash_pid_file=" + crash_file.string() + "\ncrash_exit_code=7\n");
        ServerReaper reaper;

        // The shutdown wait is 0 because it plays no part here: no line is sent to this driver, so
        // it is killed without having been asked to stop anything.
        Driver driver { data.path, 0, data.path / "driver.log" };
        ASSERT_EQ(driver.next_line(ward::testing::eventually_budget), std::optional<std::string> { "running" }) << read_text(data.path / "driver.log");
        auto record = core::load_runtime_record(data.path, instance.spec.id);
        ASSERT_TRUE(record);
        // Must hold a value before it is dereferenced below. This copy of the record also keeps
        // the path after the record itself has been removed from disk.
        ASSERT_TRUE(record->exit_status_file) << "the server runs under its keeper";
        auto const pid = static_cast<pid_t>(record->pid);
        reaper.pids.push_back(pid);
        driver.kill();
        ASSERT_TRUE(testing::process_alive(pid)) << "the server outlived the killed run";

        // While no run of the program is there, the server ends; only its keeper sees how.
        if (c.end == End::Kill)
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        else
            ward::testing::write_text(crash_file, std::to_string(pid));
        // The server's end comes before the status file, as the keeper can write the status just
        // after the server is gone. Both are waited for, so the manager does not load in the gap
        // between them.
        ASSERT_TRUE(testing::gone_within(pid));
        ASSERT_TRUE(ward::testing::eventually([&] { return fs::exists(*record->exit_status_file); })) << "the keeper kept the status";

        rt::Runtime runtime { 4 };
        auto backend = testing::real_backend(runtime.executor());
        rt::log::Capture capture;
        auto manager = std::make_shared<InstanceManager>(
            runtime.executor(), testing::real_services(data.path, testing::end_to_end_policy(), std::make_shared<testing::FolderSteam>(), *backend));
        // The subscription is taken before loading because the message about the ended server is
        // published while the instances load.
        auto events = manager->subscribe();
        auto loaded = run_on(runtime, load_instances(manager));
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(manager->instance_state(instance.spec.id), InstanceState::stopped());
        std::vector<ManagerEvent> seen;
        // Takes what is queued without waiting, which is enough because the load has finished.
        // Items that are not manager events are skipped.
        while (auto item = events.try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item))
                seen.push_back(std::move(*event));
        // The complete list is compared, so the instance must have logged this one line and
        // nothing else.
        EXPECT_EQ(testing::LoadBench::logs_of(seen, instance.spec.id),
            std::vector<std::string> { fmt::format(
                "PalServer (pid {}) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose.{}", pid, c.sentence) });
        // The outer optional says whether there is an entry for the instance, the inner one
        // whether that entry has a code. Both must be filled: 137 for the killed server, 7 for the
        // one that exited.
        EXPECT_EQ(manager->exit_codes()->find(instance.spec.id), std::optional<std::optional<std::int32_t>> { c.last_exit_code });
        EXPECT_FALSE(capture.mentions("launching server process")) << "not restarted";
        EXPECT_FALSE(runtime_record_left(data.path, instance.spec.id));
        EXPECT_FALSE(fs::exists(*record->exit_status_file)) << "the status goes with its record";
        EndToEnd::retire(manager);
    }
}

/// How many StopCancelled events the receiver holds.
std::size_t stop_cancelled_events(EventReceiver& events)
{
    // Counting empties the receiver, and events of other kinds are dropped on the way. A call
    // whose result is ignored therefore clears the queue, so the next count covers just what came
    // after it.
    std::size_t cancelled = 0;
    while (auto received = events.try_recv())
        if (auto const* event = std::get_if<ManagerEvent>(&*received); event && std::holds_alternative<event::StopCancelled>(event->kind))
            ++cancelled;
    return cancelled;
}

/// Waits on the test's thread until the instance has no armed stop; false when the budget ran out first.
bool armed_stop_gone(InstanceManager& manager, core::InstanceId id)
{
    return ward::testing::eventually([&] { return !manager.armed_stops()->pending(id); });
}

// One instance goes through two rounds, one for each way of ending a run while a timed stop is
// armed. Each round then starts the server again to check that the old countdown does not carry
// over, and stops it so that the next round begins from a stopped instance.
TEST(ManagerEndToEnd, a_timed_stop_ends_with_the_run_it_was_armed_for_and_never_reaches_the_next_one)
{
    ward::testing::TempDir data { "e2e-timed-stop-data" };
    auto const ports = testing::free_port_triples(23200, 1);
    PreparedInstance instance { data.path, 0, ports[0].ports };
    ServerReaper reaper;
    rt::Runtime runtime { 4 };
    auto backend = testing::real_backend(runtime.executor());
    auto manager = installed_folders_manager(runtime, data.path, *backend);
    auto loaded = run_on(runtime, load_instances(manager));
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto const id = instance.spec.id;
    auto events = manager->subscribe();

    struct Ending {
        std::string_view what;
        ActorCommand command;
    };
    std::vector<Ending> const endings { { "a stop by hand", command::StopGraceful {} }, { "a forced stop", command::StopForce {} } };
    for (auto const& ending : endings) {
        SCOPED_TRACE(ending.what);
        auto started = run_on(runtime, command_instance(manager, id, command::Start {}));
        ASSERT_TRUE(started) << started.error().text();
        auto state = wait_for_state(*manager, id, [](InstanceState const& s) { return is_running(s) || s.is<state::Broken>(); });
        ASSERT_TRUE(is_running(state)) << state.text();
        auto record = core::load_runtime_record(data.path, id);
        ASSERT_TRUE(record);
        // Each start makes a new process, so the pid is added again on every run.
        reaper.pids.push_back(static_cast<pid_t>(record->pid));

        // The delay is long enough that the stop command below, and not the timer, ends the run.
        // That is what makes the cancellation observable.
        ASSERT_TRUE(schedule_stop(manager, id, 120, std::nullopt, StopAnnounce::Silent));
        ASSERT_TRUE(manager->armed_stops()->pending(id));
        (void)stop_cancelled_events(events);
        auto stopped = run_on(runtime, command_instance(manager, id, ending.command));
        ASSERT_TRUE(stopped) << stopped.error().text();
        state = wait_for_state(*manager, id, is_stopped);
        ASSERT_TRUE(is_stopped(state)) << state.text();
        EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(record->pid)));
        // Polled, because the armed stop may be cleared slightly after the Stopped state is
        // published. The cancellations are counted after this wait; exactly one is expected, so a
        // second notice for the same stop would fail as well.
        EXPECT_TRUE(armed_stop_gone(*manager, id)) << "the listing no longer shows a countdown for a server that stopped";
        EXPECT_EQ(stop_cancelled_events(events), 1u) << "the window and its console learn that the stop was called off";

        // The fresh run is not the one the stop was armed for: nothing of the old countdown is left to reach it.
        started = run_on(runtime, command_instance(manager, id, command::Start {}));
        ASSERT_TRUE(started) << started.error().text();
        state = wait_for_state(*manager, id, [](InstanceState const& s) { return is_running(s) || s.is<state::Broken>(); });
        ASSERT_TRUE(is_running(state)) << state.text();
        if (auto next = core::load_runtime_record(data.path, id))
            reaper.pids.push_back(static_cast<pid_t>(next->pid));
        // Checks the token as well as the listing looked at above: without a token, no countdown
        // is left that could act on the new run.
        EXPECT_FALSE(manager->armed_stops()->token(id)) << "no armed stop can fire on the restarted server";
        stopped = run_on(runtime, command_instance(manager, id, command::StopGraceful {}));
        ASSERT_TRUE(stopped) << stopped.error().text();
        state = wait_for_state(*manager, id, is_stopped);
        ASSERT_TRUE(is_stopped(state)) << state.text();
    }
    auto report = run_on(runtime, shutdown_all(manager, 30s));
    EXPECT_TRUE(unclean_shutdowns(report).empty());
    EndToEnd::retire(manager);
}

// A folder that does not exist has no server running from it: a drain over a quarantined profile whose install
// folder is gone is clean, and the instance is not left unaccounted for the drains after it.
TEST(ManagerEndToEnd, a_quarantined_profile_whose_install_folder_does_not_exist_drains_clean)
{
    ward::testing::TempDir data { "e2e-missing-folder-data" };
    // This folder exists, but the folders named after the slugs inside it do not, and those are
    // what the profiles point at.
    ward::testing::TempDir installs { "e2e-missing-folders" };
    auto const ports = testing::free_port_triples(23300, 1);
    std::vector<core::InstanceId> ids;
    for (int index = 0; index < 2; ++index) {
        core::InstanceSpec spec;
        spec.id = core::InstanceId::mint();
        spec.name = fmt::format("Gone {}", index);
        spec.slug = fmt::format("gone-{}", index);
        spec.install_dir = installs.path / spec.slug; // Never made.
        spec.ports = ports[0].ports;                   // Both profiles claim one triple: both are quarantined.
        spec.max_players = 8;
        spec.admin_password = "missing-folder-password";
        auto saved = core::save_profile(data.path, spec);
        ASSERT_TRUE(saved) << saved.error().text();
        ids.push_back(spec.id);
    }
    rt::Runtime runtime { 4 };
    auto backend = testing::real_backend(runtime.executor());
    auto manager = installed_folders_manager(runtime, data.path, *backend);
    auto loaded = run_on(runtime, load_instances(manager));
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The fallback is Stopped and not Broken, so an instance that was not registered fails this
    // check instead of passing as quarantined.
    for (auto const& id : ids)
        ASSERT_TRUE(manager->instance_state(id).value_or(InstanceState::stopped()).is<state::Broken>()) << "quarantined";

    auto report = run_on(runtime, shutdown_all(manager, 30s));
    // Quarantined instances have no server to stop, yet each must still have its row in the
    // report.
    EXPECT_EQ(report.rows.size(), ids.size());
    // Reports each unclean row on its own, so a failure shows the slug and outcome of every
    // instance concerned and not just a count.
    for (auto const& row : unclean_shutdowns(report))
        ADD_FAILURE() << row.slug << ": " << row.outcome.display();
    EXPECT_TRUE(manager->unaccounted_instances().copy().empty());
    // The first drain must have left neither a registered instance nor an unaccounted one.
    // Anything it had kept for another look would show up as a row here.
    auto later = run_on(runtime, shutdown_all(manager, 30s));
    EXPECT_TRUE(later.rows.empty()) << "a later drain has nothing left to re-check";
    EndToEnd::retire(manager);
}

} // namespace
} // namespace ward::instance::manager_integration_tests

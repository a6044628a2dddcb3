// A real stranger on a running server's REST port: the fake server closes its REST listener while it runs on, and
// another process (another account where the test runs as root) takes the port and records every byte it is sent.
// Through the real actor and REST clients sharing the instance's listener proof: no request with the admin
// password reaches it, the published state names it, and the warning is logged once. Listeners of another account
// on addresses that 127.0.0.1 does not reach change nothing, and the server's own listener closing and opening
// again over and over blames nobody.

#include "actor/real_server.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>
#include <ward/testing/held_port.h>

extern char** environ;

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

// Listens on <host>:<port> (SO_REUSEADDR, as the held port allows on 127.0.0.1), writes "ready" once it listens, and for
// each connection appends everything it receives to "received" and counts the connection in "connections".
constexpr char const* stranger_script = R"(
import os, socket, sys
host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def publish(name, text):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.rename(path + ".tmp", path)
listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((host, port))
listener.listen(16)
publish("ready", str(os.getpid()))
count = 0
while True:
    connection, _ = listener.accept()
    connection.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with open(os.path.join(folder, "received"), "ab") as out:
        out.write(data)
    if b"\r\n\r\n" in data:
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    connection.close()
    count += 1
    publish("connections", str(count))
)";

std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

/// The stranger process: run as nobody when the test runs as root.
struct Stranger {
    ward::testing::TempDir folder { "rest-stranger" };
    pid_t pid { 0 };
    bool other_account { ::geteuid() == 0 };

    explicit Stranger(std::uint16_t port, std::string const& host = "127.0.0.1")
    {
        ::chmod(folder.path.c_str(), 0777); // The other account writes its records here.
        auto const script = folder.path / "stranger.py";
        ward::testing::write_text(script, stranger_script);
        std::vector<std::string> args;
        if (other_account)
            args = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
        args.insert(args.end(), { "/usr/bin/python3", script.string(), host, std::to_string(port), folder.path.string() });
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("the stranger could not be started");
    }
    ~Stranger()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool ready() const { return std::filesystem::exists(folder.path / "ready"); }
    /// How the program names the stranger's account: nobody, or this test's own account by its name.
    std::string account() const
    {
        if (other_account)
            return "nobody";
        auto const* entry = ::getpwuid(::geteuid());
        return entry && entry->pw_name ? std::string(entry->pw_name) : std::to_string(::geteuid());
    }
    int connections() const
    {
        auto text = read_all(folder.path / "connections");
        return text.empty() ? 0 : std::stoi(text);
    }
    std::string received() const { return read_all(folder.path / "received"); }
};

/// The fake server on a REST port the test holds (open to listeners that reuse addresses: the server takes it,
/// and a stranger may take it after the server let it go, with no moment in which a third could), with the
/// instance's one proof asked by the actor's, the poll's and a command's client, as the application wires it.
struct ProvenServer {
    ward::testing::TempDir flags { "rest-flags" };
    std::filesystem::path close_flag { flags.path / "close" };
    std::filesystem::path cycle_flag { flags.path / "cycle" };
    testing::RealBench bench;
    ward::testing::HeldTcpPort const rest;
    std::string instance;
    std::shared_ptr<proc::TreeListenerProof> proof;
    std::shared_ptr<api::RestClient> poll_client;
    std::shared_ptr<api::RestClient> command_client;
    rt::log::Capture capture;

    static ActorPolicy policy()
    {
        auto policy = testing::RealBench::real_policy();
        policy.health_interval = 100ms;
        policy.sample_interval = 200ms;
        policy.hang_probes = 100'000; // What the listener is shown as is under test here, not the restart.
        return policy;
    }

    /// `faults`: more lines of the fake server's faults file.
    explicit ProvenServer(std::string const& faults = {}, ActorPolicy const& actor_policy = policy())
        : bench { "rest_close_file=" + close_flag.string() + "\nrest_cycle_file=" + cycle_flag.string() + "\n" + faults, actor_policy }
    {
        auto config = bench.install.dir.path / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
        ward::testing::write_text(config, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Real World\",AdminPassword=\""
                + bench.install.password + "\",RESTAPIEnabled=True,RESTAPIPort=" + std::to_string(rest.port()) + ")\n");
        auto& actor = *bench.actor; // Only until the run loop takes the record.
        instance = actor.instance;
        actor.spec.ports.rest = rest.port();
        actor.spec.ports.game = 0;
        actor.spec.ports.query = 0;
        proof = std::make_shared<proc::TreeListenerProof>(actor.instance);
        actor.rest_proof = proof;
        auto const profile = api::RestProfile { .timeout = testing::fault_budget, .poll = false, .retry_delay = 50ms };
        actor.control = std::make_shared<api::RestClient>(rest.port(), bench.install.password, profile, proof);
        // The poll's profile with a budget only a fault crosses: the polls here are answered, however slowly.
        auto const polling = api::RestProfile { .timeout = testing::fault_budget, .poll = true };
        poll_client = std::make_shared<api::RestClient>(rest.port(), bench.install.password, polling, proof);
        command_client = std::make_shared<api::RestClient>(rest.port(), bench.install.password, api::RestProfile::control(), proof);
    }

    /// Starts the server and waits until the actor shows it running.
    ::testing::AssertionResult start()
    {
        bench.run_loop();
        if (bench.handle->try_send(command::Start {}) != rt::SendStatus::Sent)
            return ::testing::AssertionFailure() << "the start was not taken";
        if (!bench.state_becomes(InstanceState::running()))
            return ::testing::AssertionFailure() << "the server's own listener is proven: " << bench.handle->current_state().text();
        return ::testing::AssertionSuccess();
    }

    std::vector<rt::log::Event> socket_warnings() const
    {
        std::vector<rt::log::Event> warnings;
        for (auto const& event : capture.events_for("ward_proc::sockets"))
            if (event.level == rt::log::Level::Warn)
                warnings.push_back(event);
        return warnings;
    }

    bool healthy()
    {
        auto state = bench.handle->current_state();
        auto const* running = state.get_if<state::Running>();
        return running && running->health == Health::Healthy && running->detail.empty();
    }
};

TEST(RealRestStranger, a_stranger_on_a_running_servers_rest_port_never_receives_the_password_and_the_state_names_it)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "the stranger is a python3 program";
    ProvenServer server;
    auto& bench = server.bench;
    ASSERT_TRUE(server.start());
    auto const server_pid = bench.handle->pid();
    auto metrics = bench.run(server.poll_client->metrics());
    EXPECT_TRUE(metrics) << "the poll client reaches the proven server: " << metrics.error().text();

    ward::testing::write_text(server.close_flag, "");
    ASSERT_TRUE(ward::testing::eventually([&] { return std::filesystem::exists(server.close_flag.string() + ".closed"); }))
        << "the server closed its REST listener";
    Stranger stranger { server.rest.port() };
    ASSERT_TRUE(ward::testing::eventually([&] { return stranger.ready(); })) << "the stranger listens";

    // The actor's probes connect to the stranger, are refused before a byte is written, and the state says who it is.
    auto const named = fmt::format("(pid {}, user {})", stranger.pid, stranger.account());
    auto const detail_names_stranger = [&] {
        auto state = bench.handle->current_state();
        auto const* running = state.get_if<state::Running>();
        return running && running->health == Health::Degraded && running->detail.find(named) != std::string::npos;
    };
    EXPECT_TRUE(ward::testing::eventually(detail_names_stranger)) << bench.handle->current_state().text();
    EXPECT_TRUE(ward::testing::eventually([&] { return stranger.connections() >= 3; })) << "several probes reached the stranger's socket";

    // The poll loop's and the commands' clients are refused the same way, and never send.
    auto polled = bench.run(server.poll_client->metrics());
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().has_cause(core::ErrorCause::ListenerForeign)) << polled.error().text();
    EXPECT_NE(polled.error().text().find(named), std::string::npos) << polled.error().text();
    auto kicked = bench.run(server.command_client->kick("steam_1", "bye"));
    ASSERT_FALSE(kicked);
    EXPECT_TRUE(kicked.error().has_cause(core::ErrorCause::ListenerForeign)) << kicked.error().text();

    auto const received = stranger.received();
    EXPECT_EQ(received, "") << "not a byte of any request reached the stranger";
    EXPECT_EQ(received.find(bench.install.password), std::string::npos);
    EXPECT_EQ(received.find(api::base64_encode("admin:" + bench.install.password)), std::string::npos);

    auto const warnings = server.socket_warnings();
    ASSERT_EQ(warnings.size(), 1u) << "one stranger, one warning, however many probes it refused";
    EXPECT_EQ(warnings[0].field("pid"), std::to_string(stranger.pid));
    EXPECT_EQ(warnings[0].field("user"), stranger.account());
    EXPECT_EQ(warnings[0].field("instance"), server.instance);
    EXPECT_EQ(bench.handle->pid(), server_pid) << "nothing was restarted";
}

// Another account takes the REST port in the gap while the server restarts after a crash: the relaunched server,
// still booting, is not our server crashing. It is ended (it cannot be managed), the one real crash is all that is
// counted, the crash loop is not latched, and the state names the stranger's port and account.
TEST(RealRestStranger, a_stranger_that_takes_the_port_while_the_server_restarts_is_named_and_is_no_crash)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "the stranger is a python3 program";
    ward::testing::TempDir flags { "restart-flags" };
    auto const crash_file = flags.path / "crash.pid";
    auto const boot_file = flags.path / "boot"; // The first launch boots; the relaunch waits until the test ends.
    ward::testing::write_text(boot_file, "");
    auto policy = ProvenServer::policy();
    policy.crash_loop_window = std::chrono::hours(1); // Every crash of the test is within one window.
    ProvenServer server { "crash_pid_file=" + crash_file.string() + "\nboot_wait_file=" + boot_file.string() + "\n", policy };
    auto& bench = server.bench;
    ASSERT_TRUE(server.start());
    auto const first_pid = bench.handle->pid();
    std::filesystem::remove(boot_file);

    // The server lets its REST port go, a stranger takes it, and the server crashes.
    ward::testing::write_text(server.close_flag, "");
    ASSERT_TRUE(ward::testing::eventually([&] { return std::filesystem::exists(server.close_flag.string() + ".closed"); }))
        << "the server closed its REST listener";
    Stranger stranger { server.rest.port() };
    ASSERT_TRUE(ward::testing::eventually([&] { return stranger.ready(); })) << "the stranger listens";
    ward::testing::write_text(crash_file, std::to_string(first_pid));

    auto const named = fmt::format("REST port {} (", server.rest.port());
    auto const account = fmt::format("user {})", stranger.account());
    auto const broken_naming_stranger = [&] {
        auto state = bench.handle->current_state();
        auto const* broken = state.get_if<state::Broken>();
        return broken && broken->reason.find(named) != std::string::npos && broken->reason.find(account) != std::string::npos;
    };
    ASSERT_TRUE(ward::testing::eventually(broken_naming_stranger)) << bench.handle->current_state().text();
    auto const relaunched = bench.handle->pid();

    std::size_t exits = 0;
    for (auto const& n : bench.drain_notes())
        exits += n.get_if<note::Exited>() != nullptr;
    EXPECT_EQ(exits, 1u) << "one crash: the first server's; the relaunch that met the stranger is none";
    EXPECT_TRUE(bench.handle->current_state().is<state::Broken>()) << "no restart after the stranger, no crash loop: "
                                                                   << bench.handle->current_state().text();
    if (relaunched != 0 && relaunched != first_pid) {
        EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(relaunched))) << "the relaunched server was ended, not left running unwatched";
    }
    EXPECT_EQ(stranger.received(), "") << "not a byte of any request reached the stranger";
}

TEST(RealRestStranger, another_accounts_listeners_beside_the_servers_on_addresses_127_0_0_1_does_not_reach_change_nothing)
{
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "another account's listeners need root, setpriv and python3";
    ProvenServer server;
    auto& bench = server.bench;
    ASSERT_TRUE(server.start());
    auto const server_pid = bench.handle->pid();

    // Beside the server's 127.0.0.1:P, on the same port: nobody's [::1]:P and 127.0.0.2:P.
    Stranger v6_loopback { server.rest.port(), "::1" };
    Stranger other_loopback { server.rest.port(), "127.0.0.2" };
    ASSERT_TRUE(ward::testing::eventually([&] { return v6_loopback.ready() && other_loopback.ready(); })) << "both listen";

    // Every client sends, and the server answers.
    for (int round = 0; round < 3; ++round) {
        auto metrics = bench.run(server.poll_client->metrics());
        EXPECT_TRUE(metrics) << metrics.error().text();
        auto players = bench.run(server.command_client->players());
        EXPECT_TRUE(players) << players.error().text();
        auto saved = bench.run(server.command_client->save());
        EXPECT_TRUE(saved) << saved.error().text();
    }
    // The actor's probes share the proof: the state stays Healthy with no detail.
    EXPECT_TRUE(server.healthy()) << bench.handle->current_state().text();
    EXPECT_FALSE(server.proof->last_stranger());
    EXPECT_TRUE(server.socket_warnings().empty()) << server.socket_warnings().front().message;
    EXPECT_EQ(v6_loopback.connections() + other_loopback.connections(), 0) << "no connection to 127.0.0.1 reached them";
    EXPECT_EQ(bench.handle->pid(), server_pid) << "nothing was restarted";
}

TEST(RealRestStranger, the_servers_own_listener_closing_and_opening_again_blames_nobody)
{
    ProvenServer server;
    auto& bench = server.bench;
    ASSERT_TRUE(server.start());
    auto const server_pid = bench.handle->pid();

    // The server closes and reopens its listener every few milliseconds while every client keeps asking.
    auto const cycles = [&] {
        auto text = read_all(server.cycle_flag.string() + ".cycles");
        return text.empty() ? 0 : std::stoi(text);
    };
    ward::testing::write_text(server.cycle_flag, "");
    int refused_as_foreign = 0;
    int answered = 0;
    auto const until = std::chrono::steady_clock::now() + testing::fault_budget;
    while (cycles() < 100 && std::chrono::steady_clock::now() < until) {
        auto metrics = bench.run(server.poll_client->metrics());
        if (metrics)
            ++answered;
        else if (metrics.error().has_cause(core::ErrorCause::ListenerForeign))
            ++refused_as_foreign;
    }
    ASSERT_GE(cycles(), 100) << "the server reopened its listener again and again";
    std::filesystem::remove(server.cycle_flag);
    ASSERT_TRUE(ward::testing::eventually([&] { return bool(bench.run(server.poll_client->metrics())); })) << "the listener stays open again";

    EXPECT_EQ(refused_as_foreign, 0) << "a closing listener of the server is nobody's";
    EXPECT_GT(answered, 0) << "requests went through between the closes";
    EXPECT_FALSE(server.proof->last_stranger());
    auto const warnings = server.socket_warnings();
    EXPECT_TRUE(warnings.empty()) << warnings.front().message << " user=" << warnings.front().field("user") << " pid=" << warnings.front().field("pid");
    EXPECT_TRUE(ward::testing::eventually([&] { return server.healthy(); })) << bench.handle->current_state().text();
    EXPECT_EQ(bench.handle->pid(), server_pid) << "nothing was restarted";
}

} // namespace
} // namespace ward::instance

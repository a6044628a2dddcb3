// A real stranger on a running server's REST port: the fake server closes its REST listener while it runs on, and
// another process (another account where the test runs as root) takes the port and records every byte it is sent.
// Through the real actor and REST clients sharing the instance's listener proof: no request with the admin
// password reaches it, the published state names it, and the warning is logged once.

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

// Listens on 127.0.0.1:<port> (SO_REUSEADDR, as the held port allows), writes "ready" once it listens, and for
// each connection appends everything it receives to "received" and counts the connection in "connections".
constexpr char const* stranger_script = R"(
import os, socket, sys
port, folder = int(sys.argv[1]), sys.argv[2]
def publish(name, text):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.rename(path + ".tmp", path)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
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

    explicit Stranger(std::uint16_t port)
    {
        ::chmod(folder.path.c_str(), 0777); // The other account writes its records here.
        auto const script = folder.path / "stranger.py";
        ward::testing::write_text(script, stranger_script);
        std::vector<std::string> args;
        if (other_account)
            args = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
        args.insert(args.end(), { "/usr/bin/python3", script.string(), std::to_string(port), folder.path.string() });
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

TEST(RealRestStranger, a_stranger_on_a_running_servers_rest_port_never_receives_the_password_and_the_state_names_it)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "the stranger is a python3 program";
    auto policy = testing::RealBench::real_policy();
    policy.boot_timeout = testing::fault_budget;
    policy.health_interval = 100ms;
    policy.sample_interval = 200ms;
    policy.hang_probes = 100'000; // What the stranger is shown as is under test here, not the restart.
    ward::testing::TempDir flags { "rest-close" };
    auto const close_flag = flags.path / "close";
    testing::RealBench bench { "rest_close_file=" + close_flag.string() + "\n", policy };

    // The REST port is held by the test for its whole length, open to listeners that reuse addresses: the server
    // takes it, and the stranger takes it after the server let it go, with no moment in which a third could.
    ward::testing::HeldTcpPort const rest;
    auto config = bench.install.dir.path / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
    ward::testing::write_text(config, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Real World\",AdminPassword=\"" + bench.install.password
            + "\",RESTAPIEnabled=True,RESTAPIPort=" + std::to_string(rest.port()) + ")\n");
    auto& actor = *bench.actor; // Only until the run loop takes the record.
    auto const instance = actor.instance;
    actor.spec.ports.rest = rest.port();
    actor.spec.ports.game = 0;
    actor.spec.ports.query = 0;
    // As the application wires it: one proof for the instance, asked by the actor's, the poll's and a command's client.
    auto proof = std::make_shared<proc::TreeListenerProof>(actor.instance);
    actor.rest_proof = proof;
    auto const profile = api::RestProfile { .timeout = 2000ms, .poll = false, .retry_delay = 50ms };
    actor.control = std::make_shared<api::RestClient>(rest.port(), bench.install.password, profile, proof);
    auto poll_client = std::make_shared<api::RestClient>(rest.port(), bench.install.password, api::RestProfile::polling(), proof);
    auto command_client = std::make_shared<api::RestClient>(rest.port(), bench.install.password, api::RestProfile::control(), proof);

    rt::log::Capture capture;
    bench.run_loop();
    ASSERT_EQ(bench.handle->try_send(command::Start {}), rt::SendStatus::Sent);
    ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << "the server's own listener is proven: " << bench.handle->current_state().text();
    auto const server_pid = bench.handle->pid();
    auto metrics = bench.run(poll_client->metrics());
    EXPECT_TRUE(metrics) << "the poll client reaches the proven server: " << metrics.error().text();

    ward::testing::write_text(close_flag, "");
    ASSERT_TRUE(ward::testing::eventually([&] { return std::filesystem::exists(close_flag.string() + ".closed"); })) << "the server closed its REST listener";
    Stranger stranger { rest.port() };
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
    auto polled = bench.run(poll_client->metrics());
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().has_cause(core::ErrorCause::ListenerForeign)) << polled.error().text();
    EXPECT_NE(polled.error().text().find(named), std::string::npos) << polled.error().text();
    auto kicked = bench.run(command_client->kick("steam_1", "bye"));
    ASSERT_FALSE(kicked);
    EXPECT_TRUE(kicked.error().has_cause(core::ErrorCause::ListenerForeign)) << kicked.error().text();

    auto const received = stranger.received();
    EXPECT_EQ(received, "") << "not a byte of any request reached the stranger";
    EXPECT_EQ(received.find(bench.install.password), std::string::npos);
    EXPECT_EQ(received.find(api::base64_encode("admin:" + bench.install.password)), std::string::npos);

    std::vector<rt::log::Event> warnings;
    for (auto const& event : capture.events_for("ward_proc::sockets"))
        if (event.level == rt::log::Level::Warn)
            warnings.push_back(event);
    ASSERT_EQ(warnings.size(), 1u) << "one stranger, one warning, however many probes it refused";
    EXPECT_EQ(warnings[0].field("pid"), std::to_string(stranger.pid));
    EXPECT_EQ(warnings[0].field("user"), stranger.account());
    EXPECT_EQ(warnings[0].field("instance"), instance);
    EXPECT_EQ(bench.handle->pid(), server_pid) << "nothing was restarted";
}

} // namespace
} // namespace ward::instance

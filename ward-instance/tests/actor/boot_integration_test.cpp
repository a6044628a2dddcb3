#include "actor/real_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ward/instance/actor/boot.h>
#include <ward/instance/actor/start.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/rt/log.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

/// A listening socket of the test itself on a loopback port: a stranger to any server's tree.
struct StrangerListener {
    rt::UniqueFd fd { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) };
    std::uint16_t port { 0 };

    StrangerListener()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0
            || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the stranger could not listen");
        port = ntohs(address.sin_port);
    }
    /// Whether anyone connected (and so could have sent a request).
    bool was_contacted() const
    {
        rt::UniqueFd accepted { ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC) };
        return static_cast<bool>(accepted);
    }
};

TEST(RealBoot, a_launched_server_that_answers_its_own_port_is_running)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch());
    bench.actor->state.set(InstanceState::starting());
    rt::log::Capture capture;
    EXPECT_TRUE(bench.run(settle_launch(*bench.actor, false)));
    EXPECT_EQ(bench.actor->current_state(), InstanceState::running());
    EXPECT_TRUE(capture.mentions("server is answering the control plane"));
    EXPECT_TRUE(capture.mentions("server counters have left the warm-up sentinel; the server is ready"));
    EXPECT_FALSE(bench.actor->foreign_rest_listener);
    ASSERT_TRUE(bench.actor->live_process);
    EXPECT_TRUE(testing::process_alive(static_cast<pid_t>(bench.actor->live_process->pid())));
    EXPECT_TRUE(bench.run(bench.actor->live_process->kill_tree()));
}

TEST(RealBoot, a_server_that_dies_during_startup_is_broken_with_its_exit_code_or_the_signal_that_ended_it)
{
    enum class Death { GamePortTaken, KilledWhileLoading };
    struct Case {
        char const* name;
        Death death;
        char const* reason;
    };
    for (auto const& c : std::vector<Case> {
             { "its game port is taken: it ends with status 1", Death::GamePortTaken, "the server process exited during startup (exit code 1)" },
             { "kill -9 while it loads its world", Death::KilledWhileLoading, "the server process exited during startup (ended by signal 9)" },
         }) {
        SCOPED_TRACE(c.name);
        ward::testing::TempDir flags { "boot-death" };
        bool const loading = c.death == Death::KilledWhileLoading;
        testing::RealBench bench { loading ? "boot_wait_file=" + (flags.path / "never").string() + "\n" : "" };
        // A UDP port of the test's own: the server cannot bind it as its game port.
        rt::UniqueFd taken { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
        sockaddr_in address {};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        ASSERT_TRUE(taken && ::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        auto args = bench.install.args();
        if (!loading)
            args[0] = "-port=" + std::to_string(ntohs(address.sin_port));
        proc::LaunchSpec spec { .program = bench.install.exe, .args = args, .working_dir = bench.install.dir.path, .log_dir = bench.install.dir.path / "logs",
            .sample_interval = 1s, .console_window_mode = core::ConsoleWindowMode::Hidden };
        auto spawned = bench.run(bench.backend.spawn(std::move(spec)));
        ASSERT_TRUE(spawned) << spawned.error().text();
        auto const pid = static_cast<pid_t>((*spawned)->pid());
        bench.actor->live_process = std::move(*spawned);
        bench.actor->cells->pid.store(static_cast<std::uint32_t>(pid));
        bench.actor->install_permit = bench.actor->install_permits->try_acquire();
        bench.actor->state.set(InstanceState::starting());
        if (loading) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        }

        EXPECT_TRUE(bench.run(settle_launch(*bench.actor, false)));
        EXPECT_EQ(bench.actor->current_state(), InstanceState::broken(c.reason)) << bench.actor->current_state().text();
        EXPECT_FALSE(bench.actor->live_process);
        EXPECT_TRUE(testing::gone_within(pid));
    }
}

TEST(RealBoot, a_stranger_listening_on_the_rest_port_gets_no_request_and_the_launched_tree_is_killed)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch());
    StrangerListener stranger;
    bench.use_rest_port(stranger.port); // The instance's REST port is the one the stranger holds.
    bench.actor->state.set(InstanceState::starting());
    auto pid = static_cast<pid_t>(bench.actor->live_process->pid());
    EXPECT_TRUE(bench.run(settle_launch(*bench.actor, false)));
    ASSERT_TRUE(bench.actor->current_state().is<state::Broken>());
    EXPECT_NE(bench.actor->current_state().text().find(fmt::format("listening on its REST port {}", stranger.port)), std::string::npos)
        << bench.actor->current_state().text();
    EXPECT_FALSE(stranger.was_contacted()) << "no request, so no admin password, reached the stranger";
    EXPECT_TRUE(testing::gone_within(pid)) << "our server cannot be reached, so it is not left running";
    EXPECT_FALSE(bench.actor->live_process);
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
}

TEST(RealBoot, a_server_that_refuses_the_stored_admin_password_ends_its_start_at_the_first_refusal_with_the_remedy)
{
    // The boot deadline is the default three minutes: a start that waited it out would fail this test by its reason.
    auto policy = testing::RealBench::real_policy();
    policy.boot_timeout = 180s;
    testing::RealBench bench { "", policy };
    bench.settle_ports_for_start();
    // The operator changed the password in the server's settings file by hand; the profile keeps the old one.
    auto config = bench.install.dir.path / "Pal" / "Saved" / "Config" / "LinuxServer" / "PalWorldSettings.ini";
    ward::testing::write_text(config, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Real World\",AdminPassword=\"changed-by-hand\","
                                      "RESTAPIEnabled=True,RESTAPIPort=" + std::to_string(bench.actor->spec.ports.rest) + ")\n");
    auto steam = std::make_shared<ward::testing::FakeSteamOps>();
    steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 58000 } });
    bench.actor->steam = steam;

    rt::log::Capture capture;
    EXPECT_TRUE(bench.run(start_server(*bench.actor, false)));
    auto const state = bench.actor->current_state();
    ASSERT_TRUE(state.is<state::Broken>()) << state.text();
    EXPECT_EQ(state, InstanceState::broken(password_refused_reason()));
    EXPECT_TRUE(capture.mentions("the server refused the stored admin password; ending the start instead of waiting out the boot deadline"));
    EXPECT_FALSE(capture.mentions("did not answer the REST API within"));
    EXPECT_FALSE(bench.actor->live_process) << "a server Hostwarden cannot sign in to is not left running unmanaged";
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
}

} // namespace
} // namespace ward::instance

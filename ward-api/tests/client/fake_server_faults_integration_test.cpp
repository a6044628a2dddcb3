// The fake game server's faults, as later end-to-end tests rely on them.

#include <fstream>
#include <gtest/gtest.h>
#include <vector>
#include <ward/api/rest_client.h>
#include "support/fake_server.h"
#include <ward/testing/run.h>

using namespace ward::api;
using namespace ward::api::testing;
using namespace ward::testing;
using namespace std::chrono_literals;

namespace {

RestClient control_client(FakeServer const& server, std::string password = {})
{
    return RestClient { server.rest_port, password.empty() ? server.password : password, RestProfile::control() };
}

long resident_kib(pid_t pid)
{
    std::ifstream status { "/proc/" + std::to_string(pid) + "/status" };
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

/// The ballast the server says it holds: the MiB of its last whole "Memory grown by ... MiB to <n> MiB" line, or 0.
unsigned long reported_growth_mib(std::string output)
{
    output.erase(output.find_last_of('\n') + 1); // A line still being written is not read.
    constexpr std::string_view mark = "Memory grown by ";
    auto at = output.rfind(mark);
    if (at == std::string::npos)
        return 0;
    auto to = output.find(" MiB to ", at);
    return to == std::string::npos ? 0 : std::stoul(output.substr(to + 8));
}

} // namespace

TEST(FakeServerFaults, a_server_runs_until_the_crash_file_names_it_then_crashes_by_signal_or_with_an_exit_code)
{
    struct Case {
        char const* what;
        char const* extra;
        int status;
    } const cases[] {
        { "by signal", "", 128 + SIGSEGV },
        { "with an exit code", "crash_exit_code=3\n", 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir flags { "crash-flag" };
        auto const crash_file = flags.path / "crash.pid";
        FakeServer server { "crash_pid_file=" + crash_file.string() + "\n" + c.extra };
        // However long the boot took, the server is up and answering: the crash is the test's to call.
        auto info = run(control_client(server).info());
        ASSERT_TRUE(info) << info.error().text();
        std::ofstream(crash_file) << server.pid();
        EXPECT_EQ(server.wait_exit(fault_budget), c.status);
        EXPECT_TRUE(server.output().find("simulated crash") != std::string::npos) << server.output();
    }
}

TEST(FakeServerFaults, a_boot_lasts_until_its_file_exists)
{
    TempDir flags { "boot-flag" };
    auto const booted = flags.path / "booted";
    FakeServer server { "boot_wait_file=" + booted.string() + "\n", Boot::DontWait };
    ASSERT_TRUE(server.wait_for_output("Loading world data...")) << server.output();
    EXPECT_FALSE(std::filesystem::exists(server.ports_file())) << "no port is bound while the boot waits";
    std::ofstream { booted };
    ASSERT_TRUE(server.wait_until_ready()) << server.output();
    EXPECT_TRUE(run(control_client(server).info()));
}

TEST(FakeServerFaults, ignores_shutdown_and_sigterm_on_request)
{
    FakeServer server { "ignore_shutdown=true\nignore_sigterm=true\n" };
    auto client = control_client(server);
    EXPECT_TRUE(run(client.shutdown("bye", 0)));
    EXPECT_TRUE(run(client.force_stop()));
    server.signal(SIGTERM);
    // The server has taken the signal once it says so; it then still serves.
    EXPECT_TRUE(server.wait_for_output("Ignoring signal"));
    EXPECT_TRUE(run(client.metrics()));
    EXPECT_FALSE(server.wait_exit(0ms));

    FakeServer plain;
    plain.signal(SIGTERM);
    EXPECT_EQ(plain.wait_exit(fault_budget), 0);
}

TEST(FakeServerFaults, pretended_saves_write_nothing_and_any_password_can_be_accepted)
{
    FakeServer server { "save=pretend\npassword=accept_all\n" };
    EXPECT_TRUE(run(control_client(server, "anything").save()));
    EXPECT_FALSE(server.has_level_save());

    FakeServer strict { "password=reject_all\n" };
    auto refused = run(control_client(strict).info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ward::core::CoreErrorKind::Unauthorized);
}

TEST(FakeServerFaults, players_come_and_go_at_the_pace_of_the_requests_and_memory_grows)
{
    struct Case {
        unsigned every;
        std::vector<std::size_t> sizes; // Of the players answers, in turn.
    } const cases[] {
        { 1, { 0, 1, 0, 1 } },
        { 2, { 0, 0, 1, 1, 0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.every);
        FakeServer server { "players=Ann/1/steam_1\nplayer_cycle_requests=" + std::to_string(c.every) + "\n" };
        auto client = control_client(server);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            auto players = run(client.players());
            ASSERT_TRUE(players) << players.error().text();
            sizes.push_back(players->size());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_TRUE(server.output().find("Ann joined the server.") != std::string::npos) << server.output();
        EXPECT_TRUE(server.output().find("Ann left the server.") != std::string::npos) << server.output();
    }

    FakeServer server { "grow_memory_mb_per_sec=32\nversion=v9.9.9\n" };
    EXPECT_EQ(run(control_client(server).info())->version, "v9.9.9");
    // The server grows on its own clock, however late this thread runs: the resident size is read first and the
    // growth the server has reported since then; the size holds at most one block more than that report (the one
    // being filled), so two reports later the server holds at least one whole 32 MiB block more than was read.
    auto before = resident_kib(server.pid());
    auto const reported = reported_growth_mib(server.output());
    auto const later = "MiB to " + std::to_string(reported + 64) + " MiB\n";
    ASSERT_TRUE(server.wait_for_output(later, fault_budget)) << server.output();
    EXPECT_GT(resident_kib(server.pid()), before + 16 * 1024);
}

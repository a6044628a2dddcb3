// The fake game server's faults, as later end-to-end tests rely on them.

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <ward/api/rest_client.h>
#include "support/fake_server.h"
#include <ward/testing/run.h>

using namespace ward::api;
using namespace ward::api::testing;
using namespace ward::testing;
using namespace std::chrono_literals;

namespace {

RestClient client_of(FakeServer const& server, std::string password = {})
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

TEST(FakeServerFaults, crashes_by_signal_or_with_an_exit_code)
{
    FakeServer by_signal { "crash_after_ms=200\n" };
    EXPECT_EQ(by_signal.wait_exit(fault_budget), 128 + SIGSEGV);
    FakeServer by_code { "crash_after_ms=100\ncrash_exit_code=3\n" };
    EXPECT_EQ(by_code.wait_exit(fault_budget), 3);
}

TEST(FakeServerFaults, ignores_shutdown_and_sigterm_on_request)
{
    FakeServer server { "ignore_shutdown=true\nignore_sigterm=true\n" };
    auto client = client_of(server);
    EXPECT_TRUE(run(client.shutdown("bye", 0)));
    EXPECT_TRUE(run(client.force_stop()));
    server.signal(SIGTERM);
    EXPECT_FALSE(server.wait_exit(300ms));
    EXPECT_TRUE(run(client.metrics()));

    FakeServer plain;
    plain.signal(SIGTERM);
    EXPECT_EQ(plain.wait_exit(fault_budget), 0);
}

TEST(FakeServerFaults, pretended_saves_write_nothing_and_any_password_can_be_accepted)
{
    FakeServer server { "save=pretend\npassword=accept_all\n" };
    EXPECT_TRUE(run(client_of(server, "anything").save()));
    EXPECT_FALSE(server.has_level_save());

    FakeServer strict { "password=reject_all\n" };
    auto refused = run(client_of(strict).info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ward::core::CoreErrorKind::Unauthorized);
}

TEST(FakeServerFaults, players_come_and_go_and_memory_grows)
{
    FakeServer server { "players=Ann/1/steam_1\nplayer_cycle_ms=150\ngrow_memory_mb_per_sec=32\nversion=v9.9.9\n" };
    auto client = client_of(server);
    EXPECT_EQ(run(client.info())->version, "v9.9.9");
    // The player list is asked again until it has been seen both ways; each answer is a real round trip.
    std::set<std::size_t> seen;
    auto until = std::chrono::steady_clock::now() + fault_budget;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
        auto players = run(client.players());
        ASSERT_TRUE(players) << players.error().text();
        seen.insert(players->size());
    }
    EXPECT_EQ(seen, (std::set<std::size_t> { 0, 1 }));
    EXPECT_TRUE(server.wait_for_output("Ann joined the server.", fault_budget));
    EXPECT_TRUE(server.wait_for_output("Ann left the server.", fault_budget));
    // The server grows on its own clock, however late this thread runs: the resident size is read first and the
    // growth the server has reported since then; the size holds at most one block more than that report (the one
    // being filled), so two reports later the server holds at least one whole 32 MiB block more than was read.
    auto before = resident_kib(server.pid());
    auto const reported = reported_growth_mib(server.output());
    auto const later = "MiB to " + std::to_string(reported + 64) + " MiB\n";
    ASSERT_TRUE(server.wait_for_output(later, fault_budget)) << server.output();
    EXPECT_GT(resident_kib(server.pid()), before + 16 * 1024);
}

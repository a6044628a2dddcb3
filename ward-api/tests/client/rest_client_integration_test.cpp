// The REST client against the fake game server, run as the start path runs the real one.

#include <gtest/gtest.h>
#include <ward/api/rest_client.h>
#include "support/fake_server.h"
#include "support/ports.h"
#include <ward/testing/run.h>

using namespace ward::api;
using namespace ward::api::testing;
using namespace ward::testing;
using namespace std::chrono_literals;
using ward::core::CoreErrorKind;
using ward::core::ErrorCause;

namespace {

RestClient client_of(FakeServer const& server, RestProfile profile = RestProfile::control(), std::string password = {})
{
    return RestClient { server.rest_port, password.empty() ? server.password : password, profile };
}

std::filesystem::path only_world(FakeServer const& server)
{
    for (auto const& entry : std::filesystem::directory_iterator(server.saves_root()))
        return entry.path();
    return {};
}

} // namespace

TEST(RestClientAgainstFakeServer, every_operation_succeeds)
{
    FakeServer server { "players=Alice/1001/steam_1;Bob/1002/\n" };
    auto client = client_of(server);

    auto info = run(client.info());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->servername, "Test World");
    EXPECT_EQ(info->worldguid.size(), 32u);

    auto players = run(client.players());
    ASSERT_TRUE(players) << players.error().text();
    ASSERT_EQ(players->size(), 2u);
    EXPECT_EQ((*players)[0].userid, "steam_1");
    EXPECT_EQ((*players)[1].userid, ""); // A crossplay player without a Steam id.
    EXPECT_TRUE((*players)[0].extra.contains("level"));

    auto metrics = run(client.metrics());
    ASSERT_TRUE(metrics) << metrics.error().text();
    EXPECT_EQ(metrics->currentplayernum, 2u);
    EXPECT_TRUE(metrics->uptime);

    EXPECT_TRUE(run(client.announce("maintenance soon")));
    EXPECT_TRUE(run(client.kick("steam_1", "bye")));
    EXPECT_TRUE(run(client.ban("steam_9", "banned")));
    EXPECT_TRUE(run(client.unban("steam_9")));
    EXPECT_EQ(run(client.players())->size(), 1u);

    EXPECT_TRUE(run(client.save()));
    EXPECT_EQ(only_world(server).filename().string(), info->worldguid);
    EXPECT_TRUE(std::filesystem::exists(only_world(server) / "Level.sav"));

    EXPECT_TRUE(run(client.shutdown("closing", 0)));
    EXPECT_EQ(server.wait_exit(fault_budget), 0);
    EXPECT_NE(server.output().find("maintenance soon"), std::string::npos);
}

TEST(RestClientAgainstFakeServer, force_stop_ends_the_server_at_once)
{
    FakeServer server;
    auto client = client_of(server);
    EXPECT_TRUE(run(client.force_stop()));
    EXPECT_EQ(server.wait_exit(fault_budget), 0);
    EXPECT_FALSE(server.has_level_save()); // Stopped without saving.
}

TEST(RestClientAgainstFakeServer, a_wrong_password_is_unauthorized_for_reads_and_writes)
{
    FakeServer server;
    auto client = client_of(server, RestProfile::control(), "wrong");
    auto info = run(client.info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), CoreErrorKind::Unauthorized);
    EXPECT_EQ(info.error().message(), "bad admin password");
    auto save = run(client.save());
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().kind(), CoreErrorKind::Unauthorized);
    EXPECT_EQ(save.error().text().find("wrong"), std::string::npos);
}

TEST(RestClientAgainstFakeServer, a_hung_server_times_out_within_the_budget)
{
    FakeServer server { "hang=true\n" };
    auto client = client_of(server, { 1000ms, true, 250ms });
    auto started = std::chrono::steady_clock::now();
    auto metrics = run(client.metrics());
    // The server never answers: only a budget other than the 1 s one (the default 60 s, or none) comes near this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, RestProfile::control().timeout / 2);
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().kind(), CoreErrorKind::Timeout);
    EXPECT_EQ(metrics.error().text(), "timed out: REST request timed out after 1s");
    auto shutdown = run(client.shutdown("bye", 0));
    ASSERT_FALSE(shutdown);
    EXPECT_EQ(shutdown.error().message(), "server write outcome is unknown; check server state before retrying");
    EXPECT_TRUE(shutdown.error().has_cause(ErrorCause::OutcomeUnknown));
    EXPECT_FALSE(server.wait_exit(100ms)); // Hung, not gone.
}

TEST(RestClientAgainstFakeServer, malformed_and_oversized_answers_fail_to_decode)
{
    for (auto faults : { "malformed_responses=true\n", "oversized_responses=true\n" }) {
        FakeServer server { faults };
        auto client = client_of(server);
        auto info = run(client.info());
        ASSERT_FALSE(info) << faults;
        EXPECT_EQ(info.error().message(), "failed to decode server response") << faults;
        EXPECT_FALSE(run(client.players())) << faults;
    }
}

TEST(RestClientAgainstFakeServer, a_refused_save_is_a_status_error_and_writes_nothing)
{
    FakeServer server { "save=refuse\n" };
    auto save = run(client_of(server).save());
    ASSERT_FALSE(save);
    EXPECT_TRUE(save.error().has_cause(ErrorCause::BadResponse));
    EXPECT_TRUE(save.error().message().starts_with("server returned HTTP 500 (")) << save.error().message();
    EXPECT_FALSE(server.has_level_save());
}

TEST(RestClientAgainstFakeServer, a_server_still_booting_is_connection_refused)
{
    // A fixed port, held by the test, so it is known while the server is still booting; the boot waits for a file
    // the test never makes, so it outlasts the test.
    ReservedPort held;
    TempDir flags { "boot-flag" };
    FakeServer server { "boot_wait_file=" + (flags.path / "booted").string() + "\n", Boot::DontWait, held.port() };
    ASSERT_TRUE(server.wait_for_output("Loading world data...")) << server.output();
    auto info = run(client_of(server, RestProfile::polling()).info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "connection refused");
    EXPECT_TRUE(info.error().has_cause(ErrorCause::ConnectionRefused));
}

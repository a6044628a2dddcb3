/*
 * Runs the build watch on SteamCMD operations that drive a fake SteamCMD set up in a temporary
 * folder. The fake installs its default build, the bench registers that install as a stopped
 * instance, and two passes follow with a change of the published build between them. The first
 * pass must stay silent, and the second must offer the new build in both the events and the
 * notifications.
 */
#include "actor/fake_steamcmd.h"
#include "manager/watch_bench.h"

#include <gtest/gtest.h>

namespace ward::instance::build_watch_integration_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::watched_id;
using testing::WatchBench;

/// An install made by the fake SteamCMD at its default build; then Steam publishes a newer one.
asio::awaitable<void> offers_the_build_steam_publishes(WatchBench& bench, std::filesystem::path steamcmd_dir)
{
    auto steam = testing::fake_steamcmd(steamcmd_dir, "");
    bench.start(co_await asio::this_coro::executor, steam);
    auto spec = bench.spec(watched_id, "alpha", false);
    auto ensured = co_await steam->ensure_steamcmd();
    EXPECT_TRUE(ensured) << ensured.error().text();
    auto built = co_await steam->install_or_update(spec.install_dir, std::nullopt, false, {});
    EXPECT_EQ(built, core::CoreErrorOr<std::uint64_t> { 100 });
    bench.add(spec, InstanceState::stopped());

    co_await bench.pass();
    EXPECT_TRUE(bench.events().empty()) << "the install is on the public build";

    // The install is left alone, so only what Steam reports moves: 100 stays installed and 123
    // becomes the remote build, which is the pair the offer must carry.
    testing::write_fake_steamcmd_settings(steamcmd_dir, "public_buildid=123\n");
    co_await bench.pass();
    std::vector<event::UpdateAvailable> offered;
    for (auto const& event : bench.events())
        if (auto const* offer = std::get_if<event::UpdateAvailable>(&event.kind))
            offered.push_back(*offer);
    EXPECT_EQ(offered, (std::vector<event::UpdateAvailable> { { .installed = 100, .remote = 123 } }));
    EXPECT_EQ(bench.notifier->texts(), std::vector<std::string> { "alpha: update available, build 123" });
    co_await bench.stop();
}

TEST(BuildWatchIntegration, offers_the_build_the_real_steamcmd_operations_read_from_the_app_info)
{
    WatchBench bench;
    ward::testing::TempDir steamcmd { "watch-steamcmd" };
    ward::testing::run_with_manual_time(bench.clock, 1s, offers_the_build_steam_publishes(bench, steamcmd.path / "steamcmd"));
}

} // namespace
} // namespace ward::instance::build_watch_integration_tests

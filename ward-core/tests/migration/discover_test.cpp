/*
 * Tests the scan that finds co-op worlds laid out as root/user/world/Level.sav, and the registry
 * that lets a running scan be cancelled by request id. Worlds are written with chosen times and
 * sizes, because the scan sorts by modification time and charges bytes to a budget. The two halves
 * meet in the cancel token, a shared atomic flag: the registry hands it out, and a scan given a
 * set flag stops with what it has.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/migration/discover.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::core::discover_tests {
namespace {

using namespace ward::core::migration;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ward::testing::write_text;

void set_mtime(fs::path const& path, std::int64_t seconds)
{
    // The first entry is the access time and the second the modification time. Seconds may be
    // negative, which gives a date before 1970.
    timespec const times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

fs::path world(fs::path const& root, std::string const& user, std::string const& name, std::int64_t mtime, std::size_t bytes = 10)
{
    auto dir = root / user / name;
    write_text(dir / "Level.sav", std::string(bytes, 'x'));
    // Must follow the write, which would otherwise set the time to now.
    set_mtime(dir / "Level.sav", mtime);
    return dir;
}

// The default token is built anew at each call, so one scan's flag cannot leak into the next.
CoopDiscovery scan(fs::path const& root, DiscoveryBudget budget = {}, CancelToken token = std::make_shared<std::atomic<bool>>(false), MonotonicNow now = {})
{
    auto found = discover_coop_saves_in(root, budget, token, now);
    EXPECT_TRUE(found) << found.error().text();
    // A failed scan is recorded and then replaced by an empty result, so the caller's checks can
    // still run.
    return found ? *found : CoopDiscovery {};
}

std::vector<std::string> guids(CoopDiscovery const& found)
{
    std::vector<std::string> names;
    for (auto const& save : found.saves)
        names.push_back(save.world_guid);
    return names;
}

TEST(CoopDiscovery, a_missing_root_or_a_file_is_an_empty_page)
{
    ward::testing::TempDir temp;
    write_text(temp / "file", "x");
    // Neither a folder that does not exist nor a plain file in its place is an error; both give an
    // empty result without a stop reason.
    for (auto const& root : { temp / "SaveGames", temp / "file" }) {
        auto found = scan(root);
        EXPECT_TRUE(found.saves.empty());
        EXPECT_FALSE(found.stop_reason);
        EXPECT_EQ(found.candidates_scanned, 0u);
    }
}

TEST(CoopDiscovery, lists_newest_first_then_by_path_skipping_what_is_no_world_and_never_following_links)
{
    ward::testing::TempDir temp;
    auto root = temp / "SaveGames";
    world(root, "u1", "b-same", 2000);
    world(root, "u1", "old", 1000, 7);
    world(root, "u2", "a-same", 2000);
    world(root, "u2", "newest", 3000);
    world(root, "u2", "before-1970", -5000);
    // A folder named Level.sav does not make its parent a world; neither does a folder with no
    // Level.sav at all.
    fs::create_directories(root / "u2" / "level-is-folder" / "Level.sav");
    fs::create_directories(root / "u2" / "no-level");
    write_text(temp / "huge" / "big.bin", std::string(100000, 'x'));
    // Following this link would add 100,000 bytes to the 7 of "old".
    fs::create_directory_symlink(temp / "huge", root / "u1" / "old" / "link");
    // Following this one would list the worlds of u2 a second time.
    fs::create_directory_symlink(root / "u2", root / "linked-user");

    auto found = scan(root);
    // Equal times: ".../u1/b-same" before ".../u2/a-same", by path.
    EXPECT_EQ(guids(found), (std::vector<std::string> { "newest", "b-same", "a-same", "old", "before-1970" }));
    EXPECT_FALSE(found.stop_reason);
    EXPECT_EQ(found.candidates_scanned, 5u);
    ASSERT_EQ(found.saves.size(), 5u);
    EXPECT_EQ(found.saves[3].size_bytes, 7u);
    // Four worlds of 10 bytes and one of 7 make 47.
    EXPECT_EQ(found.bytes_scanned, 47u);
    // A time before 1970 is reported as 0, not as a negative number; 3000 seconds become 3,000,000
    // ms.
    EXPECT_EQ(modified_ms(found.saves[4].modified), 0.0);
    EXPECT_EQ(modified_ms(found.saves[0].modified), 3000000.0);
}

TEST(CoopDiscovery, stops_at_the_budgets_and_at_a_cancel_with_what_it_found)
{
    ward::testing::TempDir temp;
    auto root = temp / "SaveGames";
    // One world more than the default limit of 128, so the last one has to trigger the stop.
    for (int i = 0; i < 129; ++i)
        world(root, "u", fmt::format("w{:03}", i), 1000 + i);
    auto capped = scan(root);
    EXPECT_EQ(capped.stop_reason, DiscoveryStopReason::CandidateBudget);
    EXPECT_EQ(capped.candidates_scanned, 128u);
    EXPECT_EQ(capped.saves.size(), 128u);

    // Two worlds of 10 bytes use 20 of the 25; a third would make 30.
    auto bytes = scan(root, DiscoveryBudget { .bytes = 25 });
    EXPECT_EQ(bytes.stop_reason, DiscoveryStopReason::ByteBudget);
    EXPECT_EQ(bytes.saves.size(), 2u) << "equal to the budget is allowed, the third world is not added";

    // Each reading of the clock moves it on 100 ms: the 2 s budget ends the scan after about 20 checks.
    auto ticks = std::make_shared<int>(0);
    // The counter sits behind a shared pointer, so copies of this callable go on counting
    // together. No real time passes.
    auto timed = scan(root, {}, std::make_shared<std::atomic<bool>>(false), [ticks] { return Clock::time_point {} + std::chrono::milliseconds { 100 * (*ticks)++ }; });
    EXPECT_EQ(timed.stop_reason, DiscoveryStopReason::TimeBudget);
    EXPECT_LT(timed.saves.size(), 20u);

    auto early = scan(root, {}, std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(early.stop_reason, DiscoveryStopReason::Cancelled);
    EXPECT_EQ(early.candidates_scanned, 0u);
    EXPECT_EQ(early.bytes_scanned, 0u);
}

TEST(CoopDiscovery, an_unsizable_world_is_counted_but_not_listed)
{
    // Root ignores the permission bits, so the folder would be readable and the world would be
    // listed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root lists folders without read permission";
    ward::testing::TempDir temp;
    auto root = temp / "SaveGames";
    auto locked = world(root, "u", "locked", 1000);
    fs::create_directories(locked / "Players");
    fs::permissions(locked / "Players", fs::perms::none);
    auto found = scan(root);
    // Restored before the expectations, so the temporary folder can be removed whatever they say.
    fs::permissions(locked / "Players", fs::perms::owner_all);
    EXPECT_TRUE(found.saves.empty());
    EXPECT_EQ(found.candidates_scanned, 1u);
}

TEST(CoopDiscoveryRegistry, remembers_cancels_for_thirty_seconds_refuses_twins_and_a_full_map)
{
    auto now = std::make_shared<Clock::time_point>();
    CoopDiscoveryRegistry registry { [now] { return *now; } };
    // Puts n in the first byte and leaves the other fifteen at zero.
    auto id = [](std::uint8_t n) { return std::array<std::uint8_t, 16> { n }; };

    auto first = registry.register_discovery(id(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.register_discovery(id(1)).error(), "a co-op save discovery with this request id is already running");

    // No scan with this id exists yet. The cancel is kept so that a registration arriving after it
    // gets a token that is already set.
    registry.cancel(id(2));
    auto late = registry.register_discovery(id(2));
    ASSERT_TRUE(late);
    EXPECT_TRUE((*late)->load()) << "a cancel sent first stops the scan at once";

    registry.cancel(id(3));
    *now += std::chrono::seconds { 31 };
    auto forgotten = registry.register_discovery(id(3));
    ASSERT_TRUE(forgotten);
    EXPECT_FALSE((*forgotten)->load());

    // Only the very token registered removes the entry.
    registry.unregister(id(1), std::make_shared<std::atomic<bool>>(false));
    // The clock has moved on 31 seconds, yet this entry is still held: the thirty seconds apply to
    // remembered cancels, not to running scans.
    EXPECT_EQ(registry.register_discovery(id(1)).error(), "a co-op save discovery with this request id is already running");
    registry.unregister(id(1), *first);
    EXPECT_TRUE(registry.register_discovery(id(1)));

    // Remembered cancels count towards the capacity. Their first byte is 0, so they cannot collide
    // with the ids made above, and the clock stands still, so none expires while the map fills.
    for (std::uint8_t n = 10; registry.size() < CoopDiscoveryRegistry::capacity; ++n)
        registry.cancel(std::array<std::uint8_t, 16> { 0, n });
    EXPECT_EQ(registry.register_discovery(id(200)).error(), "too many co-op save discovery requests are already registered");
}

TEST(CoopDiscovery, the_root_is_the_chosen_folder_else_localappdata)
{
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(coop_saves_root(std::nullopt).error().text(),
              "invalid spec: co-op saves are not searched for automatically on Linux; choose the folder that holds them, or pick the world folder itself");
    ::setenv("LOCALAPPDATA", "/home/u/.wine/drive_c/users/u/AppData/Local", 1);
    EXPECT_EQ(coop_saves_root(std::nullopt).value(), fs::path { "/home/u/.wine/drive_c/users/u/AppData/Local/Pal/Saved/SaveGames" });
    // A chosen folder is returned as given, with nothing appended, even while LOCALAPPDATA is set.
    EXPECT_EQ(coop_saves_root(fs::path { "/chosen" }).value(), fs::path { "/chosen" });
    ::unsetenv("LOCALAPPDATA");
}

} // namespace
} // namespace ward::core::discover_tests

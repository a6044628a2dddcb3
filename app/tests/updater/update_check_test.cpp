// The update check on request and in the background: a newer release is offered with its notes, an up-to-date
// build answers nulls, and a refusal is a failure (never "up to date"); a half-published channel is told apart.
// The loop's waits run on the wall clock, so a long suspend ends a wait at the next wake-up.

#include "update_bench.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/updater/check_loop.h>
#include <hostwarden/updater/update_check.h>
#include <ward/rt/log.h>

namespace update_check_tests {
namespace {

using namespace std::chrono_literals;
using namespace hostwarden::updater;
using hostwarden::release_trust::Channel;
using hostwarden::updater::testing::UpdateBench;

// Flattens a check's result into one string, so that a single table column can expect either
// outcome. A failure becomes its kind as a prefix plus its text, and a success becomes the JSON
// that write_update_check produces.
std::string verdict(std::expected<UpdateCheckDto, UpdateCheckFailure> const& checked)
{
    if (!checked)
        return (checked.error().kind == UpdateCheckFailure::Kind::NotPublished ? "not published: " : "failed: ") + checked.error().text;
    hostwarden::wire::JsonWriter out;
    write_update_check(out, *checked);
    return out.take();
}

TEST(UpdateCheck, each_channel_state_comes_to_its_answer)
{
    enum class Publish { Newer, NewerWithoutNotes, Same, Refused, HalfPublished, Nothing };
    struct Case {
        char const* name;
        Publish publish;
        std::string expected;
    } const cases[] = {
        { "a newer release", Publish::Newer, R"({"current":"1.0.0","available":"2.0.0","notes":"Fixes"})" },
        { "a newer release without notes", Publish::NewerWithoutNotes, R"({"current":"1.0.0","available":"2.0.0","notes":null})" },
        { "up to date", Publish::Same, R"({"current":"1.0.0","available":null,"notes":null})" },
        { "a refused release", Publish::Refused, "failed: " + std::string(hostwarden::release_trust::unverified_sentence) },
        { "half-published", Publish::HalfPublished, "failed: " + half_published_text("stable") },
        { "nothing published", Publish::Nothing, "not published: Could not fetch a valid release JSON from the remote" },
    };
    for (auto const& c : cases) {
        // Each case gets a bench of its own, since the steps below damage the published channel
        // and a later case must not inherit that.
        UpdateBench bench;
        // The bench runs as 1.0.0, so publishing 1.0.0 gives the up-to-date case and 2.0.0 every
        // other one. Only Newer passes notes; without them the answer must carry null.
        bench.publish(c.publish == Publish::Same ? "1.0.0" : "2.0.0", c.publish == Publish::Newer ? std::vector<std::string> { "--notes", "Fixes" } : std::vector<std::string> {});
        // The replacement signature is made with a fresh key and over different text, so it fits
        // neither the pinned key nor the signed file.
        if (c.publish == Publish::Refused)
            bench.host.put("/stable/latest.json.signed.minisig", ward::testing::MinisignKeys {}.sign("other"));
        // The two removals build on each other: without latest.json but with latest.json.signed
        // the channel is half-published, and with both gone nothing is published.
        if (c.publish == Publish::HalfPublished || c.publish == Publish::Nothing)
            std::filesystem::remove(bench.host.root() / "stable/latest.json");
        if (c.publish == Publish::Nothing)
            std::filesystem::remove(bench.host.root() / "stable/latest.json.signed");
        EXPECT_EQ(verdict(bench.run(check_app_update(bench.updater->check_context(bench.data.path), Channel::Stable))), c.expected) << c.name;
    }
}

// The window tells "nothing published" from a failure by the answer's kind, not by its sentence.
TEST(UpdateCheck, the_command_answers_an_unpublished_channel_with_its_kind_and_any_other_failure_without)
{
    UpdateBench bench;
    bench.publish("2.0.0", {});
    std::filesystem::remove(bench.host.root() / "stable/latest.json");
    auto half = bench.call("app_update_check");
    ASSERT_FALSE(half.ok);
    // text() unwraps only a JSON string. Had the failure been sent as an object, the raw JSON
    // would come back and this comparison would fail.
    EXPECT_EQ(UpdateBench::text(half), "app_update_check failed: " + half_published_text("stable")) << "a plain failure stays a bare text";

    // Removing the second file turns the same channel from half-published into unpublished, so the
    // two answers differ by this file alone.
    std::filesystem::remove(bench.host.root() / "stable/latest.json.signed");
    auto nothing = bench.call("app_update_check");
    ASSERT_FALSE(nothing.ok);
    auto const failure = nlohmann::json::parse(nothing.json);
    ASSERT_TRUE(failure.is_object()) << nothing.json;
    EXPECT_EQ(failure.at("kind"), "release_not_published");
    EXPECT_EQ(failure.at("error"), "app_update_check failed: Could not fetch a valid release JSON from the remote");
    EXPECT_FALSE(failure.contains("remedy"));
}

TEST(UpdateCheck, the_command_reads_the_channel_from_the_settings_and_fails_through_the_command_form)
{
    UpdateBench bench;
    // The release goes to beta and is then half-published there, so the expected text, built for
    // "beta", can only come from a check that followed the setting.
    bench.publish("2.0.0", { "--channel", "beta" });
    std::filesystem::remove(bench.host.root() / "beta/latest.json");
    hostwarden::appsettings::AppSettingsStore store { bench.data / "app.json" };
    ASSERT_TRUE(store.modify([](auto& settings) { settings.beta_channel = true; }));
    auto answer = bench.call("app_update_check");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(UpdateBench::text(answer), "app_update_check failed: " + half_published_text("beta"));

    // Settings that cannot be parsed must not stop the check: it falls back to the stable channel.
    ward::testing::spill(bench.data / "app.json", "{ not settings");
    auto before = bench.host.requests().size();
    bench.call("app_update_check");
    auto requests = bench.host.requests();
    // The host's request list keeps growing, so the entry at the old size is the first request of
    // this call. The assertion guards that index.
    ASSERT_GT(requests.size(), before);
    EXPECT_NE(requests[before].find("/stable/latest.json"), std::string::npos) << requests[before];
}

TEST(CheckPass, announces_a_newer_release_warns_on_a_refusal_and_asks_nothing_when_switched_off)
{
    ward::rt::log::Capture capture;
    UpdateBench bench;
    bench.publish("2.0.0", { "--notes", "Fixes" });
    EXPECT_EQ(bench.run(run_check_pass(*bench.state, *bench.updater)), PassOutcome::Announced);
    auto sent = bench.window->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, "app-update-available");
    EXPECT_EQ(sent.back().second, (nlohmann::json { { "version", "2.0.0" }, { "notes", "Fixes" } }));

    // The same bench now serves a signature that does not match. The pass must report Failed and
    // log it, and must not log that the app is up to date.
    bench.host.put("/stable/latest.json.signed.minisig", ward::testing::MinisignKeys {}.sign("other"));
    EXPECT_EQ(bench.run(run_check_pass(*bench.state, *bench.updater)), PassOutcome::Failed);
    EXPECT_TRUE(capture.mentions("app update check failed"));
    EXPECT_FALSE(capture.mentions("app is up to date"));
    EXPECT_EQ(bench.window->sent().size(), sent.size()) << "a refusal announces nothing";

    hostwarden::appsettings::AppSettingsStore store { bench.data / "app.json" };
    // The first pass ran without this setting being written, so checking is on by default and has
    // to be switched off here.
    ASSERT_TRUE(store.modify([](auto& settings) { settings.auto_update_check = false; }));
    auto before = bench.host.requests().size();
    EXPECT_EQ(bench.run(run_check_pass(*bench.state, *bench.updater)), PassOutcome::Skipped);
    // An unchanged request count shows that the switch is read before the network is used, not
    // merely before the announcement.
    EXPECT_EQ(bench.host.requests().size(), before);
    EXPECT_TRUE(capture.mentions("automatic update check skipped: auto_update_check is off"));
}

// Declared ahead because clock() needs fake_sleep, while the body of fake_sleep needs the complete
// FakeWall.
struct FakeWall;
// A free coroutine copies its parameters into its own frame, so the pointer stays valid even if
// the lambda that started it is gone. The FakeWall itself must outlive the sleep.
boost::asio::awaitable<void> fake_sleep(FakeWall* wall, std::chrono::milliseconds duration);

// A wall clock the test moves: each sleep moves it on by the sleep, and a jump can be planned for a wake-up.
struct FakeWall {
    // A fixed start 50 times 365 days after the epoch keeps the runs independent of the real time
    // and leaves room to move the clock back.
    std::chrono::system_clock::time_point now { std::chrono::system_clock::time_point {} + std::chrono::hours { 24 * 365 * 50 } };
    std::vector<std::chrono::milliseconds> sleeps;
    std::optional<std::pair<std::size_t, std::chrono::milliseconds>> jump; // After this many sleeps, this far.

    // Both functions capture this, so the FakeWall must stay in place for as long as the returned
    // clock is used.
    WallClock clock()
    {
        return WallClock {
            .now = [this] { return now; },
            .sleep = [this](std::chrono::milliseconds duration) { return fake_sleep(this, duration); },
        };
    }
};

// Returns at once after moving the clock, so a wait of a day costs no real time. The sleep is
// recorded before the jump is looked up: a jump planned for 3 takes effect at the end of the third
// sleep.
boost::asio::awaitable<void> fake_sleep(FakeWall* wall, std::chrono::milliseconds duration)
{
    wall->sleeps.push_back(duration);
    wall->now += duration;
    if (wall->jump && wall->jump->first == wall->sleeps.size())
        wall->now += wall->jump->second;
    co_return;
}

TEST(SleepWallClock, sleeps_at_most_a_minute_at_a_time_and_ends_at_the_first_wake_up_past_its_deadline)
{
    ward::rt::Runtime runtime { 1 };
    // Waiting on the future blocks until the coroutine has ended on the runtime's thread, so the
    // test reads the recorded sleeps without a race.
    auto run = [&](FakeWall& wall, std::chrono::milliseconds duration) {
        boost::asio::co_spawn(runtime.executor(), sleep_wall_clock(wall.clock(), duration), boost::asio::use_future).get();
    };
    FakeWall first;
    run(first, 30s);
    EXPECT_EQ(first.sleeps, (std::vector<std::chrono::milliseconds> { 30s }));

    FakeWall day;
    run(day, 24h);
    // 24 hours in steps of 60 s are 1440 sleeps.
    EXPECT_EQ(day.sleeps.size(), 1440u);
    EXPECT_TRUE(std::all_of(day.sleeps.begin(), day.sleeps.end(), [](auto s) { return s <= 60s; }));

    // Two days of suspend during the third sleep: the wait ends at that wake-up.
    FakeWall suspended;
    // After three sleeps the clock stands at 3 minutes plus 48 hours, past the 24 hour deadline,
    // so no fourth sleep may follow.
    suspended.jump = { 3, std::chrono::hours { 48 } };
    run(suspended, 24h);
    EXPECT_EQ(suspended.sleeps.size(), 3u);

    FakeWall wound_back;
    // The deadline stays at 120 s from the start. The first sleep reaches 60 s and the jump sets
    // the clock to -30 s, leaving 150 s: two more full minutes reach 90 s, and a last sleep of 30
    // s meets the deadline.
    wound_back.jump = { 1, -std::chrono::milliseconds { 90s } };
    run(wound_back, 2min);
    EXPECT_EQ(wound_back.sleeps, (std::vector<std::chrono::milliseconds> { 60s, 60s, 60s, 30s }));
}

} // namespace
} // namespace update_check_tests

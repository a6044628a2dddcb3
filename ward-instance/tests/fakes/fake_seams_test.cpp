/*
 * Checks the scripted control plane and the scripted Steam operations that stand in for a live
 * server and SteamCMD. Each operation has its own script: a queued answer serves one call, and the
 * default serves the calls after it. A queued hang holds its call until the test releases it or
 * cancels the waiting task. Both fakes also record their calls with the arguments, in order, so a
 * test can check what was asked as well as what was answered.
 */
#include "fakes/fake_support.h"

#include <gtest/gtest.h>
#include <ward/rt/task_scope.h>
#include <ward/testing/eventually.h>
#include <ward/testing/fake_control_plane.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/run.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using ward::testing::ControlCall;
using ward::testing::ControlOp;
using ward::testing::FakeControlPlane;
using ward::testing::FakeSteamOps;
using ward::testing::SteamCall;
using ward::testing::SteamOp;

/// A task that saves and keeps the answer where the test reads it after the task has ended.
boost::asio::awaitable<void> save_into(FakeControlPlane& plane, std::shared_ptr<std::optional<core::CoreErrorOr<void>>> answer)
{
    *answer = co_await plane.save();
}

TEST(FakeControlPlane, a_hung_call_ends_when_its_waiter_is_cancelled)
{
    testing::Runtime runtime;
    // The handle that push_hang returns is dropped on the next line, and the call still hangs, so
    // cancelling the scope is what ends it.
    FakeControlPlane plane;
    (void)plane.answers.save.push_hang(core::CoreErrorOr<void> {});
    rt::TaskScope scope { runtime.runtime.executor(), "test" };
    // Shared by the task and the test. The outer optional stays empty until save answers, so
    // has_value tells whether an answer came and **answer is the result itself.
    auto answer = std::make_shared<std::optional<core::CoreErrorOr<void>>>();
    scope.spawn(save_into(plane, answer), "save");
    // Cancelling before the call has reached its hang would not test a hung call, so the test
    // waits for it first.
    ASSERT_TRUE(ward::testing::eventually([&] { return plane.answers.save.hanging() == 1; }));
    EXPECT_EQ(scope.active(), 1u) << "a hung call does not end by itself";
    scope.cancel();
    // The task writes the answer on the worker thread, so the test reads it only after the scope
    // is idle.
    ASSERT_TRUE(scope.wait_idle(ward::testing::eventually_budget));
    ASSERT_TRUE(answer->has_value());
    ASSERT_FALSE(**answer);
    // The hang was scripted with a success, but a cancelled waiter gets Cancelled instead of the
    // scripted result.
    EXPECT_EQ((*answer)->error().kind(), core::CoreErrorKind::Cancelled);
    EXPECT_EQ(plane.answers.save.hanging(), 0u);
    // The call is on record although it never got its scripted answer.
    EXPECT_EQ(plane.calls(), (std::vector<ControlCall> { { ControlOp::Save, {} } }));
}

TEST(FakeControlPlane, a_released_hang_answers_its_scripted_result)
{
    testing::Runtime runtime;
    FakeControlPlane plane;
    // The handle is kept this time, and releasing it lets the call return the timeout given here.
    auto release = plane.answers.save.push_hang(core::fail(core::CoreError::timeout("save took too long")));
    rt::TaskScope scope { runtime.runtime.executor(), "test" };
    auto answer = std::make_shared<std::optional<core::CoreErrorOr<void>>>();
    scope.spawn(save_into(plane, answer), "save");
    ASSERT_TRUE(ward::testing::eventually([&] { return plane.answers.save.hanging() == 1; }));
    release.release();
    ASSERT_TRUE(scope.wait_idle(ward::testing::eventually_budget));
    ASSERT_TRUE(answer->has_value());
    ASSERT_FALSE(**answer);
    EXPECT_EQ((*answer)->error().text(), "timed out: save took too long");
}

TEST(FakeControlPlane, answers_come_from_the_script_then_the_default_and_calls_are_recorded)
{
    FakeControlPlane plane;
    // The queued refusal is used before the default, whichever of the two is set first: the first
    // info call fails and the next two return v0.6.1.
    plane.answers.info.push(core::fail(core::CoreError::unauthorized("the admin password was refused")));
    plane.answers.info.set_default(core::ServerInfo { .version = "v0.6.1", .servername = "Pals", .description = {}, .worldguid = {}, .extra = {} });
    auto refused = ward::testing::run(plane.info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::CoreErrorKind::Unauthorized);
    EXPECT_EQ(ward::testing::run(plane.info()).value().version, "v0.6.1");
    EXPECT_EQ(ward::testing::run(plane.info()).value().version, "v0.6.1") << "the default answers every later call";
    EXPECT_TRUE(ward::testing::run(plane.shutdown("Restarting for the update", 30)));
    EXPECT_TRUE(ward::testing::run(plane.kick("steam_1", "afk")));
    EXPECT_EQ(plane.answers.info.calls(), 3u);
    auto calls = plane.calls();
    // Three info calls, one shutdown and one kick make 5. A wrong count stops the test here,
    // before indexes 3 and 4 are read.
    ASSERT_EQ(calls.size(), 5u);
    // Arguments are recorded as text, so the number 30 is compared as "30".
    EXPECT_EQ(calls[3], (ControlCall { ControlOp::Shutdown, { "Restarting for the update", "30" } }));
    EXPECT_EQ(calls[4], (ControlCall { ControlOp::Kick, { "steam_1", "afk" } }));
}

TEST(FakeSteamOps, an_update_reports_its_progress_lines_then_answers)
{
    FakeSteamOps steam;
    // The lines are handed to the callback during the next update, before its answer. The first is
    // consistent in itself: 125 of 1000 is 12.5 percent.
    steam.push_progress({
        core::SteamProgress { .stage = core::SteamStage::Downloading, .pct = 12.5f, .downloaded = 125, .total = 1000 },
        core::SteamProgress { .stage = core::SteamStage::Verifying, .pct = 100.0f, .downloaded = 1000, .total = 1000 },
    });
    steam.answers.install_or_update.push(std::uint64_t { 18'500'000 });
    steam.answers.installed_buildid.push(std::optional<std::uint64_t> { 18'400'000 });
    std::vector<core::SteamProgress> seen;
    // The callback holds seen by reference, so seen has to outlive the update that reports into
    // it.
    core::ProgressCallback progress = [&](core::SteamProgress const& line) { seen.push_back(line); };

    EXPECT_EQ(steam.installed_buildid("/srv/pal").value(), 18'400'000u);
    auto update = steam.install_or_update("/srv/pal", 18'500'000, true, progress);
    auto build = ward::testing::run(std::move(update));
    EXPECT_EQ(build.value(), 18'500'000u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].stage, core::SteamStage::Downloading);
    EXPECT_EQ(seen[1].pct, 100.0f);
    // The one scripted build was used by the first read. The finished update does not feed this
    // answer, so a test that needs the new build must script it.
    EXPECT_EQ(steam.installed_buildid("/srv/pal").value(), std::nullopt) << "unscripted: nothing installed";

    auto calls = steam.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The record sits between the two installed_buildid calls, at index 1, and leaves out the
    // progress callback.
    EXPECT_EQ(calls[1], (SteamCall { .op = SteamOp::InstallOrUpdate, .install_dir = "/srv/pal", .target_buildid = 18'500'000, .validate = true }));
}

} // namespace
} // namespace ward::instance

#include <gtest/gtest.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/actor/note.h>
#include <ward/instance/actor/policy.h>
#include <ward/instance/actor/state.h>

namespace ward::instance {
namespace {

TEST(InstanceState, printed_forms_match_the_table)
{
    struct Case {
        InstanceState state;
        std::string printed;
    };
    std::vector<Case> cases {
        { InstanceState::not_installed(), "NotInstalled" },
        { InstanceState::installing(), "Installing" },
        { InstanceState::stopped(), "Stopped" },
        { InstanceState::starting(), "Starting" },
        { InstanceState::running(Health::Healthy), "Running { health: Healthy }" },
        { InstanceState::running(Health::Degraded), "Running { health: Degraded }" },
        { InstanceState::running(Health::Degraded, "held by \"nc\""), "Running { health: Degraded, detail: \"held by \\\"nc\\\"\" }" },
        { InstanceState::stopping(StopPhase::Announcing), "Stopping { phase: Announcing }" },
        { InstanceState::stopping(StopPhase::Saving), "Stopping { phase: Saving }" },
        { InstanceState::stopping(StopPhase::AwaitingExit), "Stopping { phase: AwaitingExit }" },
        { InstanceState::stopping(StopPhase::VerifyingSave), "Stopping { phase: VerifyingSave }" },
        { InstanceState::stopping(StopPhase::Force), "Stopping { phase: Force }" },
        { InstanceState::crashed(2), "Crashed { attempt: 2 }" },
        { InstanceState::crash_loop(), "CrashLoop" },
        { InstanceState::updating(UpdatePhase::Draining), "Updating { phase: Draining }" },
        { InstanceState::updating(UpdatePhase::Snapshotting), "Updating { phase: Snapshotting }" },
        { InstanceState::updating(UpdatePhase::SteamCmd), "Updating { phase: SteamCmd }" },
        { InstanceState::updating(UpdatePhase::VerifyingBuild), "Updating { phase: VerifyingBuild }" },
        { InstanceState::updating(UpdatePhase::Relaunching), "Updating { phase: Relaunching }" },
        { InstanceState::broken("r"), "Broken { reason: \"r\" }" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.state.text(), c.printed);
        EXPECT_EQ(fmt::format("{}", c.state), c.printed);
    }
}

TEST(InstanceState, variant_indices_follow_the_table)
{
    EXPECT_EQ(InstanceState::not_installed().index(), 0u);
    EXPECT_EQ(InstanceState::running().index(), 4u);
    EXPECT_EQ(InstanceState::crashed(1).index(), 6u);
    EXPECT_EQ(InstanceState::broken("x").index(), 9u);
    EXPECT_EQ(static_cast<int>(Health::Degraded), 1);
    EXPECT_EQ(static_cast<int>(StopPhase::Force), 4);
    EXPECT_EQ(static_cast<int>(UpdatePhase::Relaunching), 4);
}

TEST(InstanceState, a_broken_reason_is_quoted_with_its_quotes_and_backslashes_escaped)
{
    auto state = InstanceState::broken(R"(the "world" at C:\srv)");
    EXPECT_EQ(state.text(), R"(Broken { reason: "the \"world\" at C:\\srv" })");
    EXPECT_EQ(InstanceState::broken("two\nlines\t\x01").text(), R"(Broken { reason: "two\nlines\t\u{1}" })") << "one log line";
}

TEST(InstanceState, values_copy_and_compare)
{
    auto a = InstanceState::broken("why");
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, InstanceState::broken("other"));
    EXPECT_TRUE(a.same_kind(InstanceState::broken("other")));
    EXPECT_FALSE(InstanceState::running(Health::Healthy).same_kind(InstanceState::stopped()));
    EXPECT_NE(InstanceState::running(Health::Healthy), InstanceState::running(Health::Degraded));
    EXPECT_EQ(fmt::format("{}", Health::Degraded), "Degraded");
    EXPECT_EQ(fmt::format("{}", StopPhase::AwaitingExit), "AwaitingExit");
    EXPECT_EQ(fmt::format("{}", UpdatePhase::SteamCmd), "SteamCmd");
}

TEST(ActorCommand, printed_names_and_classes)
{
    std::vector<std::pair<ActorCommand, std::string>> cases {
        { command::Install {}, "Install" },
        { command::Start {}, "Start" },
        { command::StopGraceful {}, "StopGraceful" },
        { command::StopForce {}, "StopForce" },
        { command::Update { .dispatched_for = 7, .validate = true }, "Update" },
        { command::SetRssThreshold { .mb = 4096 }, "SetRssThreshold" },
        { command::SetAutoRestart { .enabled = false }, "SetAutoRestart" },
        { command::Shutdown {}, "Shutdown" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& [command, name] = cases[i];
        EXPECT_EQ(command.name(), name);
        EXPECT_EQ(fmt::format("{}", command), name);
        EXPECT_EQ(static_cast<std::size_t>(command.kind()), i) << "the index is the position in the list";
    }
    EXPECT_TRUE(ActorCommand { command::StopGraceful {} }.is_stop_class());
    EXPECT_TRUE(ActorCommand { command::StopForce {} }.is_stop_class());
    EXPECT_TRUE(ActorCommand { command::Shutdown {} }.is_stop_class());
    EXPECT_FALSE(ActorCommand { command::Start {} }.is_stop_class());
    EXPECT_TRUE(ActorCommand { command::SetRssThreshold {} }.is_runtime_setting());
    EXPECT_TRUE(ActorCommand { command::SetAutoRestart {} }.is_runtime_setting());
    EXPECT_FALSE(ActorCommand { command::Update {} }.is_runtime_setting());
    EXPECT_TRUE(ActorCommand { command::Install {} }.touches_install());
    EXPECT_TRUE(ActorCommand { command::Start {} }.touches_install());
    EXPECT_TRUE(ActorCommand { command::Update {} }.touches_install());
    EXPECT_FALSE(ActorCommand { command::Shutdown {} }.touches_install());
}

TEST(ActorNote, kinds_are_numbered_as_the_table)
{
    EXPECT_EQ(ActorNote { note::MemoryWatchdogRestart { 1 } }.kind(), 0u);
    EXPECT_EQ(ActorNote { note::StopFinished {} }.kind(), 3u);
    EXPECT_EQ((ActorNote { note::RefusedCommand { "Start", "why." } }.kind()), 8u);
    EXPECT_EQ((ActorNote { note::OrphanDetected { "guid", false } }.kind()), 14u);
}

TEST(ActorPolicy, defaults_are_the_application_values)
{
    using namespace std::chrono_literals;
    ActorPolicy policy;
    EXPECT_EQ(policy.boot_timeout, 180s);
    EXPECT_EQ(policy.exit_timeout, 120s);
    EXPECT_EQ(policy.backoff_base, 5s);
    EXPECT_EQ(policy.backoff_max, 300s);
    EXPECT_EQ(policy.health_interval, 10s);
    EXPECT_EQ(policy.sample_interval, 30s);
    EXPECT_EQ(policy.crash_loop_count, 3u);
    EXPECT_EQ(policy.crash_loop_window, 600s);
    EXPECT_EQ(policy.update_free_space, 12884901888ULL);
    EXPECT_EQ(policy.verify_free_space, 2147483648ULL);
    EXPECT_EQ(policy.shutdown_wait_secs, 30u);
    EXPECT_EQ(policy.hang_probes, 30u);
    EXPECT_EQ(stop_budget_floor(policy), 360s);
    ASSERT_TRUE(policy.console_window);
    policy.console_window->set(core::ConsoleWindowMode::Minimised);
    auto copy = policy;
    EXPECT_EQ(copy.console_window->get(), core::ConsoleWindowMode::Minimised) << "copies share the application's setting";
}

} // namespace
} // namespace ward::instance

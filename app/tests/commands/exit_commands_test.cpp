// The four exit commands through the real dispatcher.

#include "exit/exit_bench.h"

#include <future>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/commands/dispatcher.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace exit_commands_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::commands;
using hostwarden::exit::ExitPhase;
using hostwarden::exit::testing::ExitBench;
using ward::instance::InstanceState;

// Drives a command by name through a real dispatcher that shares the base bench's state and
// executor. The base is built first, so both exist by the time the dispatcher takes them.
struct CommandBench : ExitBench {
    Dispatcher dispatcher { command_list(), runtime.executor(), state };

    // Stops the dispatcher while the runtime it was given is still alive: the base, which holds
    // the runtime, is destroyed only after this body and the dispatcher member.
    ~CommandBench() { dispatcher.stop(ward::testing::eventually_budget); }

    Answer call(std::string const& name)
    {
        // Shared ownership keeps the callback copyable and lets the promise outlive this frame if
        // the answer comes late. A command must answer once only, since a second `set_value`
        // throws.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        Call call;
        call.command = name;
        call.args = nlohmann::json::object();
        call.respond = Responder { name, [answered](Answer answer) { answered->set_value(std::move(answer)); } };
        EXPECT_TRUE(dispatcher.invoke(call)) << name << " is served";
        EXPECT_EQ(future.wait_for(ward::testing::eventually_budget), std::future_status::ready) << name;
        return future.get();
    }
};

TEST(ExitCommands, ack_and_cancel_answer_whether_a_prompt_was_out)
{
    CommandBench bench;
    // With no close requested there is no prompt to acknowledge, so the answer is false and the
    // phase stays Open.
    EXPECT_EQ(bench.call("app_exit_ack").json, "false");
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
    bench.coordinator->request_close();
    EXPECT_EQ(bench.call("app_exit_ack").json, "true");
    EXPECT_EQ(bench.call("app_exit_cancel").json, "true");
    // The first cancel used up the prompt, so an immediate repeat finds none and answers false.
    EXPECT_EQ(bench.call("app_exit_cancel").json, "false");
    bench.coordinator->begin_shutdown();
    EXPECT_EQ(bench.call("app_exit_cancel").json, "false");
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::ShuttingDown);
}

TEST(ExitCommands, both_closing_commands_answer_false_once_a_shutdown_is_committed)
{
    for (auto const phase : { ExitPhase::ShuttingDown, ExitPhase::Leaving }) {
        ward::rt::log::Capture capture;
        CommandBench bench;
        auto running = bench.add("running", InstanceState::running());
        bench.coordinator->begin_shutdown();
        // `begin_shutdown` leaves the phase at ShuttingDown, so the first round moves it onto
        // itself and only the second goes on to Leaving.
        bench.coordinator->transition(ExitPhase::ShuttingDown, phase);
        EXPECT_EQ(bench.call("app_shutdown").json, "false");
        EXPECT_EQ(bench.call("app_close_keep_running").json, "false");
        EXPECT_TRUE(capture.mentions("app_shutdown: a shutdown is already committed; not starting a second one"));
        EXPECT_TRUE(capture.mentions("app_close_keep_running: a shutdown is already committed; not starting a second exit"));
        // No save and no exit code shows that both commands turned back before touching an
        // instance or the process.
        EXPECT_EQ(bench.controls[running.id]->saves, 0);
        EXPECT_TRUE(bench.exits->codes().empty());
        EXPECT_EQ(bench.coordinator->phase(), phase);
    }
}

TEST(ExitCommands, keep_running_while_an_instance_installs_is_refused_with_the_count_and_asks_again)
{
    CommandBench bench;
    auto running = bench.add("running", InstanceState::running());
    bench.add("installing", InstanceState::installing());
    bench.coordinator->request_close();
    bench.coordinator->acknowledge();
    auto answer = bench.call("app_close_keep_running");
    EXPECT_FALSE(answer.ok);
    // A failure carries its text as a JSON string, so it is parsed to drop the quotes and escapes
    // before comparing.
    EXPECT_EQ(nlohmann::json::parse(answer.json).get<std::string>(),
              "Hostwarden cannot leave the servers running: 1 of them started installing or updating while this prompt was open, and a Steam "
              "download is part of Hostwarden and stops when it does. Wait for it to finish, or choose Save and close.");
    // An assert, because `back()` below needs at least one sent entry. The installing instance is
    // counted under `updating`, not `busy`.
    ASSERT_EQ(bench.prompts(), 1u);
    EXPECT_EQ(bench.window->sent().back().second, (nlohmann::json { { "running", 1 }, { "updating", 1 }, { "busy", 0 } }));
    EXPECT_EQ(bench.controls[running.id]->saves, 0);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::PromptAcknowledged);
    EXPECT_EQ(bench.coordinator->generation(), 1u);
}

TEST(ExitCommands, save_and_close_answers_true_after_leaving_with_exit_code_zero)
{
    CommandBench bench;
    bench.coordinator->request_close();
    // No instance was added, so there is nothing to save. The phase and exit code are read without
    // waiting, so both must be in place before the answer arrives.
    EXPECT_EQ(bench.call("app_shutdown").json, "true");
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    EXPECT_EQ(bench.exits->codes(), std::vector<int> { 0 });
}

} // namespace
} // namespace exit_commands_tests

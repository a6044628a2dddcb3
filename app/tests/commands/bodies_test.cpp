/*
 * Sends a table of commands through a dispatcher whose state map starts empty and holds each
 * answer to one exact failure text. The calls go out one at a time, each with its own promise, so
 * a mismatch is tied to one command name.
 */
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>

namespace bodies_test {

using namespace hostwarden::commands;

// A command can arrive before the setup step has published the shared state (a dialog's nested loop dispatches
// calls): every body over the state answers that it is not there yet, never a crash or a made-up answer.
TEST(CommandBodies, calls_before_the_shared_state_exists_are_refused_cleanly)
{
    ward::rt::Runtime runtime { 2 };
    // Nothing is ever put into this map, which is the condition under test. The runtime is
    // declared first and so outlives the dispatcher that was given its executor.
    Dispatcher dispatcher { command_list(), runtime.executor(), std::make_shared<StateMap>() };
    std::string const id = "0190a6e2-7c3d-7b1e-8f00-1234567890ab";
    // Rows carry the keys their commands take, because a complaint about an argument would not
    // match the text expected below.
    std::vector<std::pair<std::string, nlohmann::json>> const calls {
        { "appsettings_get", nlohmann::json::object() },
        { "appsettings_save", nlohmann::json::object() },
        { "eula_accept", nlohmann::json::object() },
        { "data_folder_path", nlohmann::json::object() },
        { "logs_dir", nlohmann::json::object() },
        { "path_reveal", { { "path", "/" } } },
        { "schedule_get", { { "id", id } } },
        { "schedule_save", { { "id", id }, { "entries", nlohmann::json::array() } } },
        { "schedule_run_now", { { "id", id }, { "taskId", id } } },
        { "notify_test", nlohmann::json::object() },
        { "metrics_query_range", { { "id", id }, { "fromMs", 0 }, { "maxPoints", 10u } } },
        { "instance_update", { { "id", id } } },
        { "instance_update_now", { { "id", id } } },
        { "instance_verify", { { "id", id } } },
        { "instance_delete", { { "id", id } } },
        { "update_all", nlohmann::json::object() },
        { "update_check_now", nlohmann::json::object() },
    };
    for (auto const& [name, args] : calls) {
        std::promise<Answer> answered;
        Call call;
        call.command = name;
        call.args = args;
        call.respond = Responder { name, [&](Answer answer) { answered.set_value(std::move(answer)); } };
        ASSERT_TRUE(dispatcher.invoke(call)) << name << " is served";
        // Taking the future after the call loses nothing: if the answer has already been set, the
        // promise keeps it.
        auto future = answered.get_future();
        // Checked before get(), which would block without limit if no answer came.
        ASSERT_EQ(future.wait_for(ward::testing::eventually_budget), std::future_status::ready) << name;
        auto answer = future.get();
        EXPECT_FALSE(answer.ok) << name;
        // A failure travels as a JSON string, so the expected text is dumped too, which adds the
        // surrounding quotes and any escapes.
        EXPECT_EQ(answer.json, nlohmann::json(fmt::format("state not managed for field `state` on command `{}`. You must call "
                                                          "`.manage()` before using this command",
                                                          name))
                                   .dump())
            << name;
    }
}

} // namespace bodies_test

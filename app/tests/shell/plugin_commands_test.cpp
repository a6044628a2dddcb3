#include "shell/plugin_commands.h"

#include <gtest/gtest.h>
#include <ward/rt/runtime.h>

namespace plugin_commands_test {

using namespace hostwarden;
using namespace hostwarden::shell;

// The answer of one in-place shell command, run without a window (headless).
commands::Answer run(std::vector<commands::CommandSpec> list, std::string const& name)
{
    ward::rt::Runtime runtime { 1 };
    commands::Dispatcher dispatcher { std::move(list), runtime.executor(), std::make_shared<commands::StateMap>() };
    commands::Answer answer;
    commands::Call call;
    call.command = name;
    call.args = nlohmann::json::object();
    call.respond = commands::Responder { name, [&answer](commands::Answer given) { answer = std::move(given); } };
    EXPECT_TRUE(dispatcher.invoke(call));
    return answer;
}

TEST(PluginCommands, without_a_window_close_asks_the_given_handler_and_the_other_window_commands_do_nothing)
{
    MainWindow* window = nullptr;
    auto hub = std::make_shared<EventHub>(application_events());
    int asked = 0;
    auto list = [&] { return plugin_commands(&window, hub, [&asked] { ++asked; }); };
    auto closed = run(list(), "plugin:window|close");
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.json, "null");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(run(list(), "plugin:window|is_maximized").json, "false");
    EXPECT_EQ(run(list(), "plugin:window|minimize").json, "null");
    EXPECT_EQ(asked, 1);
    // Without a handler a headless close stays a no-op.
    EXPECT_EQ(run(plugin_commands(&window, hub), "plugin:window|close").json, "null");
}

} // namespace plugin_commands_test

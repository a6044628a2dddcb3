/*
 * Runs shell commands through a real dispatcher and checks the JSON each one answers. The run
 * helper builds a runtime and a dispatcher around a command list, invokes one command by name and
 * hands back the captured answer. The window commands are tried with a null window, where close
 * falls to a handler; link_open is tried with launchers that record what they are given, so a test
 * can tell a refused link from one that reached the launcher. The last test calls the desktop's
 * own launcher directly.
 */
#include "shell/plugin_commands.h"

#include <gtest/gtest.h>
#include <ward/rt/runtime.h>

namespace plugin_commands_test {

using namespace hostwarden;
using namespace hostwarden::shell;

// The answer of one in-place shell command.
commands::Answer run(std::vector<commands::CommandSpec> list, std::string const& name, nlohmann::json args = nlohmann::json::object())
{
    // Declared before the dispatcher, so it is destroyed after the dispatcher that was given its
    // executor.
    ward::rt::Runtime runtime { 1 };
    commands::Dispatcher dispatcher { std::move(list), runtime.executor(), std::make_shared<commands::StateMap>() };
    commands::Answer answer;
    commands::Call call;
    call.command = name;
    call.args = std::move(args);
    // The responder writes into a local by reference, and run returns that local as soon as invoke
    // is done. A command that answered later would yield an empty answer here and then write to a
    // dead variable, so this helper suits in-place commands alone.
    call.respond = commands::Responder { name, [&answer](commands::Answer given) { answer = std::move(given); } };
    EXPECT_TRUE(dispatcher.invoke(call));
    return answer;
}

TEST(PluginCommands, without_a_window_close_asks_the_given_handler_and_the_other_window_commands_do_nothing)
{
    // The commands get the address of this pointer, not the window itself, so a test can change
    // the window behind them.
    MainWindow* window = nullptr;
    auto hub = std::make_shared<EventHub>(application_events());
    int asked = 0;
    // run moves the list into its dispatcher, so each call needs a fresh one; all of them share
    // the one counter.
    auto list = [&] { return plugin_commands(&window, hub, [&asked] { ++asked; }); };
    auto closed = run(list(), "plugin:window|close");
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.json, "null");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(run(list(), "plugin:window|is_maximized").json, "false");
    EXPECT_EQ(run(list(), "plugin:window|minimize").json, "null");
    // Still 1 after three commands: is_maximized and minimize did not reach the close handler.
    EXPECT_EQ(asked, 1);
    // Without a handler a headless close stays a no-op.
    EXPECT_EQ(run(plugin_commands(&window, hub), "plugin:window|close").json, "null");
}

// A desktop window that does nothing: the opener only needs one to exist.
class QuietWindow final : public MainWindow {
public:
    void restore() override {}
    void show() override {}
    ward::rt::ErrorOr<void> focus() override { return {}; }
    void minimize() override {}
    void toggle_maximize() override {}
    bool is_maximized() const override { return false; }
    void request_close() override {}
    void start_dragging() override {}
    nlohmann::json open_dialog(OpenDialogOptions const&) override { return nullptr; }
};

TEST(PluginCommands, link_open_answers_the_launchers_failure_and_refuses_what_it_must_not_start)
{
    QuietWindow desktop;
    MainWindow* window = &desktop;
    auto hub = std::make_shared<EventHub>(application_events());
    std::vector<std::string> launched;
    // Both launchers note the link before they answer, so `launched` holds every link that got as
    // far as a launcher, whether or not it opened.
    auto failing = [&launched](std::string const& uri) -> ward::rt::ErrorOr<void> {
        launched.push_back(uri);
        return std::unexpected(ward::rt::Error::with_message("Could not start a program to open " + uri + ": xdg-open is missing."));
    };
    auto succeeding = [&launched](std::string const& uri) -> ward::rt::ErrorOr<void> {
        launched.push_back(uri);
        return {};
    };
    // The launcher is `auto` because the two lambdas have different types. The window is set
    // before the command list is built and run.
    auto open = [&](auto launcher, MainWindow* with, std::string url) {
        window = with;
        return run(plugin_commands(&window, hub, {}, launcher), "link_open", { { "url", std::move(url) } });
    };

    auto failed = open(failing, &desktop, "https://hostwarden.invalid/eula");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find("Could not start a program to open https://hostwarden.invalid/eula: xdg-open is missing."), std::string::npos)
        << failed.json;

    auto opened = open(succeeding, &desktop, "mailto:support@hostwarden.invalid");
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.json, "null");

    struct Refused {
        MainWindow* window;
        std::string url;
        std::string_view words;
    };
    // All three rows use the launcher that succeeds, so a failed answer can only come from the
    // command's own check of the scheme or the window.
    for (auto const& [with, url, words] : std::vector<Refused> {
             { &desktop, "file:///etc/passwd", "Only web and mail links open outside Hostwarden." },
             { &desktop, "javascript:alert(1)", "Only web and mail links open outside Hostwarden." },
             { nullptr, "https://hostwarden.invalid/eula", "Links open in the browser itself when Hostwarden runs without a window." },
         }) {
        auto refused = open(succeeding, with, url);
        EXPECT_FALSE(refused.ok) << url;
        EXPECT_NE(refused.json.find(words), std::string::npos) << url << ": " << refused.json;
    }
    // Five links were asked for and two arrived, in order: the failed https one and the mailto
    // one. None of the three refused links was passed on.
    EXPECT_EQ(launched, (std::vector<std::string> { "https://hostwarden.invalid/eula", "mailto:support@hostwarden.invalid" }));
}

TEST(PluginCommands, the_desktops_launcher_fails_with_a_sentence_when_no_program_takes_the_link)
{
    // No system registers this scheme, so GIO finds no program to start.
    auto opened = launch_with_default_program("x-hostwarden-nobody-handles-this:page");
    ASSERT_FALSE(opened.has_value());
    // The start and the closing full stop are fixed; the reason between them is left open.
    EXPECT_TRUE(opened.error().message.starts_with("Could not start a program to open x-hostwarden-nobody-handles-this:page: "))
        << opened.error().message;
    EXPECT_TRUE(opened.error().message.ends_with(".")) << opened.error().message;
}

} // namespace plugin_commands_test

#include <hostwarden/shell/message_dialogs.h>
#include <hostwarden/shell/window_module.h>

namespace hostwarden::shell {

namespace {

// The message box is the window module's (GTK widgets live on the main thread); without a loaded module there is
// no window to draw one, so the headless form tells the operator instead.
class DesktopMessageDialogs final : public error::MessageDialogs {
public:
    DesktopMessageDialogs(MainLoop& loop, WindowModule& module)
        : m_loop(loop)
        , m_module(module)
    {
    }

    bool show(error::MessageDialogRequest const& request) override
    {
        return m_loop.run_and_wait([this, &request] { return m_module.show_message(request); });
    }

private:
    MainLoop& m_loop;
    WindowModule& m_module;
};

} // namespace

std::unique_ptr<error::MessageDialogs> desktop_message_dialogs(MainLoop& loop)
{
    if (auto* module = loaded_window_module())
        return std::make_unique<DesktopMessageDialogs>(loop, *module);
    return error::headless_message_dialogs();
}

std::unique_ptr<error::MessageDialogs> message_dialogs_for(MainLoop& loop, bool headless)
{
    return headless ? error::headless_message_dialogs() : desktop_message_dialogs(loop);
}

} // namespace hostwarden::shell

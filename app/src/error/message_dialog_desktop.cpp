#include <hostwarden/error/message_dialog.h>

#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/window_module.h>

namespace hostwarden::error {

namespace {

// The message box is the window module's (GTK widgets live on the main thread); without a loaded module there is
// no window to draw one, so the headless form tells the operator instead.
class DesktopMessageDialogs final : public MessageDialogs {
public:
    DesktopMessageDialogs(shell::MainLoop& loop, shell::WindowModule& module)
        : m_loop(loop)
        , m_module(module)
    {
    }

    bool show(MessageDialogRequest const& request) override
    {
        return m_loop.run_and_wait([this, &request] { return m_module.show_message(request); });
    }

private:
    shell::MainLoop& m_loop;
    shell::WindowModule& m_module;
};

} // namespace

std::unique_ptr<MessageDialogs> desktop_message_dialogs(shell::MainLoop& loop)
{
    if (auto* module = shell::loaded_window_module())
        return std::make_unique<DesktopMessageDialogs>(loop, *module);
    return headless_message_dialogs();
}

std::unique_ptr<MessageDialogs> message_dialogs_for(shell::MainLoop& loop, bool headless)
{
    return headless ? headless_message_dialogs() : desktop_message_dialogs(loop);
}

} // namespace hostwarden::error

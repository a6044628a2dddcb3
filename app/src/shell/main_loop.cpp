#include <atomic>
#include <hostwarden/shell/main_loop.h>
#include <unistd.h>
#include <ward/rt/log.h>

namespace hostwarden::shell {

namespace {

// The shell's loop, published for the code below the shell that asks for the exit or for the main thread.
std::atomic<MainLoop*> g_main_loop { nullptr };

} // namespace

MainLoop* main_loop() { return g_main_loop.load(); }

void set_main_loop(MainLoop* loop) { g_main_loop = loop; }

void MainLoop::request_exit(int code)
{
    post([this, code] {
        if (!m_exit_gate || m_exit_gate(code))
            quit();
    });
}

void request_app_exit(int code)
{
    if (auto* loop = main_loop()) {
        loop->request_exit(code);
        return;
    }
    ward::rt::log::flush();
    ::_exit(code);
}

} // namespace hostwarden::shell

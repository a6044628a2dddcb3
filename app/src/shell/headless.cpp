/*
 * Runs posted functions and signal handling on one thread through a Boost.Asio io_context.
 * Construction arms the signal wait, run() then blocks, and a signal or quit() stops the context.
 */
#include "shell/headless.h"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <hostwarden/session_end/session_monitor.h>
#include <thread>

namespace hostwarden::shell {

namespace asio = boost::asio;

namespace {

class AsioHeadlessLoop final : public HeadlessLoop {
public:
    // Remembers the constructing thread as the main one, so run() belongs on that same thread.
    AsioHeadlessLoop()
        : m_thread(std::this_thread::get_id())
        , m_work(m_io.get_executor())
        , m_signals(m_io, SIGINT, SIGTERM, SIGHUP)
    {
        wait_for_signal();
    }
    void post(std::function<void()> function) override { asio::post(m_io, std::move(function)); }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_thread; }
    // Stops without draining: functions still queued are not run before run() returns.
    void quit() override { m_io.stop(); }
    void run() override { m_io.run(); }

private:
    // The first signal is the session's end and quits the loop; later ones are logged and ignored.
    void wait_for_signal()
    {
        // Asio calls this from run() as an ordinary handler, not in signal context, so logging and
        // locking are allowed here.
        m_signals.async_wait([this](boost::system::error_code ec, int number) {
            if (ec)
                return;
            if (session_end::session_monitor().begin_session_end(signal_name(number)))
                quit();
            // async_wait delivers one signal only, so it is armed again.
            wait_for_signal();
        });
    }

    static char const* signal_name(int number)
    {
        switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "SIGHUP";
        }
    }

    std::thread::id m_thread;
    // Declared before the guard and the signal set, which are built from it and must be destroyed
    // first.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::signal_set m_signals;
};

} // namespace

std::unique_ptr<HeadlessLoop> HeadlessLoop::create() { return std::make_unique<AsioHeadlessLoop>(); }

} // namespace hostwarden::shell

#include "shell/headless.h"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace hostwarden::shell {

namespace asio = boost::asio;

namespace {

class AsioHeadlessLoop final : public HeadlessLoop {
public:
    AsioHeadlessLoop()
        : m_thread(std::this_thread::get_id())
        , m_work(m_io.get_executor())
        , m_signals(m_io, SIGINT, SIGTERM, SIGHUP)
    {
        m_signals.async_wait([this](boost::system::error_code ec, int) {
            if (!ec)
                quit();
        });
    }
    void post(std::function<void()> function) override { asio::post(m_io, std::move(function)); }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_thread; }
    void quit() override { m_io.stop(); }
    void run() override { m_io.run(); }

private:
    std::thread::id m_thread;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::signal_set m_signals;
};

} // namespace

std::unique_ptr<HeadlessLoop> HeadlessLoop::create() { return std::make_unique<AsioHeadlessLoop>(); }

} // namespace hostwarden::shell

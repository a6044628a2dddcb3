#include "shell/single_instance.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <hostwarden/context/app_context.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/task_scope.h>

namespace hostwarden::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t message_limit = 256 * 1024;

ward::rt::ErrorOr<sockaddr_un> address_of(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected(ward::rt::Error::with_message(
            fmt::format("The instance socket path {} is too long for a Unix socket; set XDG_DATA_HOME to a shorter folder.", text)));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Sends the hand-over and waits for the running instance to confirm it. False when nobody listens.
bool hand_over(sockaddr_un const& address, SecondLaunch const& launch)
{
    ward::rt::UniqueFd socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (!socket)
        return false;
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return false;
    timeval budget { 5, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &budget, sizeof budget);
    auto message = nlohmann::json { { "arguments", launch.arguments }, { "cwd", launch.working_directory } }
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string_view rest = message;
    while (!rest.empty()) {
        auto sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    char reply[3] {};
    return ::recv(socket.get(), reply, sizeof reply, 0) >= 2 && reply[0] == 'o' && reply[1] == 'k';
}

} // namespace

std::filesystem::path instance_socket_path()
{
    std::filesystem::path base;
    if (auto const* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/')
        base = data;
    else if (auto const* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path { home } / ".local" / "share";
    else
        base = "/tmp";
    return base / (std::string { context::identifier } + ".sock");
}

struct InstanceListener::State {
    ward::rt::UniqueFd fd;
    std::filesystem::path path;
    std::optional<local::acceptor> acceptor;
    // The accept loop and the hand-overs it takes; made when serving starts, on the io_context it serves on.
    std::optional<ward::rt::TaskScope> tasks;
};

InstanceListener::InstanceListener(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

InstanceListener::~InstanceListener()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove(m_state->path, ignored);
}

void InstanceListener::stop()
{
    if (m_state->acceptor) {
        asio::post(m_state->acceptor->get_executor(), [state = m_state] {
            boost::system::error_code ignored;
            state->acceptor->close(ignored);
        });
    } else {
        m_state->fd.reset();
    }
}

bool InstanceListener::shut_down(std::chrono::milliseconds budget)
{
    stop();
    if (!m_state->tasks)
        return true;
    m_state->tasks->cancel(asio::cancellation_type::terminal);
    return m_state->tasks->wait_idle(budget);
}

namespace {

asio::awaitable<void> take_hand_over(local::socket socket, std::function<void(SecondLaunch)> on_launch)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // Only this user's processes may hand over (the socket's folder is theirs, and the peer is checked too).
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        co_return;
    asio::steady_timer budget { socket.get_executor(), std::chrono::seconds(5) };
    asio::streambuf buffer { message_limit };
    auto first = co_await (asio::async_read_until(socket, buffer, '\n', use_tuple) || budget.async_wait(use_tuple));
    if (first.index() != 0)
        co_return;
    auto [read_ec, read] = std::get<0>(first);
    if (read_ec || read == 0)
        co_return;
    std::string line { asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()) };
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    SecondLaunch launch;
    if (parsed.is_object()) {
        if (auto it = parsed.find("arguments"); it != parsed.end() && it->is_array())
            for (auto const& argument : *it)
                if (argument.is_string())
                    launch.arguments.push_back(argument.get<std::string>());
        if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string())
            launch.working_directory = it->get<std::string>();
    }
    on_launch(std::move(launch));
    co_await asio::async_write(socket, asio::buffer("ok\n", 3), use_tuple);
}

asio::awaitable<void> accept_hand_overs(std::shared_ptr<InstanceListener::State> state, std::function<void(SecondLaunch)> on_launch)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    while (state->acceptor->is_open() && (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        auto [ec, socket] = co_await state->acceptor->async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !state->acceptor->is_open())
                co_return;
            continue;
        }
        state->tasks->spawn_on(state->acceptor->get_executor(), take_hand_over(std::move(socket), on_launch), "hand-over");
    }
}

} // namespace

void InstanceListener::serve(asio::io_context& io, std::function<void(SecondLaunch)> on_launch)
{
    m_state->acceptor.emplace(asio::make_strand(io), local(), m_state->fd.release());
    m_state->tasks.emplace(io.get_executor(), "single instance");
    m_state->tasks->spawn_on(m_state->acceptor->get_executor(), accept_hand_overs(m_state, std::move(on_launch)), "accept hand-overs");
}

ward::rt::ErrorOr<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> acquire_instance(std::filesystem::path const& path,
                                                                                               SecondLaunch const& launch)
{
    auto address = TRY(address_of(path));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);

    // The check-and-bind runs under a lock so two starts at once cannot both become the instance.
    auto lock_path = path.string() + ".lock";
    ward::rt::UniqueFd lock { ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) };
    if (!lock)
        return std::unexpected(ward::rt::Error::from_syscall("open", errno));
    if (::flock(lock.get(), LOCK_EX) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("flock", errno));

    if (hand_over(address, launch))
        return HandedOver {};

    ::unlink(address.sun_path); // Nobody answers: a stale socket of an instance that ended.
    ward::rt::UniqueFd socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (!socket)
        return std::unexpected(ward::rt::Error::from_syscall("socket", errno));
    auto old_mask = ::umask(0177);
    int bound = ::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int saved = errno;
    ::umask(old_mask);
    if (bound != 0)
        return std::unexpected(ward::rt::Error { fmt::format("Could not create the instance socket {}: {}", path.string(), ward::rt::errno_text(saved)), "bind", saved });
    if (::listen(socket.get(), 16) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("listen", errno));

    auto state = std::make_shared<InstanceListener::State>();
    state->fd = std::move(socket);
    state->path = path;
    return std::make_unique<InstanceListener>(std::move(state));
}

} // namespace hostwarden::shell

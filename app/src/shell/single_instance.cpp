#include "shell/single_instance.h"
#include "shell/close_on_exec_socket.h"
#include "shell/private_folder.h"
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
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/task_scope.h>
#include "shell/use_tuple.h"

namespace hostwarden::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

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

constexpr std::string_view socket_refusal_advice = "remove it (or set XDG_DATA_HOME to a folder of your own) and start Hostwarden again.";

enum class SocketFile { Missing, Ours };

// Only a socket of this user is ever talked to or replaced: anything else in its place is someone else's.
ward::rt::ErrorOr<SocketFile> examine_socket_file(std::filesystem::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return SocketFile::Missing;
        int saved = errno;
        return std::unexpected(ward::rt::Error { fmt::format("Could not examine the instance socket {} ({}).", path.string(), ward::rt::errno_text(saved)),
            "lstat", saved });
    }
    if (!S_ISSOCK(info.st_mode))
        return std::unexpected(ward::rt::Error::with_message(fmt::format(
            "{} is in the place of Hostwarden's instance socket but is not a socket, so Hostwarden leaves it alone; move it aside and "
            "start Hostwarden again.",
            path.string())));
    if (info.st_uid != own_uid())
        return std::unexpected(ward::rt::Error::with_message(fmt::format(
            "The instance socket {} belongs to another user (uid {}), so this start neither hands over to it nor replaces it; {}",
            path.string(), info.st_uid, socket_refusal_advice)));
    return SocketFile::Ours;
}

enum class Reply { Confirmed, NobodyAnswers };

// The running instance confirms with "ok", then its answer on the same line, then a newline.
constexpr std::string_view confirmation = "ok";

// Sends the hand-over to this user's running instance and waits for it to confirm.
ward::rt::ErrorOr<Reply> hand_over(std::filesystem::path const& path, sockaddr_un const& address, SecondLaunch const& launch,
    std::string& answer)
{
    if (TRY(examine_socket_file(path)) == SocketFile::Missing)
        return Reply::NobodyAnswers;
    ward::rt::UniqueFd socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (!socket)
        return std::unexpected(ward::rt::Error::from_syscall("socket", errno));
    // Set before connect: a blocking connect to a full backlog waits as long as the send timeout.
    timeval budget { 5, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &budget, sizeof budget);
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            return Reply::NobodyAnswers;
        int saved = errno;
        return std::unexpected(ward::rt::Error { fmt::format("Could not reach the running Hostwarden through {} ({}); start Hostwarden again in "
                                                             "a moment.",
                                                     path.string(), ward::rt::errno_text(saved)),
            "connect", saved });
    }
    // The file's owner is not the whole story: the socket may have been swapped since, so the peer is asked too.
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("getsockopt", errno));
    if (peer.uid != own_uid())
        return std::unexpected(ward::rt::Error::with_message(fmt::format(
            "The instance socket {} is served by a process of another user (uid {}), so this start neither hands over to it nor "
            "replaces it; {}",
            path.string(), peer.uid, socket_refusal_advice)));

    auto message = nlohmann::json { { "arguments", launch.arguments }, { "cwd", launch.working_directory } }
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string_view rest = message;
    while (!rest.empty()) {
        auto sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return Reply::NobodyAnswers;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Read to the newline (or the peer's end): the answer may come in more than one piece.
    std::string reply;
    char chunk[512];
    while (reply.find('\n') == std::string::npos && reply.size() < message_limit) {
        auto got = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    if (!reply.starts_with(confirmation))
        return Reply::NobodyAnswers;
    auto line = std::string_view { reply }.substr(confirmation.size());
    line = line.substr(0, line.find('\n'));
    if (line.starts_with(' '))
        line.remove_prefix(1);
    answer = line;
    return Reply::Confirmed;
}

std::string seconds_text(std::chrono::milliseconds duration)
{
    return fmt::format("{:g} seconds", static_cast<double>(duration.count()) / 1000.0);
}

// The lock that makes check-and-bind one step for concurrent starts. It must be this user's own regular file, and
// a holder that never lets go (a hung start, another user's process) costs a bounded wait, not a hang.
ward::rt::ErrorOr<ward::rt::UniqueFd> take_instance_lock(std::filesystem::path const& path, std::chrono::milliseconds timeout)
{
    ward::rt::UniqueFd lock { ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) };
    if (!lock) {
        int saved = errno;
        if (saved == ELOOP)
            return std::unexpected(ward::rt::Error { fmt::format("The lock file {} is a symbolic link, so Hostwarden will not open it; {}",
                                                         path.string(), socket_refusal_advice),
                "open", saved });
        if (saved == EACCES || saved == EPERM) {
            // Refused by its mode: most often a file another account left here, which is the same refusal as its owner check.
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && info.st_uid != own_uid())
                return std::unexpected(ward::rt::Error { fmt::format("The lock file {} belongs to another user (uid {}), so Hostwarden "
                                                                     "cannot open it; {}",
                                                             path.string(), info.st_uid, socket_refusal_advice),
                    "open", saved });
            return std::unexpected(ward::rt::Error { fmt::format("Could not open the lock file {} ({}); {}", path.string(),
                                                         ward::rt::errno_text(saved), socket_refusal_advice),
                "open", saved });
        }
        return std::unexpected(ward::rt::Error { fmt::format("Could not open the lock file {} ({}).", path.string(), ward::rt::errno_text(saved)),
            "open", saved });
    }
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("fstat", errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ward::rt::Error::with_message(
            fmt::format("The lock file {} is not a regular file, so Hostwarden will not use it; {}", path.string(), socket_refusal_advice)));
    if (info.st_uid != own_uid())
        return std::unexpected(ward::rt::Error::with_message(fmt::format(
            "The lock file {} belongs to another user (uid {}), so Hostwarden will not use it; {}", path.string(), info.st_uid, socket_refusal_advice)));

    // NB: flock has no timeout of its own; polling on a deadline bounds the wait without signals.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected(ward::rt::Error::from_syscall("flock", errno));
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(ward::rt::Error::with_message(fmt::format(
                "Another process has held the lock file {} for {}, so this start gives up; end that process (\"fuser {}\" names it) and "
                "start Hostwarden again.",
                path.string(), seconds_text(timeout), path.string())));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), deadline - now));
    }
    return lock;
}

} // namespace

struct InstanceListener::State {
    ward::rt::UniqueFd fd;
    std::filesystem::path path;
    // The socket file this process bound, held open (O_PATH) so that its inode number cannot be reused: at the
    // end only that file is removed, never the socket of a later start that replaced it.
    ward::rt::UniqueFd bound_file;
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
    struct stat bound {};
    struct stat now {};
    if (m_state->bound_file && ::fstat(m_state->bound_file.get(), &bound) == 0 && ::lstat(m_state->path.c_str(), &now) == 0
        && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
        ::unlink(m_state->path.c_str());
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

asio::awaitable<void> take_hand_over(local::socket socket, HandOverAnswer on_launch)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // Only this user's processes may hand over (the socket is theirs, and the peer is checked too).
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != own_uid())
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
    auto answer = on_launch(std::move(launch));
    // One line: a newline inside the answer would end it early.
    std::erase(answer, '\n');
    auto reply = fmt::format("{}{}{}\n", confirmation, answer.empty() ? "" : " ", answer);
    co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
}

asio::awaitable<void> accept_hand_overs(std::shared_ptr<InstanceListener::State> state, HandOverAnswer on_launch)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    while (state->acceptor->is_open() && (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
        auto [ec, socket] = co_await accept_close_on_exec(*state->acceptor, local(), state->acceptor->get_executor());
        if (ec) {
            if (ec == asio::error::operation_aborted || !state->acceptor->is_open())
                co_return;
            continue;
        }
        state->tasks->spawn_on(state->acceptor->get_executor(), take_hand_over(std::move(socket), on_launch), "hand-over");
    }
}

} // namespace

void InstanceListener::serve(asio::io_context& io, HandOverAnswer on_launch)
{
    m_state->acceptor.emplace(asio::make_strand(io), local(), m_state->fd.release());
    m_state->tasks.emplace(io.get_executor(), "single instance");
    m_state->tasks->spawn_on(m_state->acceptor->get_executor(), accept_hand_overs(m_state, std::move(on_launch)), "accept hand-overs");
}

ward::rt::ErrorOr<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> acquire_instance(std::filesystem::path const& path,
    SecondLaunch const& launch, std::chrono::milliseconds lock_timeout)
{
    auto address = TRY(address_of(path));

    // The check-and-bind runs under a lock so two starts at once cannot both become the instance.
    auto lock = TRY(take_instance_lock(path.string() + ".lock", lock_timeout));

    std::string answer;
    if (TRY(hand_over(path, address, launch, answer)) == Reply::Confirmed)
        return HandedOver { std::move(answer) };

    // Nobody answers: a stale socket of an instance that ended. Looked at again right before it goes, so that
    // nothing but this user's own socket is ever deleted.
    if (TRY(examine_socket_file(path)) == SocketFile::Ours && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        int saved = errno;
        return std::unexpected(ward::rt::Error {
            fmt::format("Could not replace the stale instance socket {} ({}).", path.string(), ward::rt::errno_text(saved)), "unlink", saved });
    }
    ward::rt::UniqueFd socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (!socket)
        return std::unexpected(ward::rt::Error::from_syscall("socket", errno));
    // NB: a socket file takes its mode from the umask at bind; no other thread runs yet to see the narrower one.
    auto old_mask = ::umask(0177);
    int bound = ::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address);
    int saved = errno;
    ::umask(old_mask);
    if (bound != 0)
        return std::unexpected(ward::rt::Error {
            fmt::format("Could not create the instance socket {} ({}).", path.string(), ward::rt::errno_text(saved)), "bind", saved });
    if (::listen(socket.get(), 16) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("listen", errno));
    ward::rt::UniqueFd bound_file { ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    if (!bound_file)
        return std::unexpected(ward::rt::Error::from_syscall("open", errno));

    auto state = std::make_shared<InstanceListener::State>();
    state->fd = std::move(socket);
    state->path = path;
    state->bound_file = std::move(bound_file);
    return std::make_unique<InstanceListener>(std::move(state));
}

} // namespace hostwarden::shell

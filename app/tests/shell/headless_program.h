#pragma once
// The real program started headless over a data folder of a test's, its two outputs read as they come, and single
// requests to its bridge, each on a connection of its own.

#include "shell/spawn_with_pipes.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <ward/testing/eventually.h>

namespace headless_program {

namespace fs = std::filesystem;

// A fault would cross this; a busy machine does not.
constexpr auto fault_budget = ward::testing::eventually_budget;

inline int milliseconds_until(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The program started headless over a data folder of the test's, its two outputs read as they come.
class Headless {
public:
    explicit Headless(fs::path const& data_home, std::vector<std::string> more_env = {})
    {
        more_env.insert(more_env.end(), { "XDG_DATA_HOME=" + data_home.string(), "DISPLAY=", "WAYLAND_DISPLAY=" });
        auto spawned = hostwarden::shell::testing::spawn_with_pipes(HOSTWARDEN_BINARY, { "--headless" }, more_env);
        m_pid = spawned.pid;
        m_fds[0] = spawned.out;
        m_fds[1] = spawned.err;
    }
    ~Headless()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }

    std::string const& output() const { return m_text[0]; }
    std::string const& errors() const { return m_text[1]; }

    // Reads until `done` holds or both outputs have closed; false when the budget ran out first.
    bool read_until(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + fault_budget;
        while (!done() && (m_fds[0] >= 0 || m_fds[1] >= 0)) {
            pollfd readable[2] { { m_fds[0], POLLIN, 0 }, { m_fds[1], POLLIN, 0 } };
            if (::poll(readable, 2, milliseconds_until(deadline)) <= 0)
                return false;
            for (int i = 0; i < 2; ++i) {
                if (!(readable[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                auto n = ::read(m_fds[i], buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                    continue;
                }
                m_text[i].append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // The port and key of the launch address, once it is printed.
    std::optional<std::pair<int, std::string>> address()
    {
        static std::regex const launch { R"(http://127\.0\.0\.1:(\d+)/#key=([0-9a-f]{64})\n)" };
        std::smatch match;
        if (!read_until([&] { return std::regex_search(m_text[0], match, launch); }) || match.empty())
            return std::nullopt;
        return std::pair { std::stoi(match[1].str()), match[2].str() };
    }

    // Waits for the program to end: its exit code, or none when it outlived the budget.
    std::optional<int> wait_for_end()
    {
        if (!read_until([] { return false; }))
            return std::nullopt;
        int status = 0;
        if (!ward::testing::eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }))
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    Headless(Headless const&) = delete;
    Headless& operator=(Headless const&) = delete;

    std::optional<int> stop()
    {
        ::kill(m_pid, SIGTERM);
        return wait_for_end();
    }

private:
    pid_t m_pid { -1 };
    int m_fds[2] { -1, -1 };
    std::string m_text[2];
};

// One request on a connection of its own, sent whole before the answer is read.
class Exchange {
public:
    Exchange(int port, std::string_view target, std::vector<std::string> const& headers, std::string_view body)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0)
            return;
        auto request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\n",
                                   target, port, body.size());
        for (auto const& header : headers)
            request += header + "\r\n";
        request += "\r\n";
        request += body;
        for (std::size_t sent = 0; sent < request.size();) {
            auto n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
        m_sent = true;
    }
    ~Exchange()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool sent() const { return m_sent; }
    // Whether any byte of the answer (or the connection's end) has arrived, without waiting for one.
    bool answered_yet() const
    {
        pollfd readable { m_fd, POLLIN, 0 };
        return ::poll(&readable, 1, 0) > 0;
    }

    // The whole answer, status line to body (the server closes the connection after it).
    std::string answer()
    {
        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + fault_budget;
        for (;;) {
            pollfd readable { m_fd, POLLIN, 0 };
            if (::poll(&readable, 1, milliseconds_until(deadline)) <= 0)
                return text;
            char buffer[4096];
            auto n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    bool m_sent { false };
};

// The session token the launch key trades for, or empty when the trade failed.
inline std::string trade_session(int port, std::string const& key)
{
    Exchange session { port, "/ipc/session", { "X-Hostwarden-Key: " + key }, "" };
    if (!session.sent())
        return {};
    std::smatch token;
    auto const traded = session.answer();
    if (!std::regex_search(traded, token, std::regex { R"re("token"\s*:\s*"([^"]+)")re" }))
        return {};
    return token[1].str();
}

// Whether a command's whole answer is its success (a failure is answered 200 too, with the outcome "failed").
/// The port of a started program and a session traded for the key it printed; nothing when it printed no address
/// or the key was refused (`Headless::errors()` then says why).
inline std::optional<std::pair<int, std::string>> open_session(Headless& program)
{
    auto address = program.address();
    if (!address)
        return std::nullopt;
    auto token = trade_session(address->first, address->second);
    if (token.empty())
        return std::nullopt;
    return std::pair { address->first, std::move(token) };
}

inline bool answered_ok(std::string const& answer)
{
    return answer.starts_with("HTTP/1.1 200") && answer.find("\r\nX-Hostwarden-Outcome: ok\r\n") != std::string::npos;
}

// A call with the session's token; its whole answer.
inline std::string call(int port, std::string const& token, std::string const& command, std::string const& body)
{
    Exchange exchange { port, "/ipc/" + command, { "X-Hostwarden-Token: " + token }, body };
    return exchange.sent() ? exchange.answer() : std::string {};
}

} // namespace headless_program

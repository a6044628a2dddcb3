// The real program serves its page while metrics.db and bans.db are still being opened: a call that arrives
// meanwhile waits for them and then answers, and a database the start must refuse still ends it as before.

#include "shell/spawn_with_pipes.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <sqlite3.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

// NB: named, and plain SQLite rather than ward-core's headers: this file shares a unity unit with tests that include
// X11, whose macros clash with ward-core's names.
namespace first_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fault would cross this; a busy machine does not.
constexpr auto fault_budget = ward::testing::eventually_budget;

int milliseconds_until(std::chrono::steady_clock::time_point deadline)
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

fs::path private_data_folder(fs::path const& home)
{
    auto data = home / "com.hostwarden.app";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    return data;
}

// A database of the test's own, closed when it goes.
class Database {
public:
    explicit Database(fs::path const& path) { ::sqlite3_open(path.c_str(), &m_db); }
    ~Database() { ::sqlite3_close(m_db); }
    bool run(char const* sql) { return ::sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* m_db { nullptr };
};

// The hold a development build offers its tests: the program opens its databases only once a byte arrives on
// this FIFO. The test keeps it open for reading and writing, so neither side's open waits for the other.
class StoreOpenHold {
public:
    explicit StoreOpenHold(fs::path path)
        : m_path(std::move(path))
    {
        if (::mkfifo(m_path.c_str(), 0600) == 0)
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~StoreOpenHold() { release(); }
    bool held() const { return m_fd >= 0; }
    std::string env() const { return "HOSTWARDEN_TEST_HOLD_STORES=" + m_path.string(); }
    void release()
    {
        if (m_fd < 0)
            return;
        [[maybe_unused]] auto written = ::write(m_fd, "x", 1);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    fs::path m_path;
    int m_fd { -1 };
};

// The databases' opening is held, so the address is printed and the session traded while they are not open; a
// call sent then gets no answer while they stay unopened, and is answered once they open.
TEST(HeadlessStart, a_call_sent_while_the_databases_open_waits_for_them_and_then_answers)
{
    ward::testing::TempDir home { "hw-first-start" };
    private_data_folder(home.path);
    StoreOpenHold hold { home.path / "hold-stores" };
    ASSERT_TRUE(hold.held());

    Headless program { home.path, { hold.env() } };
    auto address = program.address();
    ASSERT_TRUE(address) << "no address while the databases' opening was held; standard error: " << program.errors();
    auto const [port, key] = *address;
    Exchange session { port, "/ipc/session", { "X-Hostwarden-Key: " + key }, "" };
    ASSERT_TRUE(session.sent());
    std::smatch token;
    auto const traded = session.answer();
    ASSERT_TRUE(std::regex_search(traded, token, std::regex { R"re("token"\s*:\s*"([^"]+)")re" })) << traded;

    Exchange call { port, "/ipc/metrics_query_range", { "X-Hostwarden-Token: " + token[1].str() },
                    R"({"id":"0190a6e2-7c3d-7b1e-8f00-0000000ea101","fromMs":0,"maxPoints":10})" };
    ASSERT_TRUE(call.sent());
#ifndef NDEBUG
    // Only a development build honours the hold; there nothing may have answered yet.
    EXPECT_FALSE(call.answered_yet());
#endif
    hold.release();

    auto const answered = call.answer();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
    EXPECT_TRUE(answered.ends_with("\r\n\r\n[]")) << answered;
    EXPECT_EQ(program.stop(), 0) << program.errors();
}

// A metrics.db of a newer build is refused as it always was: the operator's text, the step's failure on standard
// error and status 1, and bans.db, which comes after it, left unmade.
TEST(HeadlessStart, a_metrics_db_of_a_newer_build_still_refuses_the_start_with_status_1)
{
    ward::testing::TempDir home { "hw-first-start" };
    auto const data = private_data_folder(home.path);
    ASSERT_TRUE(Database { data / "metrics.db" }.run("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                                     "INSERT INTO meta (key, value) VALUES ('schema_version', '99');"));

    Headless program { home.path };
    EXPECT_EQ(program.wait_for_end(), 1) << program.errors();
    auto const cause = std::string { "database error: metrics db schema_version 99 is newer than this build supports (expected 1)" };
    EXPECT_NE(program.errors().find("Hostwarden could not start: the metrics database (metrics.db) could not be opened\n\n" + cause + "\n\n"
                                    + (data / "metrics.db").string() + " was created by a newer version of Hostwarden"),
              std::string::npos)
        << program.errors();
    EXPECT_TRUE(program.errors().ends_with("hostwarden: setup failed: " + cause + "\n")) << program.errors();
    EXPECT_FALSE(fs::exists(data / "bans.db"));
}

} // namespace first_start_test

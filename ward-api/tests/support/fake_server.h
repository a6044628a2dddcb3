#pragma once

// Installs the fake game server into a temporary install folder and runs it as the real start path would: the
// shipping binary's place, PalWorldSettings.ini with the REST port and password, faults beside the executable.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>

extern char** environ;

namespace ward::api::testing {

/// A descriptor closed with its owner.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) { }
    ~OwnedFd() { if (m_fd >= 0) ::close(m_fd); }
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd&& other) noexcept { std::swap(m_fd, other.m_fd); return *this; }
    int get() const { return m_fd; }

private:
    int m_fd;
};

/// Whether the constructor waits until the server reports its ports.
enum class Boot { Wait, DontWait };

/// What a wait woken by the awaited event itself may take on a loaded machine: only a real fault crosses it.
inline constexpr std::chrono::milliseconds fault_budget = ward::testing::eventually_budget;

class FakeServer {
public:
    std::string password { "s3cret-pass" };
    ward::testing::TempDir install { "ward-api-test" };
    /// The REST port: the fixed one given, or the one the server reported once it listened.
    std::uint16_t rest_port { 0 };

    /// `faults` is the text of fake-palserver.ini (one key=value a line). Without a fixed REST port the server
    /// binds free ports itself and reports them in its ports file, so no test races another for a port.
    explicit FakeServer(std::string faults = {}, Boot boot = Boot::Wait, std::uint16_t fixed_rest_port = 0)
        : rest_port(fixed_rest_port)
    {
        auto bin = install.path / "Pal" / "Binaries" / "Linux";
        auto config = install.path / "Pal" / "Saved" / "Config" / "LinuxServer";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(config);
        std::filesystem::create_symlink(WARD_FAKE_PALSERVER, bin / "PalServer-Linux-Shipping");
        std::ofstream(bin / "fake-palserver.ini") << faults;
        std::ofstream(config / "PalWorldSettings.ini")
            << "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Test World\",AdminPassword=\"" << password
            << "\",RESTAPIEnabled=True,RESTAPIPort=" << fixed_rest_port << ")\n";
        auto exe = (bin / "PalServer-Linux-Shipping").string();
        std::string game = "-port=0";
        std::string query = "-queryport=0";
        auto ports = "-portsfile=" + ports_file().string();
        auto log = (install.path / "server.out").string();
        // Watched before the start, so the ports file's arrival cannot be missed.
        m_watch = OwnedFd { ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) };
        ::inotify_add_watch(m_watch.get(), install.path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = { exe.data(), game.data(), query.data(), ports.data(), const_cast<char*>("-logformat=text"), nullptr };
        posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        m_pidfd = OwnedFd { static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)) };
        // A server that never listens fails the test here, not later as a puzzling refused connection.
        if (boot == Boot::Wait && !wait_until_ready())
            ADD_FAILURE() << "the fake server never reported its ports; its output:\n" << output();
    }

    ~FakeServer() { kill(); }

    /// Waits until the server reports its ports (it then listens on all of them); false when it exited first or
    /// the budget ran out.
    bool wait_until_ready(std::chrono::milliseconds budget = fault_budget)
    {
        auto until = std::chrono::steady_clock::now() + budget;
        for (;;) {
            if (auto reported = read_reported_port("rest=")) {
                rest_port = *reported;
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd ready[] { { m_watch.get(), POLLIN, 0 }, { m_pidfd.get(), POLLIN, 0 } };
            if (::poll(ready, 2, static_cast<int>(left.count())) > 0) {
                if ((ready[1].revents & POLLIN) && !read_reported_port("rest="))
                    return false; // It exited without reporting its ports.
                char events[4096];
                while (::read(m_watch.get(), events, sizeof events) > 0) {
                }
            }
        }
    }

    /// The exit status once the process ended by itself within the budget (woken by the exit itself).
    std::optional<int> wait_exit(std::chrono::milliseconds budget)
    {
        if (m_pid <= 0)
            return std::nullopt;
        pollfd exited { m_pidfd.get(), POLLIN, 0 };
        if (::poll(&exited, 1, static_cast<int>(budget.count())) <= 0)
            return std::nullopt;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    /// Waits until the server's output holds the text; false when the budget ran out first.
    bool wait_for_output(std::string const& text, std::chrono::milliseconds budget = fault_budget)
    {
        auto until = std::chrono::steady_clock::now() + budget;
        OwnedFd watch { ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) };
        ::inotify_add_watch(watch.get(), (install.path / "server.out").c_str(), IN_MODIFY);
        while (output().find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd ready { watch.get(), POLLIN, 0 };
            if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
                char events[4096];
                while (::read(watch.get(), events, sizeof events) > 0) {
                }
            }
        }
        return true;
    }

    std::filesystem::path ports_file() const { return install.path / "fake-palserver.ports"; }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string output() const
    {
        std::ifstream in { install.path / "server.out" };
        return { std::istreambuf_iterator<char>(in), {} };
    }

    pid_t pid() const { return m_pid; }
    void signal(int number) const { ::kill(m_pid, number); }

    std::filesystem::path saves_root() const { return install.path / "Pal" / "Saved" / "SaveGames" / "0"; }

    /// True when any world under the saves folder has a Level.sav.
    bool has_level_save() const
    {
        std::error_code ec;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(saves_root(), ec))
            if (entry.path().filename() == "Level.sav")
                return true;
        return false;
    }

private:
    /// The port after `key` ("rest=", "game=", "query=") in the ports file; nothing before the file is there.
    std::optional<std::uint16_t> read_reported_port(std::string_view key) const
    {
        std::ifstream in { ports_file() };
        std::string line;
        if (!std::getline(in, line))
            return std::nullopt;
        auto at = line.find(key);
        if (at == std::string::npos)
            return std::nullopt;
        return static_cast<std::uint16_t>(std::stoul(line.substr(at + key.size())));
    }

    pid_t m_pid { -1 };
    OwnedFd m_pidfd;
    OwnedFd m_watch;
};

} // namespace ward::api::testing

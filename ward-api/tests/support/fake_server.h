#pragma once

// Installs the fake game server into a temporary install folder and runs it as the real start path would: the
// shipping binary's place, PalWorldSettings.ini with the REST port and password, faults beside the executable.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "support/ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ward::api::testing {

class FakeServer {
public:
    std::string password { "s3cret-pass" };
    std::uint16_t rest_port { free_port() };
    TempDir install;

    /// `faults` is the text of fake-palserver.ini (one key=value a line).
    explicit FakeServer(std::string faults = {}, bool wait_ready = true)
    {
        auto bin = install.path / "Pal" / "Binaries" / "Linux";
        auto config = install.path / "Pal" / "Saved" / "Config" / "LinuxServer";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(config);
        std::filesystem::create_symlink(WARD_FAKE_PALSERVER, bin / "PalServer-Linux-Shipping");
        std::ofstream(bin / "fake-palserver.ini") << faults;
        std::ofstream(config / "PalWorldSettings.ini")
            << "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Test World\",AdminPassword=\"" << password
            << "\",RESTAPIEnabled=True,RESTAPIPort=" << rest_port << ")\n";
        auto exe = (bin / "PalServer-Linux-Shipping").string();
        auto game = "-port=" + std::to_string(free_port(SOCK_DGRAM));
        auto query = "-queryport=" + std::to_string(free_port(SOCK_DGRAM));
        auto log = (install.path / "server.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = { exe.data(), game.data(), query.data(), const_cast<char*>("-logformat=text"), nullptr };
        posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (wait_ready)
            wait_until_ready();
    }

    ~FakeServer() { kill(); }

    bool wait_until_ready(std::chrono::milliseconds budget = std::chrono::seconds(10))
    {
        auto until = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < until) {
            if (port_accepts(rest_port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// The exit status once the process ended by itself within the budget.
    std::optional<int> wait_exit(std::chrono::milliseconds budget)
    {
        auto until = std::chrono::steady_clock::now() + budget;
        while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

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
    pid_t m_pid { -1 };
};

} // namespace ward::api::testing

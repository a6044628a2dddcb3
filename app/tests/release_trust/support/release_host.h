#pragma once

// Test support: the fake release host program serving a fresh folder over HTTPS, with a test CA made at test
// time, and the process-wide origin route pointed at it: "updates.test:443" maps to the host's loopback port.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <hostwarden/release_trust/update_origin.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <ward/testing/minisign_keys.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/tls_server.h>
#include <ward/testing/eventually.h>

namespace hostwarden::release_trust::testing {

inline constexpr char origin_host[] = "updates.test";
inline std::string const test_origin = std::string("https://") + origin_host;

class ReleaseHost {
public:
    /// `faults` are the host's fault options, e.g. { "--status", "/stable/latest.json=410" }.
    /// `timeout` is the origin route's budget: the host answers, so only a test of a stalled body shortens it.
    explicit ReleaseHost(std::vector<std::string> faults = {}, std::chrono::milliseconds timeout = ward::testing::eventually_budget)
    {
        std::filesystem::create_directories(root());
        std::vector<std::string> args { WARD_FAKE_RELEASE_HOST, "--root", root().string(), "--cert", m_certificates.cert_file(), "--key",
            m_certificates.key_file(), "--port-file", (m_dir / "port").string(), "--log", log_path().string() };
        args.insert(args.end(), faults.begin(), faults.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        auto port_file = m_dir / "port";
        ward::testing::eventually([&] { return std::filesystem::exists(port_file); }); // A start on a loaded machine.
        std::ifstream in(port_file);
        int port = 0;
        if (!(in >> port))
            throw std::runtime_error("the fake release host did not start");
        OriginRoute route;
        route.ca_file = m_certificates.ca_file();
        route.connect_to = { std::string(origin_host) + ":443:127.0.0.1:" + std::to_string(port) };
        route.use_proxy = false;
        route.timeout = timeout;
        set_origin_route(route);
    }
    ~ReleaseHost()
    {
        set_origin_route(m_saved);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ReleaseHost(ReleaseHost const&) = delete;
    ReleaseHost& operator=(ReleaseHost const&) = delete;

    std::filesystem::path root() const { return m_dir / "root"; }
    /// Serves the bytes at the path ("/stable/latest.json").
    void put(std::string const& path, std::string_view bytes) const
    {
        auto file = root() / std::filesystem::path(path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        ward::testing::spill(file, bytes);
    }
    /// The request log: "GET /stable/latest.json" per request.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path log_path() const { return m_dir / "requests.log"; }

    ward::testing::TempDir m_dir { "ward-test-release-host" };
    ward::testing::TestCertificates m_certificates { origin_host };
    OriginRoute m_saved = origin_route();
    pid_t m_pid { -1 };
};

} // namespace hostwarden::release_trust::testing

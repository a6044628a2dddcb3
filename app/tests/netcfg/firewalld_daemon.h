#pragma once
// Debian's firewalld for tests, confined to a network namespace of the router rig: its own dbus-daemon (a system bus
// of a config of its own, the socket in a temporary folder, DBUS_SYSTEM_BUS_ADDRESS pointing this process there),
// and a mount namespace of its own where temporary folders lie over /etc/firewalld and /run, and its log goes to a
// temporary file: the machine's firewall, bus and files stay untouched. firewalld then answers uid 0 without polkit.
// NB: the Debian package ships /etc/firewalld, the mount point; firewalld 1.3 has no state under /var/lib.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg::testing {

class FirewalldDaemon {
public:
    /// Why firewalld cannot run here (a tool missing), or empty. The rig's own refusal comes first.
    static std::string refusal();

    /// Starts the bus and firewalld in the network namespace `netns` and waits until firewalld says it runs.
    explicit FirewalldDaemon(std::string const& netns);
    ~FirewalldDaemon();
    FirewalldDaemon(FirewalldDaemon const&) = delete;
    FirewalldDaemon& operator=(FirewalldDaemon const&) = delete;

    /// firewall-cmd with those arguments as root; its output, or a throw with its reason when it fails.
    std::string cmd(std::vector<std::string> args) const;
    /// Runs `work` on a thread with a mount namespace of its own where this daemon's files lie over /etc/firewalld,
    /// as the program finds them on a host that runs firewalld.
    void with_its_files(std::function<void()> const& work) const;
    /// The service files of the permanent configuration.
    std::vector<std::string> service_files() const;

private:
    /// Waits, on events only, until firewalld on the bus at `bus` says it runs; throws when it ended or failed.
    void wait_until_it_runs(std::string const& bus);

    ward::testing::TempDir m_dir;
    pid_t m_bus { -1 };
    pid_t m_daemon { -1 };
    std::optional<std::string> m_bus_before;
};

} // namespace hostwarden::netcfg::testing

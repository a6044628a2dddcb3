/*
 * Runs a real firewalld on a D-Bus bus of its own, inside a network namespace the caller names, so
 * that tests can drive it through firewall-cmd. The constructor depends on its order: clear
 * leftovers, write the configuration, start the bus, point the environment at it, start firewalld,
 * then wait until it reports that it runs. One temporary folder holds the socket, the
 * configuration, the replacement for /run and the logs, and both child processes are started with
 * paths into it. The destructor stops firewalld before the bus and puts the environment variable
 * back.
 */
#include "netcfg/firewalld_daemon.h"

#include "netcfg/leftover_run.h"
#include "netcfg/platform/run_program.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <stdexcept>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/files.h>

extern char** environ;

namespace hostwarden::netcfg::testing {

namespace {

constexpr char const* firewalld_program = "/usr/sbin/firewalld";
constexpr char const* firewall_cmd_program = "/usr/bin/firewall-cmd";
constexpr char const* dbus_daemon_program = "/usr/bin/dbus-daemon";
constexpr char const* dbus_send_program = "/usr/bin/dbus-send";
constexpr char const* gdbus_program = "/usr/bin/gdbus";
constexpr char const* firewalld_bus_name = "org.fedoraproject.FirewallD1";

// `argv` is taken by value because posix_spawn wants mutable `char*`, and these pointers must live
// until it returns. `argv[0]` has to be a path, since posix_spawn does not search PATH. A
// non-empty `log` receives stdout and stderr and, being applied later, would win over `out_fd`.
// The caller has to reap the returned process.
pid_t spawn(std::vector<std::string> argv, int out_fd, std::filesystem::path const& log = {})
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The duplicate on stdout does not carry the close-on-exec flag, so the child keeps it while
    // the original pipe ends close at exec.
    if (out_fd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (!log.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    int const failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and leaves `pid` without a usable value, so the result
    // is tested and not the pid.
    if (failed != 0)
        throw std::runtime_error(fmt::format("could not start {}", argv[0]));
    return pid;
}

// Asks the child to end and blocks until it is reaped. Setting `pid` to -1 makes a second call do
// nothing, and the guard matters: kill with 0 or -1 would signal the whole process group or every
// process within reach.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Only an interrupted wait is repeated; another error, such as no such child, ends the loop.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// A killed run's bus and firewalld keep running in a namespace nobody sees: their command lines name the folder
// of their run (`hwrig<pid>-fwd-…`), and a run whose process is gone has left them.
void sweep_leftover_daemons()
{
    // Group 1 is the folder name and group 2 the process id of the run: `/hwrig4242-fwd-ab12`
    // gives 4242.
    std::regex const ours { R"(/(hwrig(\d+)-fwd-\w+))" };
    for (auto const& entry : std::filesystem::directory_iterator { "/proc" }) {
        auto const pid = entry.path().filename().string();
        // /proc also holds names such as `self`; letting only digits through keeps `std::stoi`
        // below valid.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends while it is read is no leftover: read(2) says so, where a stream would throw.
        auto const cmdline = ward::testing::read_text(entry.path() / "cmdline");
        std::smatch match;
        if (std::regex_search(cmdline, match, ours) && run_has_ended(match[2].str()))
            ::kill(std::stoi(pid), SIGKILL);
    }
    std::error_code ignored;
    // With the error code, a temporary directory that cannot be opened gives an empty loop instead
    // of a throw.
    for (auto const& entry : std::filesystem::directory_iterator { std::filesystem::temp_directory_path(), ignored }) {
        std::smatch match;
        // The pattern starts with a slash, so one is put before the bare name; `regex_match` then
        // demands that the whole name fits.
        auto const name = "/" + entry.path().filename().string();
        if (std::regex_match(name, match, ours) && run_has_ended(match[2].str()))
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

} // namespace

// Looks only at the file system and starts nothing; the first thing missing decides the text.
std::string FirewalldDaemon::refusal()
{
    for (auto const* program : { firewalld_program, firewall_cmd_program })
        if (!std::filesystem::exists(program))
            return fmt::format("{} is not installed (scripts/packages.txt lists firewalld)", program);
    if (!std::filesystem::exists(dbus_daemon_program))
        return "dbus-daemon is not installed (scripts/packages.txt lists it)";
    for (auto const* program : { dbus_send_program, gdbus_program })
        if (!std::filesystem::exists(program))
            return fmt::format("{} is not installed (scripts/packages.txt lists dbus-bin and libglib2.0-bin)", program);
    if (!std::filesystem::is_directory("/etc/firewalld"))
        return "/etc/firewalld, where the test lays its own configuration, does not exist";
    return {};
}

FirewalldDaemon::FirewalldDaemon(std::string const& netns)
    : m_dir(fmt::format("hwrig{}-fwd", ::getpid()))
{
    sweep_leftover_daemons();
    // The bus is reached by a second uid too (the test of a user without the right to change the firewall).
    std::filesystem::permissions(m_dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    auto const socket = m_dir / "system_bus_socket";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dbus-daemon reads it. The policy lets every user connect, own names and send.
    std::ofstream { m_dir / "bus.conf" } << fmt::format(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path={}</listen><auth>EXTERNAL</auth>\n"
        "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
        "</busconfig>\n",
        socket.string());
    // These two folders are later bind-mounted over /etc/firewalld and /run, so they must exist
    // before firewalld's shell script runs.
    std::filesystem::create_directories(m_dir / "etc");
    std::filesystem::create_directories(m_dir / "run");
    // The shipped defaults, written out: a machine's own /etc/firewalld may say otherwise.
    std::ofstream { m_dir / "etc" / "firewalld.conf" } << "DefaultZone=public\nCleanupOnExit=yes\nCleanupModulesOnExit=no\nLockdown=no\n"
                                                          "IPv6_rpfilter=yes\nIndividualCalls=no\nLogDenied=off\nFirewallBackend=nftables\n"
                                                          "FlushAllOnReload=yes\n";

    // The bus prints its address once it listens.
    int ends[2];
    // Close-on-exec keeps the pipe out of the children except as the bus's stdout. Together with
    // closing the write end here after the spawn, it lets the read below see end of file if the
    // bus dies before printing.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    m_bus = spawn({ dbus_daemon_program, fmt::format("--config-file={}", (m_dir / "bus.conf").string()), "--nofork", "--print-address" }, ends[1]);
    ::close(ends[1]);
    std::string address;
    for (char c; ::read(ends[0], &c, 1) == 1 && c != '\n';)
        address += c;
    ::close(ends[0]);
    // The address only proves that the bus listens; clients are given the socket path chosen
    // above.
    if (address.empty())
        throw std::runtime_error("dbus-daemon did not start");
    // An unset variable leaves the optional empty, which the destructor tells apart from a set
    // one. The new value must be in place before firewalld is spawned, because `spawn` passes on
    // the current environment.
    if (char const* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        m_bus_before = before;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fmt::format("unix:path={}", socket.string()).c_str(), 1);

    // The folders arrive as `$1` to `$3`, with `sh` as `$0`, so their paths need no quoting inside
    // the script. `&&` keeps firewalld from starting over the machine's files when a mount fails.
    auto const script = "mount --bind \"$1\" /etc/firewalld && mount --bind \"$2\" /run && exec /usr/sbin/firewalld --nofork --nopid "
                        "--log-target=file --log-file=\"$3\"";
    // ip, unshare and the shell each replace themselves by exec, so `m_daemon` ends up as
    // firewalld's own process id and signals reach it directly. Private propagation keeps the bind
    // mounts from spreading to the machine.
    m_daemon = spawn({ "/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                       (m_dir / "etc").string(), (m_dir / "run").string(), (m_dir / "firewalld.log").string() },
                     -1, m_dir / "firewalld.out");
    wait_until_it_runs(fmt::format("unix:path={}", socket.string()));
}

void FirewalldDaemon::wait_until_it_runs(std::string const& bus)
{
    // Called while the constructor is still running, where a throw means the destructor never
    // runs; hence both children are stopped here. Stopping them first also means their output is
    // complete when it is read into the message.
    auto ended_at_start = [&](std::string const& what) {
        stop(m_daemon);
        stop(m_bus);
        std::ifstream log { m_dir / "firewalld.out" };
        return std::runtime_error(fmt::format("{}: {}", what, std::string { std::istreambuf_iterator<char> { log }, {} }));
    };
    // firewalld takes its bus name first, then sets its firewall up, and answers calls once it has: the name, then one
    // call that asks its state, mark the end of its start without polling. The waiter or firewalld, whichever ends
    // first, ends the wait.
    pid_t waiter = spawn({ gdbus_program, "wait", "--address", bus, firewalld_bus_name }, -1);
    // A pidfd turns readable when its process ends, which lets one poll watch both children.
    // Neither has been reaped yet, so their ids cannot have been reused.
    ward::rt::UniqueFd waiter_ended { static_cast<int>(::syscall(SYS_pidfd_open, waiter, 0)) };
    ward::rt::UniqueFd daemon_ended { static_cast<int>(::syscall(SYS_pidfd_open, m_daemon, 0)) };
    if (!waiter_ended || !daemon_ended) {
        stop(waiter);
        throw std::runtime_error("pidfd_open failed");
    }
    pollfd ends[] { { waiter_ended.get(), POLLIN, 0 }, { daemon_ended.get(), POLLIN, 0 } };
    while (::poll(ends, 2, -1) < 0 && errno == EINTR) {
    }
    // firewalld's end is looked at first, so it counts even if the waiter ended too. The waiter
    // would otherwise go on waiting for a name that may never come.
    if (ends[1].revents) {
        stop(waiter);
        throw ended_at_start("firewalld ended at start");
    }
    int status = 0;
    while (::waitpid(waiter, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw ended_at_start("gdbus could not wait for firewalld's bus name");
    // NB: 2147483647 ms is libdbus's "no timeout"; the answer comes when firewalld's start is over.
    auto state = run_program({ dbus_send_program, fmt::format("--bus={}", bus), "--print-reply", "--reply-timeout=2147483647",
                               fmt::format("--dest={}", firewalld_bus_name), "/org/fedoraproject/FirewallD1", "org.freedesktop.DBus.Properties.Get",
                               fmt::format("string:{}", firewalld_bus_name), "string:state" });
    if (!state || state->exit_code != 0 || state->out.find("\"RUNNING\"") == std::string::npos)
        throw ended_at_start(fmt::format("firewalld did not say it runs ({})", state ? state->out + state->err : state.error().message));
}

FirewalldDaemon::~FirewalldDaemon()
{
    // firewalld removes its table as it ends (CleanupOnExit).
    stop(m_daemon);
    // The bus goes last, so that firewalld still has it while it shuts down.
    stop(m_bus);
    if (m_bus_before)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus_before->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Throws both when the program could not be run and when it exits with a non-zero code; in the
// second case the message carries its stdout and stderr.
std::string FirewalldDaemon::cmd(std::vector<std::string> args) const
{
    args.insert(args.begin(), firewall_cmd_program);
    auto run = run_program(args);
    if (!run || run->exit_code != 0)
        throw std::runtime_error(fmt::format("{}: {}", fmt::join(args, " "), run ? run->out + run->err : run.error().message));
    return run->out;
}

void FirewalldDaemon::with_its_files(std::function<void()> const& work) const
{
    // unshare changes the mount namespace of the calling thread alone, so the rest of the process
    // keeps its view, and the mount vanishes with the thread. Joining at once keeps the captured
    // references valid. `work` must not let an exception out: on this thread it would end the
    // process.
    std::thread { [&] {
        // The tree is made private before the bind mount, or the mount could propagate back to the
        // namespace it was copied from.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount((m_dir / "etc").c_str(), "/etc/firewalld", nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "could not lay firewalld's files over /etc/firewalld: " << std::strerror(errno);
            return;
        }
        work();
    } }.join();
}

std::vector<std::string> FirewalldDaemon::service_files() const
{
    std::vector<std::string> files;
    // The constructor creates no `services` folder; while there is none, the error code makes this
    // an empty list. The order of the names is whatever the directory gives.
    std::error_code none;
    for (auto const& entry : std::filesystem::directory_iterator { m_dir / "etc" / "services", none })
        files.push_back(entry.path().filename().string());
    return files;
}

} // namespace hostwarden::netcfg::testing

// The ownership rule over real listening sockets held by child processes, and the flush of one instance.

#include "exit_bench.h"

#include <arpa/inet.h>
#include <csignal>
#include <hostwarden/exit/session_end_flush.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/rt/log.h>
#include <ward/testing/held_port.h>

namespace session_end_flush_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::exit;
using hostwarden::exit::testing::ExitBench;
using ward::proc::ListenerVerdict;

// Checks when the session-end flush may make REST calls to a server: its runtime record must match
// the spec, the recorded process must still be there, and that process must own the REST listener.
// The ownership test rewrites one record between checks while forked `Listener` children hold real
// sockets. The flush tests replace the listener probe as well and use a made-up pid, so they need
// no server. In a full flush ownership is checked, the world saved, ownership checked again and
// only then the shutdown sent.
ListenerVerdict verdict(ListenerVerdict::Kind kind)
{
    ListenerVerdict made;
    made.kind = kind;
    return made;
}

/// A child process that listens on the port on each of the addresses ("127.0.0.1", "::1", "0.0.0.0", "::").
class Listener {
public:
    // Returns only once the child is listening or has failed. The addresses are complete strings
    // before the fork, so the child only reads them.
    Listener(std::uint16_t port, std::vector<std::string> addresses)
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            // All addresses must succeed. On a failure the child exits without writing, which
            // closes its end of the pipe.
            for (auto const& address : addresses)
                if (!listen_on(address, port))
                    ::_exit(1);
            char const byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            // Keeps the sockets open until the parent kills the child, and keeps the child from
            // running on into the test code.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child reports. One byte means that every address listens; a child that
        // exited gives end of file, so read returns 0. That works only because the parent has
        // closed its own write end first.
        m_listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Waiting after the kill makes sure the child is gone and its sockets closed before the test
    // goes on, so the next listener or check does not meet the old one.
    ~Listener()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }
    bool listening() const { return m_listening; }

private:
    // Only async-signal-safe calls: this runs in the child of a threaded process.
    static bool listen_on(std::string const& address, std::uint16_t port)
    {
        bool const v6 = address.find(':') != std::string::npos;
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 where {};
            where.sin6_family = AF_INET6;
            where.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &where.sin6_addr);
            // The descriptor is left open on purpose: the listener exists only as long as the
            // child holds it.
            return ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 4) == 0;
        }
        sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 4) == 0;
    }

    pid_t m_pid { -1 };
    bool m_listening { false };
};

ward::core::InstanceSpec spec_at(std::filesystem::path install, std::uint16_t rest_port)
{
    ward::core::InstanceSpec spec;
    spec.id = ward::core::InstanceId::mint();
    spec.slug = "alpha";
    spec.install_dir = std::move(install);
    // The REST port is the third entry; the other two play no part in these tests.
    spec.ports = { 0, 0, rest_port };
    return spec;
}

// Writes the runtime record that the ownership check reads, replacing the one before it. Port and
// install folder can be set apart from the spec, so a test can break one match at a time.
void record(std::filesystem::path const& data, ward::core::InstanceSpec const& spec, std::uint32_t pid, std::uint16_t port,
            std::filesystem::path install = {})
{
    ward::core::RuntimeRecord written;
    written.instance_id = spec.id;
    written.pid = pid;
    written.process_start_time = 1;
    written.exe = spec.install_dir / "PalServer-Linux-Shipping";
    // An empty argument means the spec's own folder. The executable path above stays under the
    // spec's folder either way.
    written.install_dir = install.empty() ? spec.install_dir : install;
    written.rest_port = port;
    written.buildid = "1";
    written.spawned_at_utc = "2026-01-01T00:00:00Z";
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(ward::core::write_runtime_record(data, written));
}

// Takes the system probes and replaces only the identity one, which then reports the recorded
// executable as running. The listener probe stays real, so the ownership test depends on actual
// sockets.
OwnershipProbes identity_proven()
{
    auto probes = system_ownership_probes();
    probes.identity = [](ward::core::RuntimeRecord const& r) { return std::optional { r.exe }; };
    return probes;
}

TEST(RestListenerOwnership, only_the_recorded_process_alone_on_the_port_proves_ownership)
{
    ward::testing::TempDir data { "ownership" };
    auto const install = data.path / "install";
    // Held on every address for the whole test: each listener below takes it beside the hold (SO_REUSEADDR), and
    // no other program can take it between them.
    ward::testing::HeldTcpPort held { ward::testing::TcpHold::EveryAddress };
    auto const port = held.port();
    auto const spec = spec_at(install, port);
    auto const proven = identity_proven();

    EXPECT_FALSE(rest_listener_owned(data.path, spec, proven)) << "no reattach record";

    {
        // The block ends this child before the next listener is made.
        Listener ours { port, { "127.0.0.1" } };
        ASSERT_TRUE(ours.listening());
        record(data.path, spec, ours.pid(), port);
        EXPECT_TRUE(rest_listener_owned(data.path, spec, proven)) << "ours alone on loopback";
        auto vanished = proven;
        // An empty path stands for a recorded process that is no longer there. Its socket still
        // listens, so the refusal comes from the identity alone.
        vanished.identity = [](ward::core::RuntimeRecord const&) { return std::optional<std::filesystem::path> {}; };
        EXPECT_FALSE(rest_listener_owned(data.path, spec, vanished)) << "not the recorded process";
        auto unknown = proven;
        // An owner that cannot be determined counts as not owned, so doubt leads to a refusal.
        unknown.listener = [](std::uint16_t, std::uint32_t) { return verdict(ListenerVerdict::Kind::Unknown); };
        EXPECT_FALSE(rest_listener_owned(data.path, spec, unknown)) << "an owner that cannot be read";

        record(data.path, spec, ours.pid(), port, install.string() + "/");
        EXPECT_TRUE(rest_listener_owned(data.path, spec, proven)) << "a trailing separator makes no difference";
        record(data.path, spec, ours.pid(), port, data.path / "elsewhere");
        EXPECT_FALSE(rest_listener_owned(data.path, spec, proven)) << "another install folder";
        // Only the record's port is off by one from the spec's. At 65535 the cast wraps to 0,
        // which still differs.
        record(data.path, spec, ours.pid(), static_cast<std::uint16_t>(port + 1));
        EXPECT_FALSE(rest_listener_owned(data.path, spec, proven)) << "the REST port changed while it ran";

        // Puts back a matching record, so the next result depends only on the second listener.
        record(data.path, spec, ours.pid(), port);
        Listener foreign { port, { "::1" } };
        ASSERT_TRUE(foreign.listening());
        // A connection to 127.0.0.1 never reaches a listener on [::1], so it proves nothing either way.
        EXPECT_TRUE(rest_listener_owned(data.path, spec, proven)) << "a stranger on [::1] beside ours on 127.0.0.1";
    }
    {
        Listener both { port, { "0.0.0.0", "::" } };
        ASSERT_TRUE(both.listening());
        record(data.path, spec, both.pid(), port);
        EXPECT_TRUE(rest_listener_owned(data.path, spec, proven)) << "one pid on 0.0.0.0 and [::]";
    }
    // The last record still matches and the identity probe still agrees, so the refusal here comes
    // from the missing listener.
    EXPECT_FALSE(rest_listener_owned(data.path, spec, proven)) << "nothing listens yet";
}

TEST(SessionEndFlush, saves_then_shuts_down_with_no_wait_and_the_broadcast)
{
    ExitBench bench;
    auto spec = bench.add("alpha", ward::instance::InstanceState::running());
    // No process with pid 4242 is needed, as both probes are replaced in this test.
    record(bench.data.path, spec, 4242, spec.ports.rest);
    auto probes = identity_proven();
    probes.listener = [](std::uint16_t, std::uint32_t) { return verdict(ListenerVerdict::Kind::OwnedByTree); };
    bench.run(flush_instance_for_session_end(spec, bench.data.path, bench.manager, std::make_shared<OwnershipProbes const>(probes)));
    auto const& control = *bench.controls[spec.id];
    EXPECT_EQ(control.saves, 1);
    EXPECT_EQ(control.shutdowns, 1);
    // A wait of zero asks the server to stop at once instead of counting down.
    EXPECT_EQ(control.last_waittime, 0u);
    EXPECT_EQ(control.last_shutdown_message, "Host machine is shutting down. Saving and stopping now.");
    // The flush has already finished, so its command must be waiting in the mailbox. Only the
    // command's type is checked, not its value.
    auto command = bench.puppets.back().mailbox.try_recv();
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->is<ward::instance::command::SetAutoRestart>());
}

TEST(SessionEndFlush, a_server_gone_before_the_recheck_gets_no_shutdown)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    auto spec = bench.add("alpha", ward::instance::InstanceState::running());
    record(bench.data.path, spec, 4242, spec.ports.rest);
    auto probes = identity_proven();
    // Shared because the probes are copied on their way into the flush, and each copy has to
    // advance the same count.
    auto checks = std::make_shared<std::atomic<int>>(0);
    probes.identity = [checks](ward::core::RuntimeRecord const& r) {
        // The first check counts to 1 and finds the process, so the save goes ahead; the second
        // counts to 2 and finds nothing, so the shutdown is withheld.
        return ++*checks == 1 ? std::optional { r.exe } : std::nullopt;
    };
    probes.listener = [](std::uint16_t, std::uint32_t) { return verdict(ListenerVerdict::Kind::OwnedByTree); };
    bench.run(flush_instance_for_session_end(spec, bench.data.path, bench.manager, std::make_shared<OwnershipProbes const>(probes)));
    EXPECT_EQ(bench.controls[spec.id]->saves, 1);
    EXPECT_EQ(bench.controls[spec.id]->shutdowns, 0);
    EXPECT_TRUE(capture.mentions("the PalServer process or REST listener changed during the session-end save"));
}

TEST(SessionEndFlush, without_proven_ownership_no_rest_call_is_made)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    auto spec = bench.add("alpha", ward::instance::InstanceState::running());
    // No record was written, so the first check already fails although the identity probe would
    // agree, and not even the save is sent.
    bench.run(flush_instance_for_session_end(spec, bench.data.path, bench.manager, std::make_shared<OwnershipProbes const>(identity_proven())));
    EXPECT_EQ(bench.controls[spec.id]->saves, 0);
    EXPECT_EQ(bench.controls[spec.id]->shutdowns, 0);
    EXPECT_TRUE(capture.mentions("refusing the session-end REST calls because the recorded PalServer process does not exclusively own"));
}

} // namespace
} // namespace session_end_flush_tests

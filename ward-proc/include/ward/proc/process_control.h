#pragma once

// The process-control seam: what an instance actor asks of the machine's process table. `ProcessBackend` is the
// real one; tests hold `ward::testing::FakeProcessControl`. Every method is asynchronous and runs its blocking
// part (the /proc reads, the fork) on the blocking pool, so an actor calls it from its strand.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/proc/server_process.h>
#include <ward/proc/socket_table.h>

namespace ward::proc {

/// The core's mode, named here for the launch description. Linux servers have no console window: every mode is
/// accepted, logged, and has no effect.
using ConsoleWindowMode = core::ConsoleWindowMode;

/// The launch description the Start path hands to `spawn`.
struct LaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::filesystem::path log_dir;
    std::chrono::nanoseconds sample_interval { std::chrono::seconds(30) };
    ConsoleWindowMode console_window_mode { ConsoleWindowMode::Hidden };
    /// Where the server's keeper writes its exit status (the data folder's `instances/<id>.exit`); without it, or
    /// without a keeper program, the server is our own child and its status dies with this run.
    std::optional<std::filesystem::path> exit_status_file {};
};

/// The answer of adoption: the server taken back, no such process any more, or a refusal with its reason.
struct AdoptOutcome {
    struct Adopted {
        std::unique_ptr<ServerProcess> process;
    };
    struct Gone { };
    struct Refused {
        std::string text;
    };
    std::variant<Adopted, Gone, Refused> value;

    bool adopted() const { return std::holds_alternative<Adopted>(value); }
    bool gone() const { return std::holds_alternative<Gone>(value); }
    bool refused() const { return std::holds_alternative<Refused>(value); }
};

/// Launching, finding and taking back game servers; shared by every instance actor.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    /// The pid of a running server process of the install folder, none, or Proc when the table cannot tell.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::optional<std::uint32_t>>> find_running_server(std::filesystem::path install_dir) = 0;

    /// Starts the server behind its start gate, in its job, with its output pumped into server.log, then lets it
    /// run. A failed launch leaves no process of it running.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::unique_ptr<ServerProcess>>> spawn(LaunchSpec) = 0;

    /// Proves the recorded process is this install's server and supervises it again. `install_dir` stands in
    /// for the record's install folder when the record names none.
    virtual boost::asio::awaitable<AdoptOutcome> adopt(core::RuntimeRecord record, std::filesystem::path install_dir,
        std::chrono::nanoseconds sample_interval) = 0;

    /// Who listens on a TCP port, judged against the given processes (a server's tree, root first): the socket
    /// tables and the processes' descriptors, read on the blocking pool (`tcp_listener_owner_async`).
    virtual boost::asio::awaitable<ListenerVerdict> tcp_listener_owner(std::uint16_t port, std::vector<std::uint32_t> pids) = 0;
};

} // namespace ward::proc

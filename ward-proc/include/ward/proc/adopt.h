#pragma once

// Taking back a server that outlived the previous run of Hostwarden. Adoption refuses rather than guesses: it
// adopts only a process proven to be this install's recorded server, and only when it can be ended as a tree.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <ward/proc/process_backend.h>
#include <ward/proc/server_process.h>

namespace ward::proc {

/// The identity a reattach record carries, as plain values.
struct RecordedServer {
    std::uint32_t pid { 0 };
    std::uint64_t process_start_time { 0 }; // The raw start tick.
    std::optional<std::string> boot_id;     // Absent in records written before boot ids were kept.
    std::filesystem::path exe;
    std::filesystem::path install_dir;
};

/// The answer of adoption.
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

/// Proves the recorded process and supervises it again; the exit watcher runs on `executor`. Synchronous and
/// short (reads of /proc); callers on the runtime run it on the blocking pool.
AdoptOutcome adopt_process(RecordedServer const&, std::chrono::nanoseconds sample_interval, boost::asio::any_io_executor executor,
    ProcessBackendSettings const& settings = {});

} // namespace ward::proc

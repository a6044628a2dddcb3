#pragma once

// Start-up reattach and orphan detection: for every stored profile, whether the server its reattach record names
// is still this instance's server and is taken back, is gone, or is alive but must not be adopted; and whether a
// server outside our control already answers the install's REST port. Both decide the instance's initial state
// and the operator's notices. Nothing here stops, kills or starts a server. Log target
// `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/manager/occupancy.h>
#include <ward/instance/manager/reattach_records.h>
#include <ward/instance/manager/registry.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/server_process.h>

namespace ward::instance {

/// The judgement of one reattach record against its profile and the live process.
struct ReattachVerdict {
    enum class Kind : std::uint8_t {
        /// The record no longer describes a live server of this instance.
        Stale,
        /// A process of this install may still run but must not be adopted.
        LiveRefused,
        Proven,
    };
    Kind kind { Kind::Proven };
    std::string why {};
    /// Only for Stale: whether the record is deleted.
    bool drop_record { false };

    bool operator==(ReattachVerdict const&) const = default;
};

/// What the record checks ask of the machine; the real ones come from `reattach_checks_of`, tests script them.
/// Every function reads files or the process table: call `check_reattach_record` on the blocking pool.
struct ReattachChecks {
    std::function<bool(std::filesystem::path const&, std::filesystem::path const&)> same_path {};
    CreationTimeFn creation_time {};
    /// The type of the file a path names, links followed.
    std::function<std::expected<std::filesystem::file_type, std::error_code>(std::filesystem::path const&)> file_kind {};
    std::function<Elevation(std::uint32_t pid)> elevation {};
    Elevation self_elevated { Elevation::Unknown };
    std::function<core::CoreErrorOr<std::optional<std::uint64_t>>(std::filesystem::path const&)> installed_buildid {};
};

/// The manager's checks: `is_same_path`, its process functions (which must be present), the file system and its
/// SteamOps.
ReattachChecks reattach_checks_of(InstanceManager const& manager);

/// The server executables a record may name: the Windows server's two and the Linux server's two.
bool is_server_executable_name(std::string_view file_name);

/// The record's checks in their fixed order; the first that fails gives the verdict.
ReattachVerdict check_reattach_record(core::RuntimeRecord const& record, core::InstanceSpec const& spec, ReattachChecks const& checks);

/// What reattach left for one profile.
struct StartupReattachOutcome {
    struct NotAttempted { };
    /// The recorded process is gone; its record was dropped. `kept` is the exit status its keeper recorded.
    struct Exited {
        std::uint32_t pid { 0 };
        std::optional<proc::ExitStatus> kept {};
    };
    /// The record was kept: the host could not say whether the process is ours.
    struct Unconfirmed {
        SurvivorWatch watch;
    };
    /// A process of this install still runs and was not taken back; `text` is the operator's sentence.
    struct Refused {
        std::string text;
        SurvivorWatch watch;
    };
    struct Adopted {
        std::unique_ptr<proc::ServerProcess> process;
        SurvivorWatch watch;
        /// The earlier run had asked this server to stop (its reattach record says so).
        bool stop_requested { false };
    };
    std::variant<NotAttempted, Exited, Unconfirmed, Refused, Adopted> value { NotAttempted {} };
};

/// Whether reattach may look at a profile's record at all.
enum class ReattachEligibility : std::uint8_t { Eligible, Quarantined, Unaccounted };

/// Eligibility, the record, its checks and the hand-over for one profile whose initial state is `initial`.
/// Deletes a record that no longer describes a live server. Runs its file and process-table work on the blocking
/// pool; takes the entries lock only for one look-up.
boost::asio::awaitable<StartupReattachOutcome> reattach_at_startup(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, InstanceState initial, ReattachEligibility eligibility);

/// The world a server answered the start-up probe with.
struct ServedWorld {
    std::string world_guid;
    bool world_in_install { false };
    bool operator==(ServedWorld const&) const = default;
};

/// The start-up probe of one install: `probe_occupancy` with 500 ms; a world when it is being served, nothing for
/// an idle or unsettled install (the probe logged why).
boost::asio::awaitable<std::optional<ServedWorld>> startup_occupancy_probe(
    core::InstanceSpec spec, core::ControlPlaneHandle control, std::shared_ptr<proc::ProcessControl> processes);

/// A server found serving an install at start-up that this program does not supervise.
struct OrphanedServer {
    std::string slug;
    core::InstanceId instance;
    std::string world_guid;
    bool world_in_install { false };
};

/// The reattach notices gathered during the load, published at its end.
struct ReattachNotices {
    std::vector<std::pair<core::InstanceId, std::uint32_t>> reconnected;
    std::vector<std::pair<core::InstanceId, std::string>> refused;
    struct Exited {
        core::InstanceId id;
        std::uint32_t pid { 0 };
        std::optional<proc::ExitStatus> kept;
    };
    std::vector<Exited> exited;
    std::vector<OrphanedServer> orphaned;
};

/// The reattach outcome and the probe's answer combined into what a profile is registered with.
struct StartupDecision {
    InstanceState state;
    /// Kept: the instance is registered as an orphan's install.
    std::optional<ServedWorld> served;
    std::unique_ptr<proc::ServerProcess> process;
    std::optional<SurvivorWatch> watch;
    /// With `process`: the earlier run had asked it to stop, so its actor finishes that stop.
    bool stop_requested { false };
};

/// Combines one profile's initial state, reattach outcome and probe answer; adds to the reconnected, refused and
/// exited notices (the orphaned ones join at registration).
StartupDecision combine_startup_findings(
    core::InstanceSpec const& spec, InstanceState initial, StartupReattachOutcome outcome, std::optional<ServedWorld> served, ReattachNotices& notices);

/// Publishes the reconnected, refused and exited texts as Log events (an exit's kept status also becomes the
/// instance's last exit code), then logs each orphan and publishes its ForeignServer event.
void publish_reattach_notices(InstanceManager const& manager, ReattachNotices const& notices);

/// The operator's notice for a server that exited while Hostwarden was closed, with the status its keeper kept.
std::string exited_while_closed_text(std::uint32_t pid, std::optional<proc::ExitStatus> const& kept);

} // namespace ward::instance

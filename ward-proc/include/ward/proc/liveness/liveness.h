#pragma once

// Proofs about a recorded process id: is it still the server process that was launched, from this install?
// None fails with an error value: an unanswerable question becomes Unknown or nothing, with one log event.
//
// A process's identity is its raw start tick (/proc/<pid>/stat field 22, clock ticks after boot) within one boot
// (the boot id). Wall-clock start times drift when the clock is stepped and never decide identity.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ward::proc {

/// The start tick of a pid: `Created` with the tick, `Gone` (no process holds the id) or `Unknown`.
struct CreationTime {
    enum class Kind { Created, Gone, Unknown };
    Kind kind { Kind::Unknown };
    std::uint64_t value { 0 };

    static CreationTime created(std::uint64_t tick) { return { Kind::Created, tick }; }
    static CreationTime gone() { return { Kind::Gone, 0 }; }
    static CreationTime unknown() { return { Kind::Unknown, 0 }; }
    bool operator==(CreationTime const&) const = default;
};

/// The verdict on a recorded pid.
enum class PidLiveness {
    LiveServer, // Running a server image (and, given a start, the same process or one whose start is unreadable).
    Gone,       // No process holds it, it has exited, or the record is from another boot.
    OtherImage, // Another image, or a later process than the recorded one.
    Unknown,    // Could not be answered.
};

/// The one function that reads a process's identity (its raw start tick).
CreationTime process_creation_time(std::uint32_t pid);

/// The image of a process (readlink /proc/<pid>/exe); nothing when unreadable or deleted.
std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

/// This boot's id; nothing when unreadable.
std::optional<std::string> current_boot_id();

/// The verdict on a pid, optionally checked against its recorded start tick and boot id.
PidLiveness pid_liveness(std::uint32_t pid, std::optional<std::uint64_t> recorded_start, std::optional<std::string> recorded_boot_id = {});

/// The canonical install folder when the pid is provably the recorded server of that install: same boot, same
/// start tick, a server image with the recorded file name, inside the folder. Nothing otherwise.
std::optional<std::filesystem::path> probe_pid_identity(std::uint32_t pid, std::uint64_t recorded_start, std::filesystem::path const& recorded_exe,
    std::filesystem::path const& install_dir, std::optional<std::string> const& recorded_boot_id = {});

/// Whether the process runs with effective uid 0; nothing when unreadable.
std::optional<bool> is_pid_elevated(std::uint32_t pid);
/// Whether this program runs with effective uid 0.
bool process_is_elevated();

/// The pid of a running server process of the install folder, none, or the text of why the table could not be
/// read well enough to say. A server-named process counts by the very file it runs (its device and inode), so one
/// in a mount namespace of its own, or one gone while it was read, is not taken for this install's.
std::expected<std::optional<std::uint32_t>, std::string> find_running_server(std::filesystem::path const& install_dir);

/// Called with the pid between the two reads of a server-named process's image (its link, then the file it names):
/// where a test ends the process or removes its folder.
using BetweenImageReads = std::function<void(std::uint32_t pid)>;
std::expected<std::optional<std::uint32_t>, std::string> find_running_server(std::filesystem::path const& install_dir, BetweenImageReads const& between_reads);

} // namespace ward::proc

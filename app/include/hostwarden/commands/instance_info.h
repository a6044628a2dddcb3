#pragma once
// The blocking jobs of the read-only information commands: the newest log that process control wrote for an
// instance, the machine's installed memory, and the size of the instance's live world save. File-system problems
// are answered as "none", never as failures. Blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hostwarden::commands {

/// The regular file (links followed) in the install's `logs` folder whose extension is "log" in any ASCII case and
/// whose last-modified time is the latest; of equal times the later-listed. None when `logs` cannot be listed or no
/// entry qualifies.
std::optional<std::string> newest_log_file(std::filesystem::path const& install_dir);

/// Whole MiB of a byte count, limited to 4294967295.
std::uint32_t bytes_to_mib(std::uint64_t bytes);
/// The machine's total physical memory in whole MiB (`sysinfo`); 0 when the query fails.
std::uint32_t total_memory_mib();

/// The size of `Level.sav` in the install's one world folder; none with no world, several worlds, or no save yet.
std::optional<double> level_sav_size(std::filesystem::path const& install_dir);

} // namespace hostwarden::commands

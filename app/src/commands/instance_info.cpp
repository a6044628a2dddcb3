/*
 * Looks up file and memory facts with blocking calls. Failures come back as an empty optional or
 * zero, so callers get no error text from here.
 */
#include <hostwarden/commands/instance_info.h>

#include <algorithm>
#include <limits>
#include <sys/sysinfo.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/text.h>

namespace hostwarden::commands {

namespace fs = std::filesystem;

std::optional<std::string> newest_log_file(fs::path const& install_dir)
{
    std::error_code error;
    fs::directory_iterator entries { install_dir / "logs", error };
    // A `logs` folder that is missing or unreadable gives the same answer as one without logs.
    if (error)
        return std::nullopt;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time {};
    for (auto it = entries; it != fs::directory_iterator {}; it.increment(error)) {
        // A failed step ends the scan but keeps the newest log found so far.
        if (error)
            break;
        auto const& path = it->path();
        if (!ward::rt::equals_ignoring_ascii_case(path.extension().string(), ".log"))
            continue;
        // Separate from the loop's error code, so a file that vanishes mid-scan is skipped and the
        // scan goes on.
        std::error_code entry_error;
        if (!fs::is_regular_file(fs::status(path, entry_error)) || entry_error)
            continue;
        auto const modified = fs::last_write_time(path, entry_error);
        if (entry_error)
            continue;
        // On equal times the entry listed later wins.
        if (!newest || modified >= newest_time) {
            newest = path;
            newest_time = modified;
        }
    }
    if (!newest)
        return std::nullopt;
    return newest->string();
}

std::uint32_t bytes_to_mib(std::uint64_t bytes)
{
    // The shift divides by 1,048,576 and rounds down: 1,572,864 bytes give 1. Larger results are
    // capped at the 32-bit maximum, where a bare cast would wrap.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes >> 20, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t total_memory_mib()
{
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // `totalram` counts units of `mem_unit` bytes; widening it first keeps the product in 64 bits.
    return bytes_to_mib(static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

std::optional<double> level_sav_size(fs::path const& install_dir)
{
    auto world = ward::instance::find_world_dir(install_dir);
    if (!world)
        return std::nullopt;
    std::error_code error;
    auto const size = fs::file_size(*world / "Level.sav", error);
    if (error)
        return std::nullopt;
    // A double holds whole byte counts exactly up to 2^53.
    return static_cast<double>(size);
}

} // namespace hostwarden::commands

#pragma once

// Save verification after a stop: was the world written while the stop ran? Only file times are
// looked at; no save is opened. Synchronous file work (one listing, one metadata read per world directory): the
// stop runs it on the blocking pool. Log target `ward_core::actor::fsops`.

#include <filesystem>
#include <fmt/format.h>
#include <string_view>

namespace ward::instance {

/// The verdict, in its fixed order; the names are also the log form.
enum class SaveCheck { Verified, Stale, Missing, Unreadable };

std::string_view save_check_name(SaveCheck);

/// A wall-clock time as file times are compared.
using SaveTime = std::filesystem::file_time_type;

/// `<install dir>/Pal/Saved/SaveGames/0`: one directory per world, plus parked and staged ones.
std::filesystem::path save_games_root(std::filesystem::path const& install_dir);

/// The stop's start time for the comparison: the system's coarse real-time clock, which is the clock the kernel
/// stamps file times with. NB: a precise clock would read up to one tick later than the stamp of a file written
/// right after it, and call a fresh save stale.
SaveTime stop_start_time();

/// Verified when the newest `Level.sav` of the live world directories was written at or after `started`; Stale
/// when it is older; Missing when no live world directory holds a readable `Level.sav`; Unreadable when the
/// save-games directory cannot be listed. Never fails otherwise.
SaveCheck verify_save_after_stop(std::filesystem::path const& install_dir, SaveTime started, std::string_view instance);

} // namespace ward::instance

template<>
struct fmt::formatter<ward::instance::SaveCheck> : fmt::formatter<std::string_view> {
    auto format(ward::instance::SaveCheck value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::save_check_name(value), context);
    }
};

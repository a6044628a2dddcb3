#pragma once

// Putting back a world that an interrupted restore or migration parked beside an install that now has none. Runs
// at start-up for each instance just registered that is neither starting nor running; never touches an install
// that has a world, and never moves a folder while anything else holds the install's permit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// A folder that looks like a parked world.
struct ParkedWorld {
    std::string world_guid;
    /// The text after the marker.
    std::string suffix;
    /// "restore" or "migration".
    std::string_view kind;
    std::filesystem::path path;
};

/// The kind, GUID text and suffix of a folder name that carries a parking marker (the GUID not yet validated);
/// nothing for any other name.
std::optional<ParkedWorld> parse_parked_world_name(std::string_view name);

/// The candidate put back among several: the largest suffix (a trailing "-N" collision counter, N ≥ 2, compared
/// as a number), then the largest path. `candidates` must not be empty.
ParkedWorld const& newest_parked_world(std::vector<ParkedWorld> const& candidates);

/// One world put back.
struct ParkedWorldRecovery {
    std::string_view kind;
    std::string world_guid;
    std::filesystem::path parked;
    std::filesystem::path world;
    std::size_t others { 0 };
};

/// The blocking part, under a permit the caller holds: nothing when there was nothing to put back.
core::CoreErrorOr<std::optional<ParkedWorldRecovery>> recover_parked_world_in(std::filesystem::path const& install_dir);

/// Takes the instance's install permit without waiting (refusing when it is held elsewhere) and puts back the
/// newest parked world when the install has none; every outcome is logged, a recovery also published as a Log
/// event. The file work runs on the blocking pool.
boost::asio::awaitable<void> recover_parked_world(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::filesystem::path install_dir);

} // namespace ward::instance

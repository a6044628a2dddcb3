#pragma once
// Unmaps the router could not be reached for, kept in `upnp.json` under the key "pending_unmaps" (instance id
// text to its slug and ports) beside the lease entries, so that the mappings of an instance deleted meanwhile are
// still known and removed the next time the router answers. Every operation takes the lease lock and blocks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>

namespace hostwarden::netcfg {

/// An unmap to do again: the instance's id text, slug and two ports.
struct PendingUnmap {
    std::string instance;
    std::string slug;
    std::uint16_t game { 0 };
    std::uint16_t query { 0 };
};

std::expected<void, std::string> remember_pending_unmap(std::filesystem::path const& data_root, ward::core::InstanceSpec const& spec);
/// The unmaps on record; an unreadable record has none.
std::vector<PendingUnmap> pending_unmaps(std::filesystem::path const& data_root);
/// Drops the pending unmap and, with `with_lease`, the instance's lease entry too; the file is rewritten only when
/// something went.
std::expected<void, std::string> drop_pending_unmap(std::filesystem::path const& data_root, std::string const& instance, bool with_lease);

} // namespace hostwarden::netcfg

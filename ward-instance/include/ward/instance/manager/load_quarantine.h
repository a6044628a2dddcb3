#pragma once

// Quarantine at start-up: two stored profiles over one install folder, or sharing a port, are both kept out of
// every world-touching operation, because a server on that folder or socket cannot be attributed to either.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

/// Each quarantined instance's reasons, one text of sentences.
using QuarantineReasons = std::map<core::InstanceId, std::string>;

/// Appends a reason: after one space when the instance already has a text, else as its text.
void append_quarantine_reason(QuarantineReasons& reasons, core::InstanceId id, std::string_view reason);

/// Whether two install folders are one (`is_same_path` unless a test gives another).
using SameFolder = std::function<bool(std::filesystem::path const&, std::filesystem::path const&)>;

/// The reasons for every pair of profiles with different ids, in scan order: a shared install folder, then the
/// first port clash of the pair. Reads the disk (through `same_folder`): blocking pool.
QuarantineReasons quarantine_reasons(std::vector<core::InstanceSpec> const& specs, SameFolder const& same_folder);

} // namespace ward::instance

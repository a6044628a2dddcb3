#pragma once

// Importing an existing dedicated-server install in place: no download and no command to the actor, which starts
// from the install already on disk. Its settings file is rewritten with the REST API enabled on the chosen port.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

class InstanceManager;

/// An import request.
struct ImportRequest {
    /// The existing install folder.
    std::filesystem::path path {};
    /// None: the settings file's ServerName, else the folder's name.
    std::optional<std::string> name {};
    bool public_lobby { false };
};

/// What an import found and changed.
struct ImportReport {
    std::optional<std::uint64_t> buildid {};
    /// How many settings the existing settings file held; 0 when it was seeded from the shipped defaults.
    std::uint32_t adopted_settings { 0 };
    /// The settings keys whose text the import changed, in the order they were set.
    std::vector<std::string> forced_keys {};
    /// Operator sentences, in the order they arose; they never fail the import.
    std::vector<std::string> warnings {};
};

/// The registered definition (it carries the admin password: a secret) and the report.
struct ImportedInstance {
    core::InstanceSpec spec {};
    ImportReport report {};
};

/// Checks the folder and that no server runs from it, then, under one hold of the entries lock on the blocking
/// pool, chooses name, ports and slug, stores the profile, writes the settings file and registers the instance.
/// A refusal before the profile write leaves nothing behind; a failed settings write removes the profile again.
boost::asio::awaitable<core::CoreErrorOr<ImportedInstance>> import_instance(std::shared_ptr<InstanceManager> manager, ImportRequest request);

} // namespace ward::instance

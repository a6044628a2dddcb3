#pragma once

// Creating a new instance: a fresh install folder under the install root, named after the instance's slug, that
// its actor then fills through SteamCMD. The caller (the create command) holds the application's create lock, so
// creates do not overlap.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

class InstanceManager;

/// A create request.
struct CreateInstance {
    std::string name {};
    std::filesystem::path install_root {};
    std::uint8_t max_players { 32 };
    bool public_lobby { false };
    /// None: a free triple is allocated.
    std::optional<core::PortAssignment> ports {};
};

/// Checks the install root, chooses the slug, ports and folder, stores the profile and registers the instance, all
/// under one hold of the entries lock on the blocking pool; then sends the actor `Install`, waiting for room in its
/// mailbox. Answers the registered definition (it carries the generated admin password: a secret). A refusal
/// before the profile write leaves nothing behind; a closed mailbox leaves the instance registered and stored.
boost::asio::awaitable<core::CoreErrorOr<core::InstanceSpec>> create_instance(std::shared_ptr<InstanceManager> manager, CreateInstance request);

} // namespace ward::instance

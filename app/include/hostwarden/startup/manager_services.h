#pragma once

// The instance manager's services as the application builds them over the real machine: the process backend,
// the REST clients, the /proc process functions with this process's elevation, the world-operation checks, the
// note forwarder and notification worker, and the actor policy's application values. The process backend's stop
// goes into the shutdown's stop list here, where the backend is made.

#include <filesystem>
#include <memory>
#include <ward/instance/manager/registry.h>

namespace ward::core {
class SteamOps;
class Notifier;
}

namespace hostwarden::startup {

class StopList;

ward::instance::ManagerServices application_manager_services(std::filesystem::path data_root, boost::asio::any_io_executor executor,
    std::shared_ptr<ward::core::SteamOps> steam, std::shared_ptr<ward::core::Notifier> notifier,
    std::shared_ptr<ward::instance::SharedConsoleWindow> console_window, StopList& stops);

} // namespace hostwarden::startup

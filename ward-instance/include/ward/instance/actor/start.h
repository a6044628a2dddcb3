#pragma once

// How an actor brings its server up: nothing else may still hold the install directory, the permit is taken, the
// definition saved since the last launch adopted, Starting published; the server is launched through process control
// with its command line, recorded for a later launch of Hostwarden to take back (the reattach record), and handed to
// the boot probe and warm-up wait, which decide when it is Running. Log target `ward_core::actor::machine`; every
// event carries `instance`.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/actor.h>

namespace ward::instance {

/// The server's command line: "-port=<game>", "-players=<max>", "-queryport=<query>", "-logformat=json", then
/// "-publiclobby" when the lobby is public, then every extra flag unchanged and in its stored order. The REST port
/// is not on it: the server reads it from its settings file.
std::vector<std::string> server_command_line(core::InstanceSpec const& spec);

/// The program to launch: the shipping binary when it is a regular file, else the launcher script (with a WARN;
/// not checked). Reads the file system (one stat): the start path runs it on the blocking pool.
std::filesystem::path choose_server_executable(std::filesystem::path const& install_dir, std::string_view instance);

/// Starts the server. True when the start is finished whatever its outcome (Running, refused, Broken, or a stop
/// parked for the run loop); false only when `restarting` and the server exited during startup or was killed for
/// not answering (the caller counts another crash). A refused start publishes nothing.
boost::asio::awaitable<bool> start_server(Actor& actor, bool restarting);

} // namespace ward::instance

#pragma once
// The one list of the application's command bodies. The dispatcher serves each catalogued command whose body is
// listed here, under its catalogued description; a catalogued command without a body yet is refused as an
// unknown name, never answered with a made-up success.

#include <expected>
#include <hostwarden/commands/catalogue.h>
#include <hostwarden/commands/command_body.h>
#include <set>
#include <string>

namespace hostwarden::commands {

/// Every registered body. Each component adds its bodies here.
std::vector<CommandBody> command_bodies();

/// The dispatcher's commands: each catalogued command with a body, in catalogue order. Fails, naming the command,
/// when a body has no catalogued name, is listed twice, or runs the other way than its description says.
std::expected<std::vector<CommandSpec>, std::string> commands_with_bodies(std::span<CommandDescription const> catalogue,
                                                                          std::vector<CommandBody> bodies);

/// `commands_with_bodies` over the catalogue and the registered bodies; a mismatch stops the program, since it
/// is a build that must not ship.
std::vector<CommandSpec> command_list();

/// The TypeScript bindings module for a catalogue (frontend/src/lib/commands.gen.ts).
std::string typescript_bindings(std::span<CommandDescription const> catalogue);
/// The named types (records, `Channel`) that a catalogue's arguments and results refer to.
std::set<std::string> referenced_types(std::span<CommandDescription const> catalogue);

/// `app_version`: the version of the running build.
Outcome app_version(Invocation&);

} // namespace hostwarden::commands

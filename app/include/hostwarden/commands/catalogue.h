#pragma once
// The catalogue of every command the page may call, in catalogue order: name, contract, how it runs, the keys the
// page sends with their front-end types, and the type of the answer. The dispatcher is built from it (a body is
// served only under a catalogued name) and so are the front end's typed bindings, so the two sides cannot drift.

#include <hostwarden/commands/dispatcher.h>
#include <span>

namespace hostwarden::commands {

/// Every command, in catalogue order; built once and never changed.
std::span<CommandDescription const> command_catalogue();

// The catalogue in its three sections, in order.
std::vector<CommandDescription> instance_command_descriptions();
std::vector<CommandDescription> status_command_descriptions();
std::vector<CommandDescription> operation_command_descriptions();

namespace catalogue_detail {

inline CommandDescription task(std::string_view name, std::string_view doc, std::vector<ArgSpec> args, std::string_view result)
{
    return { name, doc, Runs::Task, true, std::move(args), result };
}
inline CommandDescription infallible_task(std::string_view name, std::string_view doc, std::vector<ArgSpec> args, std::string_view result)
{
    return { name, doc, Runs::Task, false, std::move(args), result };
}
inline CommandDescription in_place(std::string_view name, std::string_view doc, std::vector<ArgSpec> args, std::string_view result, bool can_fail)
{
    return { name, doc, Runs::InPlace, can_fail, std::move(args), result };
}

inline constexpr ArgSpec id_arg { "id", "string" };

} // namespace catalogue_detail

} // namespace hostwarden::commands

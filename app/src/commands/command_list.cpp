#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/notify/notify_command_specs.h>

namespace hostwarden::commands {

std::vector<CommandBody> command_bodies()
{
    std::vector<CommandBody> bodies;
    bodies.push_back({ "app_version", app_version, {} });
    // One group a line; the order does not matter, since bodies are paired with the catalogue by name.
    auto const groups = {
        notify::notify_command_bodies(),
        settings_bodies(),
        folder_bodies(),
        schedule_bodies(),
        metrics_bodies(),
        event_bodies(),
        backup_bodies(),
        restore_bodies(),
        migration_bodies(),
        worldoption_bodies(),
        coop_discovery_bodies(),
        instance_list_bodies(),
        instance_lifecycle_bodies(),
        instance_stop_timer_bodies(),
        instance_tuning_bodies(),
        instance_info_bodies(),
        instance_install_bodies(),
        instance_create_bodies(),
        instance_import_bodies(),
        instance_update_bodies(),
        instance_delete_bodies(),
        settings_editor_bodies(),
        player_roster_bodies(),
        player_ban_bodies(),
        player_server_bodies(),
        exit_bodies(),
        app_update_bodies(),
        firewall_bodies(),
        upnp_bodies(),
        port_check_bodies(),
        paldefender_file_bodies(),
        paldefender_release_bodies(),
    };
    for (auto group : groups)
        for (auto& body : group)
            bodies.push_back(std::move(body));
    return bodies;
}

std::expected<std::vector<CommandSpec>, std::string> commands_with_bodies(std::span<CommandDescription const> catalogue,
                                                                          std::vector<CommandBody> bodies)
{
    std::vector<std::optional<CommandBody>> by_entry(catalogue.size());
    for (auto& body : bodies) {
        auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](auto const& d) { return d.name == body.name; });
        if (entry == catalogue.end())
            return std::unexpected(fmt::format("the command {} has a body but no catalogue entry", body.name));
        auto& slot = by_entry[static_cast<std::size_t>(entry - catalogue.begin())];
        if (slot)
            return std::unexpected(fmt::format("the command {} has two bodies", body.name));
        bool matches = entry->runs == Runs::InPlace ? body.in_place && !body.task : body.task && !body.in_place;
        if (!matches)
            return std::unexpected(fmt::format("the body of {} does not run the way its catalogue entry says", body.name));
        slot = std::move(body);
    }
    std::vector<CommandSpec> commands;
    for (std::size_t i = 0; i < catalogue.size(); ++i)
        if (by_entry[i])
            commands.push_back(CommandSpec { catalogue[i], std::move(by_entry[i]->in_place), std::move(by_entry[i]->task) });
    return commands;
}

std::vector<CommandSpec> command_list()
{
    auto commands = commands_with_bodies(command_catalogue(), command_bodies());
    if (!commands) {
        std::fprintf(stderr, "hostwarden: %s\n", commands.error().c_str());
        std::abort();
    }
    return std::move(commands).value();
}

} // namespace hostwarden::commands

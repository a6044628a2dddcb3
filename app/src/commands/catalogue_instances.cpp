/*
 * Describes the commands that act on server instances, as data: nothing here runs a command or
 * checks an argument. Each description pairs a command name with its help text, the arguments it
 * takes and the type of its answer, the types being written as text. `command_catalogue` calls
 * this function once and puts its entries at the front of the full list, in the order given here.
 * The names are plain strings, so a renamed command or a changed argument has to be carried over
 * to its entry by hand.
 */
#include <hostwarden/commands/catalogue.h>

namespace hostwarden::commands {

using namespace catalogue_detail;

// The instance lifecycle, the update checks, the firewall and port-mapping commands and the player commands.
std::vector<CommandDescription> instance_command_descriptions()
{
    // An entry reads: name, help text, arguments, answer type. `in_place` is used for
    // `app_version` alone, whose body returns its answer directly; the rest use `task`. Commands
    // aimed at one instance begin their arguments with the shared `id_arg`. The trailing `true` on
    // `message` of `instance_stop_in` sets it apart from the other arguments; its type also admits
    // null. Adjacent string literals join into one text, so the `\n` at the end of a piece is what
    // breaks the line. Limits such as 60 to 86400 seconds, one minute to one day, are only wording
    // here, so a changed limit needs its text changed too.
    return {
        in_place("app_version", "The version of the running build as text; cannot fail.", {}, "string", false),
        task("instances_list",
             "One row per managed instance: its definition, current state, LAN address and installed build id.\n"
             "The address is resolved once per call; build ids come from each install's own app manifest.",
             {}, "InstanceRow[]"),
        task("instance_create",
             "Creates an instance from `req` and starts installing it; answers the new instance's definition.\n"
             "Refused before anything is written when the install's volume has too little free space.",
             { { "req", "CreateInstanceReq" } }, "Spec"),
        task("install_root_free_space",
             "Free bytes on the volume that would hold the server named `name` under `root`; null when they cannot\n"
             "be measured, never a failure.",
             { { "root", "string" }, { "name", "string" } }, "number | null"),
        task("instance_start",
             "Launches the server and waits until its REST interface answers. Applies the firewall rules first when\n"
             "`auto_firewall` is on; a firewall failure is one console line, never a failed start.",
             { id_arg }, "null"),
        task("instance_stop",
             "Stops the server gracefully: announces, saves the world, asks it to shut down and waits for the exit.",
             { id_arg }, "null"),
        task("instance_stop_in",
             "Arms a graceful stop `secs` seconds from now (60 to 86400) with warnings to the players; `message` is\n"
             "appended to every warning, a blank one is none; `announce` false silences the warnings but not the final\n"
             "shutdown notice. Refused when the server is not running.",
             { id_arg, { "secs", "number" }, { "message", "string | null", true }, { "announce", "boolean" } }, "null"),
        task("instance_stop_cancel", "Calls off an armed stop; answers whether there was one.", { id_arg }, "boolean"),
        task("instance_force_stop", "Kills the server's process tree at once, without saving.", { id_arg }, "null"),
        task("instance_restart",
             "A graceful stop followed by a start; answers whether a restart happened (false when the instance was not\n"
             "running or another command took precedence).",
             { id_arg }, "boolean"),
        task("instance_update",
             "Runs the update pipeline only when the depot offers a newer build, relaunching a running server after it;\n"
             "answers false, having done nothing, when the instance is current.",
             { id_arg }, "boolean"),
        task("instance_install",
             "Runs the SteamCMD install again for an instance that is not installed or broken; answers once the install\n"
             "is handed to the instance, progress following on the event stream.",
             { id_arg }, "null"),
        task("instance_delete",
             "Stops the instance, ends its supervision and moves its profile to the trash; the install folder and its\n"
             "saves stay on disk. Then clears its firewall rules, preferences, bans, metrics and port mapping.",
             { id_arg }, "null"),
        task("instance_update_now",
             "The Update action of an update notice, whatever the update policy; the same as `instance_update`.",
             { id_arg }, "boolean"),
        task("instance_verify",
             "Runs SteamCMD's validate pass over the install, repairing every file that fails its checksum.",
             { id_arg }, "null"),
        task("instance_set_update_policy", "Stores a new update policy in the instance's profile.",
             { id_arg, { "policy", "UpdatePolicyDto" } }, "null"),
        task("instance_import",
             "Adopts an existing server install in place as a managed instance; answers the import's report.",
             { { "req", "ImportInstanceReq" } }, "ImportReportDto"),
        task("update_check_now",
             "Checks every instance for a newer remote build and puts an update notice on the event stream for each\n"
             "one behind; dispatches nothing.",
             {}, "null"),
        task("update_all",
             "Dispatches the update pipeline for every instance that is behind and answers the ids dispatched, in list\n"
             "order; busy or unupdatable instances are skipped.",
             {}, "string[]"),
        task("firewall_apply", "Creates, or creates again, the inbound rules for the instance's game and query ports.",
             { id_arg }, "null"),
        task("firewall_remove", "Removes the instance's inbound firewall rules, if there are any.", { id_arg }, "null"),
        task("upnp_map",
             "Maps the instance's game and query ports on the first UPnP router found, with a lease of 4 hours.",
             { id_arg }, "null"),
        task("upnp_unmap", "Removes the instance's UPnP port mappings, if there are any.", { id_arg }, "null"),
        task("players_list", "The players connected to the running server now.", { id_arg }, "PlayerRow[]"),
        task("instance_game_version", "The game build that the running server reports, e.g. \"v0.6.3.90259\".",
             { id_arg }, "string"),
        task("player_kick", "Kicks the player `userid` from the running server with `message` as the reason.",
             { id_arg, { "userid", "string" }, { "message", "string" } }, "null"),
        task("player_ban",
             "Bans the player `userid` on the running server with `message` as the reason and records the ban.",
             { id_arg, { "userid", "string" }, { "message", "string" } }, "null"),
        task("player_unban", "Lifts the ban of `userid` on the server and forgets the recorded ban.",
             { id_arg, { "userid", "string" } }, "null"),
        task("bans_list", "Every ban recorded for the instance, most recent first.", { id_arg }, "BanRow[]"),
    };
}

} // namespace hostwarden::commands

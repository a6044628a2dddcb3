// The instance listing, an instance's definition and state, its schedule, and the create and import requests.

#include <hostwarden/commands/type_registry.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {
}

// Describes to the type registry the instance listing and the requests and answers around it. The
// listing row is the hub: it names the stored definition, the current state and any armed stop,
// and those in turn name the ports, the schedule, the update policy and the phases. These links
// are plain names, so renaming a type means changing each place that mentions it, including the
// event types, which use State as well. Tagged unions appear here in two forms, as a member of
// their own and merged into the record around them.
void add_instance_types(TypeRegistry& registry)
{
    // The build id is text here, while BackupInfoDto carries its build id as a double, so the two
    // need a conversion before they are compared. The exit code is text too: a code of 5 reads
    // "0x00000005".
    registry.add(record("InstanceRow", types_module, "One row of the instance listing, in listing order; every member is always written.",
        {
            member("spec", named("Spec")),
            member("state", named("State")),
            defaulted("host_address", text(),
                "LAN address of the game port as \"<IPv4>:<port>\"; \"127.0.0.1:<port>\" when the machine has no LAN address."),
            defaulted("installed_buildid", or_null(text()),
                "Build id from the install's Steam app manifest, as decimal text; null when it cannot be read."),
            defaulted("last_exit_code", or_null(text()),
                "Code of the latest unexpected exit as \"0x\" and eight upper-case hex digits; null when none since start-up."),
            defaulted("auto_restart", boolean(), "Whether an unexpected exit is followed by an automatic restart."),
            defaulted("stop_scheduled", or_null(named("StopScheduleDto")), "The armed timed stop, from which a reloaded page redraws its countdown; null when none."),
        }));
    // The schedule is a list of ScheduledTaskDto, the same record that describes a new row with a
    // blank id.
    registry.add(record("Spec", types_module, "An instance's stored definition; the admin password never crosses.",
        {
            member("id", text()),
            member("name", text()),
            member("slug", text()),
            member("install_dir", text()),
            member("ports", named("Ports")),
            member("max_players", integer()),
            member("public_lobby", boolean()),
            member("extra_launch_flags", list_of(text())),
            defaulted("rss_restart_mb", or_null(integer())),
            defaulted("schedule", list_of(named("ScheduledTaskDto"))),
            defaulted("update_policy", named("UpdatePolicyDto"), "The saved automatic-update policy, which the schedule view starts from."),
        }));
    registry.add(record("Ports", types_module, "The game, query and REST API ports of one instance.",
        { member("game", integer()), member("query", integer()), member("rest", integer()) }));
    registry.add(record("UpdatePolicyDto", types_module, "Whether server updates are applied automatically, and how many seconds before one the players are warned.",
        { member("auto", boolean()), member("announce_secs", integer()) }));
    // The merged member gets no key of its own in the interface body. The generated type is the
    // other members in braces followed by & TaskActionDto, while the shape table keeps ['action',
    // 'TaskActionDto', 'merged'] between cron and enabled. An announcement thus reads { id, cron,
    // action: 'Announce', message, enabled, refused }, all on one level, so no variant may have a
    // member whose name is already taken by the record.
    registry.add(record("ScheduledTaskDto", types_module,
        "One scheduled task; a blank id marks a new row that the save gives an id. The action's members stand between cron and enabled.",
        { member("id", text()), member("cron", text()), merged("action", "TaskActionDto"), member("enabled", boolean()),
            defaulted("refused", or_null(text()), "Why this build never runs the stored task (a cron expression an older build accepted); null when it runs.") }));
    // The tag must stay "action", since it is the key that appears in the task record itself.
    // Unlike the snake case names of State, these names begin with a capital letter, and a
    // comparison in the front end has to use that spelling.
    registry.add(tagged_union("TaskActionDto", types_module, "What a scheduled task does, tagged by \"action\" with the variant names as written.", "action",
        {
            variant("Restart"),
            variant("Backup"),
            variant("Update"),
            variant("Announce", { member("message", text()) }),
            variant("Unsupported", {}, "A task written by a newer version whose action this build does not know; kept, never fired."),
        }));
    // Data belongs to its variant: attempt exists only on crashed and reason only on broken, so
    // readers must check the tag first. The phase member occurs in two variants with different
    // types, StopPhase for stopping and UpdatePhase for updating. A healthy server reads { state:
    // 'running', health: 'healthy', detail: null }.
    registry.add(tagged_union("State", types_module, "An instance's state, tagged by \"state\" in snake case, the variant's data beside the tag.", "state",
        {
            variant("not_installed"),
            variant("installing"),
            variant("stopped"),
            variant("starting"),
            variant("running", { member("health", named("Health")), member("detail", or_null(text()), "Why the health checks fail (a stranger holding the REST port, for example); null when nothing is said.") }),
            variant("stopping", { member("phase", named("StopPhase")) }),
            variant("crashed", { member("attempt", integer()) }),
            variant("crash_loop"),
            variant("updating", { member("phase", named("UpdatePhase")) }),
            variant("broken", { member("reason", text()) }),
        }));
    registry.add(string_union("Health", types_module, "How a running server answers its health checks.", { "healthy", "degraded" }));
    registry.add(string_union("StopPhase", types_module, "The step of a graceful stop.", { "announcing", "saving", "awaiting_exit", "verifying_save", "force" }));
    registry.add(string_union("UpdatePhase", types_module, "The step of the update pipeline.",
        { "draining", "snapshotting", "steam_cmd", "verifying_build", "relaunching" }));
    // The deadline is a point in time and not a remaining duration, so a countdown subtracts the
    // current time from it: 60000 left means one minute.
    registry.add(record("StopScheduleDto", types_module, "One armed timed stop: when it fires and the operator's line for its warnings.",
        {
            member("deadline_ms", f64(), "When the graceful stop fires, in milliseconds since the Unix epoch."),
            member("message", or_null(text()), "The line appended to every countdown warning; null when none was given."),
        }));
    registry.add(record("ImportReportDto", types_module, "What adopting an existing install did; the build id is a double, null when unknown.",
        {
            member("spec", named("Spec")),
            member("buildid", f64()),
            member("adopted_settings", integer()),
            member("forced_keys", list_of(text())),
            member("warnings", list_of(text())),
        }));
    // This is stricter than SaveResult, whose violations may include informational sentences: here
    // one refused entry keeps the whole schedule from being stored.
    registry.add(record("ScheduleSaveResult", types_module,
        "The answer of a schedule save: nothing is stored unless every entry passes, and then violations is empty and applied true.",
        { member("violations", list_of(named("ScheduleViolation"))), member("applied", boolean()) }));
    registry.add(record("ScheduleViolation", types_module, "One refused schedule entry: its id (as submitted when it does not parse) and why.",
        { member("task_id", text()), member("message", text()) }));
    // When ports is given, it is a whole Ports record, whose three members are not nullable, so a
    // caller cannot fix one port and leave the other two open.
    registry.add(record("CreateInstanceReq", types_module, "The request to create an instance; ports absent or null leave the choice to the back end.",
        {
            member("name", text()),
            member("install_root", text()),
            member("max_players", integer()),
            member("public_lobby", boolean()),
            defaulted("ports", or_null(named("Ports"))),
        }));
    registry.add(record("ImportInstanceReq", types_module, "The request to adopt an existing install; no name lets the import name it.",
        { member("path", text()), defaulted("name", or_null(text())), defaulted("public_lobby", boolean()) }));
}

} // namespace hostwarden::commands

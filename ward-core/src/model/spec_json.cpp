/*
 * Converts an instance spec and its parts between JSON and the model types. Readers pull each
 * field through ObjectReader, and json_read turns a reader failure into a JSON CoreError, so TRY
 * ends the parse at the first bad field. Reading settles shape, types and the slug; the remaining
 * rules, such as distinct ports, belong to validate_instance_spec. A scheduled task with an
 * unrecognised action keeps its source text, so that writing the spec back does not lose it.
 */
#include <ward/core/model/spec_json.h>

#include "utf8.h"
#include <ward/core/model/validation.h>
#include <ward/rt/json.h>

namespace ward::core {

namespace {

using rt::json::ObjectReader;

// A reader's result with its failure as the JSON error (every message of the reader is one), for `TRY`.
template<typename T>
CoreErrorOr<T> json_read(rt::ErrorOr<T> read)
{
    if (!read)
        return fail(CoreError::json(std::move(read).error().message));
    return std::move(read).value();
}

CoreErrorOr<ObjectReader> object_of(Json const& value, std::string what)
{
    return json_read(ObjectReader::of(value, std::move(what)));
}

// A missing key gives an empty list. One element of the wrong type fails the whole list, and the
// message gives its index, counted from 0.
CoreErrorOr<std::vector<std::string>> read_string_list(ObjectReader const& reader, std::string_view key)
{
    std::vector<std::string> list;
    if (!reader.has(key))
        return list;
    auto const* array = TRY(json_read(reader.array(key)));
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto const& element = (*array)[i];
        if (!element.is_string())
            return fail(CoreError::json(fmt::format("\"{}[{}]\" must be a string, not {}.", reader.path_of(key), i, rt::json::type_phrase(element))));
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Takes each form Uuid::parse accepts, such as braces or the urn prefix; the writers below put the
// id back in the plain hyphenated form.
CoreErrorOr<Uuid> read_uuid(ObjectReader const& reader, std::string_view key)
{
    auto text = TRY(json_read(reader.string(key)));
    auto uuid = Uuid::parse(text);
    if (!uuid)
        return fail(CoreError::json(fmt::format("\"{}\" must be a UUID, got \"{}\".", reader.path_of(key), text)));
    return *uuid;
}

} // namespace

// These words are the stored form of "action" and must match the ones scheduled_task_from_json
// compares with. The switch has no default, so compiler warnings can point out a newly added kind.
std::string_view task_action_name(TaskActionKind kind)
{
    switch (kind) {
    case TaskActionKind::Restart: return "Restart";
    case TaskActionKind::Backup: return "Backup";
    case TaskActionKind::Update: return "Update";
    case TaskActionKind::Announce: return "Announce";
    case TaskActionKind::Unknown: break;
    }
    return "Unknown";
}

// All three keys are required. Zero or repeated ports are not judged here; check_ports does that.
CoreErrorOr<PortAssignment> port_assignment_from_json(Json const& value)
{
    auto reader = TRY(object_of(value, "ports"));
    PortAssignment ports;
    ports.game = TRY(json_read(reader.integer<std::uint16_t>("game")));
    ports.query = TRY(json_read(reader.integer<std::uint16_t>("query")));
    ports.rest = TRY(json_read(reader.integer<std::uint16_t>("rest")));
    return ports;
}

Json port_assignment_to_json(PortAssignment const& ports)
{
    return Json { { "game", ports.game }, { "query", ports.query }, { "rest", ports.rest } };
}

// Both keys may be left out: an empty object gives automatic updates off and the default warning
// time. The field `automatic` is stored under the key "auto".
CoreErrorOr<UpdatePolicy> update_policy_from_json(Json const& value)
{
    auto reader = TRY(object_of(value, "update_policy"));
    UpdatePolicy policy;
    policy.automatic = TRY(json_read(reader.boolean_or("auto", false)));
    policy.announce_secs = TRY(json_read(reader.integer_or<std::uint32_t>("announce_secs", UpdatePolicy::default_announce_secs)));
    return policy;
}

Json update_policy_to_json(UpdatePolicy const& policy)
{
    return Json { { "announce_secs", policy.announce_secs }, { "auto", policy.automatic } };
}

CoreErrorOr<ScheduledTask> scheduled_task_from_json(Json const& value)
{
    // Checked by hand, not through object_of, to give a task its own wording in the error.
    if (!value.is_object())
        return fail(CoreError::json(fmt::format("A scheduled task must be an object, not {}.", rt::json::type_phrase(value))));
    ObjectReader reader { value, "schedule[]" };
    ScheduledTask task;
    task.id = TRY(read_uuid(reader, "id"));
    task.cron = TRY(json_read(reader.string("cron")));
    task.enabled = TRY(json_read(reader.boolean("enabled")));
    auto action = TRY(json_read(reader.string("action")));
    // The comparison is case-sensitive, so "restart" ends up in the last branch as an unknown
    // action and not as a restart.
    if (action == "Restart") {
        task.action = TaskAction::restart();
    } else if (action == "Backup") {
        task.action = TaskAction::backup();
    } else if (action == "Update") {
        task.action = TaskAction::update();
    } else if (action == "Announce") {
        // "message" is required for this action and is not looked at for the others.
        task.action = TaskAction::announce(TRY(json_read(reader.string("message"))));
    } else {
        task.action = TaskAction::unknown();
        // The whole object is kept, not just the action word, so fields this code does not know
        // survive until the task is written again.
        task.action.raw = value.dump();
    }
    return task;
}

Json scheduled_task_to_json(ScheduledTask const& task)
{
    // An unknown action is rebuilt from its kept text. With
    // {"action":"Purge","depth":3,"enabled":true} kept and the task since disabled, the result
    // still has "Purge" and depth 3, but enabled is false.
    if (task.action.kind == TaskActionKind::Unknown && !task.action.raw.empty()) {
        // With the last argument false, a parse failure gives a discarded value in place of an
        // exception. That value is no object, so the code falls through to the plain form below.
        auto kept = Json::parse(task.action.raw, nullptr, false);
        if (kept.is_object()) {
            // The fields held in the model overwrite the kept ones; otherwise an edit to the task
            // would be undone by its old text.
            kept["cron"] = task.cron;
            kept["enabled"] = task.enabled;
            kept["id"] = task.id.text();
            return kept;
        }
    }
    Json object {
        { "action", task_action_name(task.action.kind) },
        { "cron", task.cron },
        { "enabled", task.enabled },
        { "id", task.id.text() },
    };
    if (task.action.kind == TaskActionKind::Announce)
        object["message"] = task.action.message;
    return object;
}

// "admin_password", "extra_launch_flags", "schedule" and "update_policy" may be absent. A success
// means the spec is readable, not that it passes validate_instance_spec.
CoreErrorOr<InstanceSpec> instance_spec_from_json(Json const& value)
{
    auto reader = TRY(object_of(value, "spec"));
    InstanceSpec spec;
    spec.id = InstanceId { TRY(read_uuid(reader, "id")) };
    spec.name = TRY(json_read(reader.string("name")));
    spec.slug = TRY(json_read(reader.string("slug")));
    // The slug's rule is applied already while reading, and its refusal is reworded as a JSON
    // error like the other failures here.
    if (auto checked = check_slug(spec.slug); !checked)
        return fail(CoreError::json(checked.error().text()));
    spec.install_dir = TRY(json_read(reader.string("install_dir")));
    auto ports = TRY(json_read(reader.object("ports")));
    spec.ports = TRY(port_assignment_from_json(ports.value()));
    spec.max_players = TRY(json_read(reader.integer<std::uint8_t>("max_players")));
    spec.public_lobby = TRY(json_read(reader.boolean("public_lobby")));
    // A missing password is read as empty, which check_admin_password later refuses.
    spec.admin_password = TRY(json_read(reader.string_or("admin_password", {})));
    spec.extra_launch_flags = TRY(read_string_list(reader, "extra_launch_flags"));
    spec.rss_restart_mb = TRY(json_read(reader.nullable_integer<std::uint32_t>("rss_restart_mb")));
    if (reader.has("schedule")) {
        auto const* schedule = TRY(json_read(reader.array("schedule")));
        for (auto const& element : *schedule)
            spec.schedule.push_back(TRY(scheduled_task_from_json(element)));
    }
    // has() comes first because the pointer from find() is dereferenced without a test.
    if (reader.has("update_policy"))
        spec.update_policy = TRY(update_policy_from_json(*reader.find("update_policy")));
    return spec;
}

CoreErrorOr<Json> instance_spec_to_json(InstanceSpec const& spec)
{
    // A POSIX path is raw bytes and need not be UTF-8. The JSON library throws when it dumps an
    // invalid string, so such a path is refused here as an ordinary error.
    auto const& install_dir = spec.install_dir.native();
    if (utf8::valid_prefix_length(install_dir) != install_dir.size())
        return fail(CoreError::json("the install directory path is not valid Unicode, so it cannot be written to JSON"));
    Json schedule = Json::array();
    for (auto const& task : spec.schedule)
        schedule.push_back(scheduled_task_to_json(task));
    Json flags = Json::array();
    for (auto const& flag : spec.extra_launch_flags)
        flags.push_back(flag);
    // Both arms of the rss_restart_mb choice are wrapped in Json to share one type; an unset
    // threshold is written as null, not left out.
    return Json {
        { "admin_password", spec.admin_password },
        { "extra_launch_flags", std::move(flags) },
        { "id", spec.id.text() },
        { "install_dir", install_dir },
        { "max_players", spec.max_players },
        { "name", spec.name },
        { "ports", port_assignment_to_json(spec.ports) },
        { "public_lobby", spec.public_lobby },
        { "rss_restart_mb", spec.rss_restart_mb ? Json(*spec.rss_restart_mb) : Json(nullptr) },
        { "schedule", std::move(schedule) },
        { "slug", spec.slug },
        { "update_policy", update_policy_to_json(spec.update_policy) },
    };
}

} // namespace ward::core

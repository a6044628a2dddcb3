#include <hostwarden/wire/schedule_records.h>

#include <array>
#include <fmt/format.h>
#include <hostwarden/commands/invocation.h>

namespace hostwarden::types {

using ward::instance::ScheduledTaskDto;
using ward::instance::TaskActionDtoKind;
using wire::JsonWriter;
using wire::ReadResult;

namespace {

constexpr std::array<std::string_view, 5> action_names { "Restart", "Backup", "Update", "Announce", "Unsupported" };

ReadResult<TaskActionDtoKind> read_action_tag(nlohmann::json const& tag)
{
    if (tag.is_string()) {
        auto name = tag.get<std::string>();
        for (std::size_t i = 0; i < action_names.size(); ++i)
            if (name == action_names[i])
                return static_cast<TaskActionDtoKind>(i);
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `Restart`, `Backup`, `Update`, `Announce`, `Unsupported`", name));
    }
    if (tag.is_number_unsigned() && tag.get<std::uint64_t>() < action_names.size())
        return static_cast<TaskActionDtoKind>(tag.get<std::uint64_t>());
    if (tag.is_number_integer())
        return std::unexpected(fmt::format("invalid value: {}, expected variant index 0 <= i < 5", commands::describe_json_value(tag)));
    return std::unexpected(wire::invalid_type(tag, "variant identifier"));
}

} // namespace

void write_scheduled_task(JsonWriter& out, ScheduledTaskDto const& task)
{
    out.begin_object();
    out.key("id").string(task.id);
    out.key("cron").string(task.cron);
    out.key("action").string(action_names[static_cast<std::size_t>(task.action.kind)]);
    if (task.action.kind == TaskActionDtoKind::Announce)
        out.key("message").string(task.action.message);
    out.key("enabled").boolean(task.enabled);
    out.key("refused");
    if (task.refused)
        out.string(*task.refused);
    else
        out.null();
    out.end_object();
}

void write_schedule_save_result(JsonWriter& out, ward::instance::ScheduleSaveResult const& result)
{
    out.begin_object().key("violations").begin_array();
    for (auto const& violation : result.violations)
        out.begin_object().key("task_id").string(violation.task_id).key("message").string(violation.message).end_object();
    out.end_array().key("applied").boolean(result.applied).end_object();
}

ReadResult<ScheduledTaskDto> read_scheduled_task(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 3> fields { "id", "cron", "enabled" };
    auto reader = wire::RecordReader::of(value, "ScheduledTaskDto", fields, 3, wire::RecordForms::ObjectOnly);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    ScheduledTaskDto task;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto const* member = reader->at(i);
        if (!member)
            continue;
        if (i == 2) {
            auto enabled = wire::read_bool(*member);
            if (!enabled)
                return std::unexpected(std::move(enabled).error());
            task.enabled = *enabled;
        } else {
            auto text = wire::read_string(*member);
            if (!text)
                return std::unexpected(std::move(text).error());
            (i == 0 ? task.id : task.cron) = std::move(*text);
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!reader->at(i))
            return std::unexpected(reader->required(i).error());
    auto tag = value.find("action");
    if (tag == value.end())
        return std::unexpected(std::string { "missing field `action`" });
    auto kind = read_action_tag(*tag);
    if (!kind)
        return std::unexpected(std::move(kind).error());
    task.action.kind = *kind;
    if (*kind == TaskActionDtoKind::Announce) {
        auto message = value.find("message");
        if (message == value.end())
            return std::unexpected(std::string { "missing field `message`" });
        auto text = wire::read_string(*message);
        if (!text)
            return std::unexpected(std::move(text).error());
        task.action.message = std::move(*text);
    }
    // Shown by the page, sent back with the row it came with, and never stored.
    if (auto refused = value.find("refused"); refused != value.end() && !refused->is_null()) {
        auto text = wire::read_string(*refused);
        if (!text)
            return std::unexpected(std::move(text).error());
        task.refused = std::move(*text);
    }
    return task;
}

ReadResult<std::vector<ScheduledTaskDto>> read_scheduled_tasks(nlohmann::json const& value)
{
    return wire::read_list(value, read_scheduled_task);
}

} // namespace hostwarden::types

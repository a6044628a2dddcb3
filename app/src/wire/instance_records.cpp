/*
 * Turns instance data into JSON text through a JsonWriter and reads request records back out of
 * parsed JSON. The writers nest: a row or an import report contains a spec, which contains its
 * ports, schedule and update policy, and every write function adds exactly one object at the
 * writer's current position. The readers share a pattern: open the record with its list of field
 * names, pass the members through take with one shared failure string, then check that the
 * required ones were present. Members are addressed by index, so the order of names in a list
 * matters.
 */
#include <hostwarden/wire/instance_records.h>

#include <array>
#include <cctype>
#include <fmt/format.h>
#include <hostwarden/wire/schedule_records.h>
#include <ward/instance/schedule/commands.h>

namespace hostwarden::types {

using wire::JsonWriter;
using wire::ReadResult;
using wire::RecordReader;

namespace {

// Takes a member through `read` into `target`; the first failure stops the record.
template<typename T, typename Read>
bool take(std::string& failure, nlohmann::json const* value, Read read, T& target)
{
    // An absent member arrives as a null pointer and is no failure here: the target keeps the
    // value it had, and the caller decides later whether the member was required. A JSON null is a
    // value and does go through read. Once a failure is set, later calls read nothing, so the
    // first message survives.
    if (!failure.empty() || !value)
        return failure.empty();
    auto result = read(*value);
    if (!result) {
        // The text doubles as the stop flag, so an error must be non-empty to stop the record.
        failure = std::move(result).error();
        return false;
    }
    target = std::move(*result);
    return true;
}

// Wraps a reader so that JSON null yields an empty optional, while other values go through the
// inner reader with its errors passed on. The result is itself a reader that take accepts. The
// inner reader is captured by copy because the lambda outlives this call.
template<typename T, typename Read>
auto nullable(Read read)
{
    return [read](nlohmann::json const& value) -> ReadResult<std::optional<T>> {
        if (value.is_null())
            return std::optional<T> {};
        auto result = read(value);
        if (!result)
            return std::unexpected(std::move(result).error());
        return std::optional<T> { std::move(*result) };
    };
}

auto const read_u16 = [](nlohmann::json const& value) { return wire::read_uint<std::uint16_t>(value, "u16"); };
auto const read_u8 = [](nlohmann::json const& value) { return wire::read_uint<std::uint8_t>(value, "u8"); };
auto const read_u32 = [](nlohmann::json const& value) { return wire::read_uint<std::uint32_t>(value, "u32"); };

} // namespace

// Pads to eight upper-case hex digits, enough for all 32 bits: 5 gives 0x00000005 and 3221225477
// gives 0xC0000005.
std::string exit_code_text(std::uint32_t code) { return fmt::format("0x{:08X}", code); }

// Lowers each capital and puts an underscore before it unless it is the first character, so
// CrashLoop becomes crash_loop. Adjacent capitals are split one by one: ABc gives a_bc.
std::string snake_case(std::string_view variant)
{
    std::string out;
    for (std::size_t i = 0; i < variant.size(); ++i) {
        // std::isupper and std::tolower are undefined for negative values other than EOF, which a
        // plain char can hold.
        auto c = static_cast<unsigned char>(variant[i]);
        if (std::isupper(c)) {
            if (i > 0)
                out += '_';
            out += static_cast<char>(std::tolower(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void write_ports(JsonWriter& out, ward::core::PortAssignment const& ports)
{
    out.begin_object().key("game").integer(ports.game).key("query").integer(ports.query).key("rest").integer(ports.rest).end_object();
}

void write_update_policy(JsonWriter& out, ward::core::UpdatePolicy const& policy)
{
    out.begin_object().key("auto").boolean(policy.automatic).key("announce_secs").integer(policy.announce_secs).end_object();
}

void write_spec(JsonWriter& out, ward::core::InstanceSpec const& spec)
{
    out.begin_object();
    out.key("id").string(spec.id.text());
    out.key("name").string(spec.name);
    out.key("slug").string(spec.slug);
    out.key("install_dir").string(spec.install_dir.string());
    // The key leaves the writer waiting for a value, which the object opened by write_ports
    // supplies; nothing may be written in between.
    out.key("ports");
    write_ports(out, spec.ports);
    out.key("max_players").integer(spec.max_players);
    out.key("public_lobby").boolean(spec.public_lobby);
    out.key("extra_launch_flags").strings(spec.extra_launch_flags);
    out.key("rss_restart_mb").optional_integer(spec.rss_restart_mb);
    out.key("schedule").begin_array();
    for (auto const& task : spec.schedule)
        write_scheduled_task(out, ward::instance::to_dto(task));
    out.end_array();
    out.key("update_policy");
    write_update_policy(out, spec.update_policy);
    out.end_object();
}

// Members after the state name depend on which state is held. A state without a branch here is
// written as its name alone, so a consumer has to look at the name before expecting health, phase,
// attempt or reason.
void write_state(JsonWriter& out, ward::instance::InstanceState const& state)
{
    namespace s = ward::instance::state;
    out.begin_object().key("state").string(snake_case(ward::instance::state_kind_name(state.kind())));
    if (auto const* running = state.get_if<s::Running>()) {
        out.key("health").string(snake_case(ward::instance::health_name(running->health)));
        out.key("detail");
        // An empty detail becomes null, so the key is present for every running state.
        if (running->detail.empty())
            out.null();
        else
            out.string(running->detail);
    }
    else if (auto const* stopping = state.get_if<s::Stopping>())
        out.key("phase").string(snake_case(ward::instance::stop_phase_name(stopping->phase)));
    else if (auto const* crashed = state.get_if<s::Crashed>())
        out.key("attempt").integer(crashed->attempt);
    else if (auto const* updating = state.get_if<s::Updating>())
        out.key("phase").string(snake_case(ward::instance::update_phase_name(updating->phase)));
    else if (auto const* broken = state.get_if<s::Broken>())
        out.key("reason").string(broken->reason);
    out.end_object();
}

void write_stop_schedule(JsonWriter& out, StopScheduleDto const& stop)
{
    out.begin_object().key("deadline_ms").f64(stop.deadline_ms).key("message").optional_string(stop.message).end_object();
}

void write_instance_row(JsonWriter& out, InstanceRow const& row)
{
    out.begin_object();
    out.key("spec");
    write_spec(out, row.spec);
    out.key("state");
    write_state(out, row.state);
    out.key("host_address").string(row.host_address);
    out.key("installed_buildid").optional_string(row.installed_buildid);
    out.key("last_exit_code").optional_string(row.last_exit_code);
    out.key("auto_restart").boolean(row.auto_restart);
    out.key("stop_scheduled");
    // The key is already written, so the empty case needs an explicit null to complete the member.
    if (row.stop_scheduled)
        write_stop_schedule(out, *row.stop_scheduled);
    else
        out.null();
    out.end_object();
}

void write_import_report(JsonWriter& out, ward::core::InstanceSpec const& spec, ward::instance::ImportReport const& report)
{
    out.begin_object();
    out.key("spec");
    write_spec(out, spec);
    out.key("buildid");
    // Goes out as a floating-point number, so 12345 is written as 12345.0, while adopted_settings
    // below has no decimal point. Integers above 2^53 may be rounded by the cast.
    if (report.buildid)
        out.f64(static_cast<double>(*report.buildid));
    else
        out.null();
    out.key("adopted_settings").integer(report.adopted_settings);
    out.key("forced_keys").strings(report.forced_keys);
    out.key("warnings").strings(report.warnings);
    out.end_object();
}

ReadResult<ward::core::PortAssignment> read_ports(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 3> fields { "game", "query", "rest" };
    auto reader = RecordReader::of(value, "Ports", fields, 3);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    ward::core::PortAssignment ports;
    // Runs parallel to the field names: entry i receives the member called fields[i], so both
    // lists must change together.
    std::uint16_t ward::core::PortAssignment::* const members[] = { &ward::core::PortAssignment::game, &ward::core::PortAssignment::query,
        &ward::core::PortAssignment::rest };
    std::string failure;
    for (std::size_t i = 0; i < fields.size(); ++i)
        take(failure, reader->at(i), read_u16, ports.*members[i]);
    // Checked before the presence loop, so a member that cannot be read is reported ahead of one
    // that is missing.
    if (!failure.empty())
        return std::unexpected(failure);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!reader->at(i))
            return std::unexpected(reader->required(i).error());
    return ports;
}

ReadResult<ward::core::UpdatePolicy> read_update_policy(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 2> fields { "auto", "announce_secs" };
    auto reader = RecordReader::of(value, "UpdatePolicyDto", fields, 2);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    ward::core::UpdatePolicy policy;
    std::string failure;
    take(failure, reader->at(0), wire::read_bool, policy.automatic);
    take(failure, reader->at(1), read_u32, policy.announce_secs);
    if (!failure.empty())
        return std::unexpected(failure);
    // Both members are required; without this loop an absent one would silently keep the default
    // of UpdatePolicy.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!reader->at(i))
            return std::unexpected(reader->required(i).error());
    return policy;
}

ReadResult<CreateInstanceReq> read_create_instance_req(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 5> fields { "name", "install_root", "max_players", "public_lobby", "ports" };
    // The first four names are required and ports is optional, so required names must stay at the
    // front; the 4 here and the bound of the presence loop belong together.
    auto reader = RecordReader::of(value, "CreateInstanceReq", fields, 4);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    CreateInstanceReq req;
    std::string failure;
    take(failure, reader->at(0), wire::read_string, req.name);
    take(failure, reader->at(1), wire::read_path, req.install_root);
    take(failure, reader->at(2), read_u8, req.max_players);
    take(failure, reader->at(3), wire::read_bool, req.public_lobby);
    // Ports may be left out or given as null. Any other value must be a full ports record, whose
    // error then becomes the error of this request.
    take(failure, reader->at(4), nullable<ward::core::PortAssignment>(read_ports), req.ports);
    if (!failure.empty())
        return std::unexpected(failure);
    for (std::size_t i = 0; i < 4; ++i)
        if (!reader->at(i))
            return std::unexpected(reader->required(i).error());
    return req;
}

ReadResult<ImportInstanceReq> read_import_instance_req(nlohmann::json const& value)
{
    static constexpr std::array<std::string_view, 3> fields { "path", "name", "public_lobby" };
    auto reader = RecordReader::of(value, "ImportInstanceReq", fields, 1);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    ImportInstanceReq req;
    std::string failure;
    take(failure, reader->at(0), wire::read_path, req.path);
    take(failure, reader->at(1), nullable<std::string>(wire::read_string), req.name);
    // Optional but not nullable: leaving it out keeps the default of ImportInstanceReq, while a
    // null is handed to read_bool like any other value.
    take(failure, reader->at(2), wire::read_bool, req.public_lobby);
    if (!failure.empty())
        return std::unexpected(failure);
    if (!reader->at(0))
        return std::unexpected(reader->required(0).error());
    return req;
}

} // namespace hostwarden::types

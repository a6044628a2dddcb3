#pragma once

// The records that carry instances and their states to the front end, and the two requests that create and
// import one. The core records are written directly where the wire form is a plain mirror (`PortAssignment` as
// Ports, `UpdatePolicy` as UpdatePolicyDto, `InstanceSpec` as Spec, `InstanceState` as State), so there is one
// wire form per record and no second copy to keep in step.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <hostwarden/wire/json_writer.h>
#include <hostwarden/wire/value_reader.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/state.h>
#include <ward/instance/manager/import_instance.h>

namespace hostwarden::types {

/// The armed timed stop of an instance: when it fires and the operator's line for its warnings.
struct StopScheduleDto {
    double deadline_ms { 0 };
    std::optional<std::string> message;
    bool operator==(StopScheduleDto const&) const = default;
};

/// One row of the instance listing. The instance's definition (`Spec`) is written without its admin password.
struct InstanceRow {
    ward::core::InstanceSpec spec;
    ward::instance::InstanceState state;
    std::string host_address;
    std::optional<std::string> installed_buildid;
    std::optional<std::string> last_exit_code;
    bool auto_restart { true };
    std::optional<StopScheduleDto> stop_scheduled;
};

/// The request of `instance_create`; absent ports leave the choice to the core.
struct CreateInstanceReq {
    std::string name;
    std::string install_root;
    std::uint8_t max_players { 0 };
    bool public_lobby { false };
    std::optional<ward::core::PortAssignment> ports;
    bool operator==(CreateInstanceReq const&) const = default;
};

/// The request of `instance_import`.
struct ImportInstanceReq {
    std::string path;
    std::optional<std::string> name;
    bool public_lobby { false };
    bool operator==(ImportInstanceReq const&) const = default;
};

/// "0x" and the code in eight upper-case hexadecimal digits ("0xC0000005").
std::string exit_code_text(std::uint32_t code);

void write_ports(wire::JsonWriter&, ward::core::PortAssignment const&);
void write_update_policy(wire::JsonWriter&, ward::core::UpdatePolicy const&);
/// Every member of the definition but `admin_password`, which never crosses to the front end.
void write_spec(wire::JsonWriter&, ward::core::InstanceSpec const&);
/// Tagged by "state" in snake_case, the variant's data beside the tag.
void write_state(wire::JsonWriter&, ward::instance::InstanceState const&);
void write_stop_schedule(wire::JsonWriter&, StopScheduleDto const&);
void write_instance_row(wire::JsonWriter&, InstanceRow const&);
/// The answer of `instance_import`: the adopted definition and the import's report, the build id as a double.
void write_import_report(wire::JsonWriter&, ward::core::InstanceSpec const&, ward::instance::ImportReport const&);

/// "healthy", "awaiting_exit", "steam_cmd", "crash_loop" …
std::string snake_case(std::string_view variant);

wire::ReadResult<ward::core::PortAssignment> read_ports(nlohmann::json const&);
wire::ReadResult<ward::core::UpdatePolicy> read_update_policy(nlohmann::json const&);
wire::ReadResult<CreateInstanceReq> read_create_instance_req(nlohmann::json const&);
wire::ReadResult<ImportInstanceReq> read_import_instance_req(nlohmann::json const&);

} // namespace hostwarden::types

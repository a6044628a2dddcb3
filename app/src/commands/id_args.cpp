/*
 * Turns id text into typed ids in layers: the bare reader keeps the parser's error, the next words
 * it with the caller's context, and the last wraps the result as an instance id.
 */
#include <hostwarden/commands/id_args.h>
#include <hostwarden/error/cmd_err.h>

namespace hostwarden::commands {

std::expected<ward::core::Uuid, std::string> read_uuid(std::string_view text)
{
    return ward::core::Uuid::read(text);
}

std::expected<ward::core::Uuid, std::string> parse_uuid_arg(std::string_view context, std::string_view text)
{
    auto uuid = read_uuid(text);
    if (!uuid)
        return std::unexpected(error::to_cmd_err(context, uuid.error()));
    return *uuid;
}

std::expected<ward::core::InstanceId, std::string> parse_instance_id(std::string_view text)
{
    // The fixed context makes a malformed instance id read the same in every caller.
    auto uuid = parse_uuid_arg("parse instance id", text);
    if (!uuid)
        return std::unexpected(std::move(uuid).error());
    return ward::core::InstanceId { *uuid };
}

} // namespace hostwarden::commands

#pragma once
// Identifier arguments: the text of an instance id, a co-op discovery request id or a schedule task id turned into
// its UUID, with a description of why a text is none, and the failure text a body answers when it is not.

#include <expected>
#include <string>
#include <string_view>
#include <ward/core/model/uuid.h>

namespace hostwarden::commands {

/// Reads a UUID in one of its four text forms (32 hex digits, the 36-character hyphenated form, that form in
/// braces, or after "urn:uuid:"), hex in either case; nothing is trimmed and the version is not examined. The
/// error describes why the text is no UUID.
std::expected<ward::core::Uuid, std::string> read_uuid(std::string_view text);

/// Reads an identifier argument; a text that is no UUID answers "<context> failed: <why>", logged once.
std::expected<ward::core::Uuid, std::string> parse_uuid_arg(std::string_view context, std::string_view text);

/// Reads the `id` argument of a command; failure "parse instance id failed: <why>", logged once.
std::expected<ward::core::InstanceId, std::string> parse_instance_id(std::string_view text);

} // namespace hostwarden::commands

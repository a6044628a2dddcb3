/*
 * Reads and writes an instance's profile, a JSON document with a schema version, a spec and
 * possibly members this build does not know. Saving first reads back the stored profile, lays the
 * new spec over it and carries the unknown fields along, so that they survive. The new text is
 * staged in a temporary file, and the target is replaced only when that file is committed.
 */
#include <ward/core/profile/store.h>

#include <cerrno>
#include <ward/core/model/spec_json.h>
#include <ward/core/model/validation.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>
#include <ward/rt/log.h>
#include "profile/store_io.h"

namespace ward::core {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using profile_files::log_target;

// Lets through only an object whose schema_version equals the current one: newer and older
// versions are both refused, with different messages.
CoreErrorOr<Json> versioned_document(fs::path const& path, std::string const& text)
{
    // NB: a key given twice counts with its later value, as the records are read from a parsed document.
    auto parsed = rt::json::parse(text, rt::json::Duplicates::Allow);
    if (!parsed)
        return fail(CoreError::json(fmt::format("{}: {}", path.string(), parsed.error().message)));
    auto document = std::move(parsed).value();
    auto version_member = document.is_object() ? document.find("schema_version") : document.end();
    if (!document.is_object() || version_member == document.end())
        return fail(CoreError::invalid_spec(path.string() + std::string { profile_text::invalid_schema_version }));
    // A version that does not convert to a 32-bit unsigned number is reported just like a missing
    // one.
    auto version = rt::json::to_integer<std::uint32_t>(*version_member, "schema_version");
    if (!version)
        return fail(CoreError::invalid_spec(path.string() + std::string { profile_text::invalid_schema_version }));
    if (*version > current_profile_schema_version)
        return fail(CoreError::invalid_spec(fmt::format("schema_version {} is newer than the supported {}; refusing to load",
            *version, current_profile_schema_version)));
    if (*version < current_profile_schema_version)
        return fail(CoreError::invalid_spec(fmt::format("no migration path defined from schema_version {} to {}", *version,
            current_profile_schema_version)));
    document["schema_version"] = current_profile_schema_version;
    return document;
}

} // namespace

CoreErrorOr<ParsedProfile> parse_stored_profile(fs::path const& path)
{
    // A read error is passed on unchanged; stage_profile relies on that to tell a missing file
    // from a damaged one.
    auto text = TRY(rt::read_file(path));
    auto document = TRY(versioned_document(path, text));

    auto spec_member = document.find("spec");
    if (spec_member == document.end())
        return fail(CoreError::json(fmt::format("{}: the field \"spec\" is missing.", path.string())));
    auto spec = instance_spec_from_json(*spec_member);
    if (!spec)
        return fail(CoreError::json(fmt::format("{}: {}", path.string(), spec.error().message())));
    if (auto valid = validate_instance_spec(*spec); !valid)
        return fail(CoreError::invalid_spec(fmt::format("{}: {}", path.string(), valid.error().text())));

    ParsedProfile parsed;
    parsed.profile.schema_version = current_profile_schema_version;
    parsed.profile.spec = std::move(spec).value();
    for (auto const& [key, value] : document.items()) {
        // The two known members are left out, so writing other_members back cannot overwrite the
        // fresh version or spec.
        if (key != "schema_version" && key != "spec")
            parsed.profile.other_members.emplace(key, value);
    }
    // Moved only now, because the loop above still reads from it.
    parsed.document = std::move(document);
    return parsed;
}

// Does everything for a save short of replacing the profile. The spec is validated before any file
// is read or written, so an invalid one changes nothing on disk.
CoreErrorOr<StagedFile> stage_profile(fs::path const& data_root, InstanceSpec const& spec)
{
    TRY_VOID(validate_instance_spec(spec));
    auto path = profile_path(data_root, spec.id);

    std::optional<ParsedProfile> earlier;
    if (auto read_back = parse_stored_profile(path)) {
        earlier = std::move(read_back).value();
    } else if (!read_back.error().is_not_found()) {
        auto const& error = read_back.error();
        rt::log::error(log_target, profile_text::refusing_to_save,
            { { "instance", spec.id }, { "path", path.string() }, { "error", error } });
        return fail(CoreError::invalid_spec(fmt::format(
            "{}: this instance already has a profile file that cannot be read back ({}); refusing to overwrite it, because "
            "doing so would discard any fields it holds that this build does not understand. Move the file aside (or fix "
            "what is holding it open) and try again.",
            path.string(), error.text())));
    }

    Json document = Json::object();
    document["schema_version"] = current_profile_schema_version;
    document["spec"] = TRY(instance_spec_to_json(spec));
    if (earlier) {
        for (auto const& [key, value] : earlier->profile.other_members)
            document[key] = value;
        auto earlier_spec = earlier->document.find("spec");
        // Values of the new spec win and only fields it lacks are filled in: earlier {"a":1,"x":2}
        // and new {"a":5} give {"a":5,"x":2}.
        if (earlier_spec != earlier->document.end())
            carry_forward(*earlier_spec, document["spec"]);
    }
    return stage_json_file(path, document);
}

// If staging fails, the stored profile is still the earlier one, as only the commit replaces it.
CoreErrorOr<void> save_profile(fs::path const& data_root, InstanceSpec const& spec)
{
    auto staged = TRY(stage_profile(data_root, spec));
    return commit_staged_file(std::move(staged));
}

} // namespace ward::core

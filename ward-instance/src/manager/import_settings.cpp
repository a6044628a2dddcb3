/*
 * Picks a display name for an imported folder and forces the keys the manager depends on into the
 * server's settings, listing those whose text changed. The document is edited in memory and saving
 * it is left to the caller.
 */
#include <ward/instance/manager/import_settings.h>

#include <ward/rt/utf8.h>

namespace ward::instance {

namespace fs = std::filesystem;

std::string import_display_name(fs::path const& folder)
{
    auto path = folder;
    // "/srv/palworld/" names the folder "palworld".
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    auto const name = path.filename().string();
    // "/" has no file name and gets the fallback, as does a name that is not valid UTF-8 from end
    // to end.
    if (name.empty() || name == "." || name == ".." || rt::utf8::valid_prefix_length(name) != name.size())
        return "Imported Server";
    return name;
}

// Compares the entry's text before and after the set, so a key is listed when it was added or
// altered, not when the same text was written again.
core::CoreErrorOr<void> set_ini_value_tracked(core::ini::IniDoc& doc, std::string_view key, core::ini::IniValue const& value, std::vector<std::string>& changed)
{
    auto raw_text = [&]() -> std::optional<std::string> {
        if (auto const* entry = core::ini::ini_doc_lookup(doc, key))
            return entry->value;
        return std::nullopt;
    };
    auto const before = raw_text();
    if (auto set = core::ini::set_ini_value(doc, key, value); !set)
        return set;
    if (raw_text() != before)
        changed.emplace_back(key);
    return {};
}

// Stops at the first refusal with earlier keys already changed, so a caller must drop the document
// on failure.
core::CoreErrorOr<std::vector<std::string>> force_import_settings(
    core::ini::IniDoc& doc, std::uint16_t game_port, std::uint16_t rest_port, std::optional<std::string> const& new_admin_password)
{
    using core::ini::IniValue;
    std::vector<std::string> changed;
    TRY_VOID(set_ini_value_tracked(doc, "RESTAPIEnabled", IniValue::of_bool(true), changed));
    TRY_VOID(set_ini_value_tracked(doc, "RESTAPIPort", IniValue::of_int(rest_port), changed));
    TRY_VOID(set_ini_value_tracked(doc, "PublicPort", IniValue::of_int(game_port), changed));
    // NB: set_ini_value redacts the password's text in its refusals.
    if (new_admin_password)
        TRY_VOID(set_ini_value_tracked(doc, "AdminPassword", IniValue::quoted(*new_admin_password), changed));
    return changed;
}

} // namespace ward::instance

// "manifest.json": its written form and its strict reading.

#include <fmt/format.h>
#include <set>
#include <ward/core/backup/archive_format.h>

#include <sys/stat.h>

namespace ward::core::backup {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type writes keys in the order they are set here. An absent instance id or build
// id is written as null, which parse_manifest_json reads back as absent.
CoreErrorOr<std::string> write_manifest_json(BackupManifest const& manifest)
{
    try {
        OrderedJson out = OrderedJson::object();
        out["schema_version"] = manifest.schema_version;
        out["slug"] = manifest.slug;
        out["instance_id"] = manifest.instance_id ? OrderedJson(manifest.instance_id->text()) : OrderedJson(nullptr);
        out["world_guid"] = manifest.world_guid;
        out["buildid"] = manifest.buildid ? OrderedJson(*manifest.buildid) : OrderedJson(nullptr);
        out["created_utc_ms"] = manifest.created_utc_ms;
        OrderedJson files = OrderedJson::array();
        for (auto const& file : manifest.files) {
            OrderedJson entry = OrderedJson::object();
            entry["path"] = file.path;
            entry["size"] = file.size;
            entry["sha256"] = file.sha256;
            files.push_back(std::move(entry));
        }
        out["files"] = std::move(files);
        // Keys that the parser did not know are written after the known ones. Each value goes
        // through text to turn into the ordered type. A key here that matched a known one would
        // replace it, so `extra` must hold unknown keys only, as the parser ensures.
        for (auto const& [key, value] : manifest.extra)
            out[key] = OrderedJson::parse(value.dump());
        return out.dump(2);
    } catch (nlohmann::json::exception const& error) {
        // Reached, for example, when a slug or path is not valid UTF-8, because dump throws on
        // such a string.
        return fail(CoreError::json(error.what()));
    }
}

namespace {

std::string type_name(Json const& value)
{
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return "a boolean";
    if (value.is_number_float())
        return "a floating point number";
    // is_number_integer is true for signed and unsigned values alike, so the unsigned test has to
    // tell them apart.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? "an unsigned integer" : "a negative integer";
    if (value.is_string())
        return "a string";
    if (value.is_array())
        return "an array";
    return "an object";
}

// The range is checked after the type, so the two faults read differently. A number written as
// 7.0, or one too large for 64 bits, is parsed as floating point and refused as the wrong type.
std::expected<std::uint64_t, std::string> read_u64(Json const& value, std::string_view field, std::uint64_t max = UINT64_MAX)
{
    // The parser stores a number without a minus sign as unsigned. The second test lets in a
    // signed value that is not below zero, such as -0, which reads as 0.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::unexpected(fmt::format("invalid type for field `{}`: {}, expected an unsigned integer", field, type_name(value)));
    auto v = value.get<std::uint64_t>();
    if (v > max)
        return std::unexpected(fmt::format("invalid value for field `{}`: {}, expected at most {}", field, v, max));
    return v;
}

std::expected<std::string, std::string> read_string(Json const& value, std::string_view field)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type for field `{}`: {}, expected a string", field, type_name(value)));
    return value.get<std::string>();
}

// An entry may be an object with named fields or an array holding path, size and sha256 in that
// order. Both forms only set the three pointers, and the type checks after them are shared. The
// index serves the messages, as in files[2].size.
std::expected<BackupFile, std::string> read_file_entry(Json const& value, std::size_t index)
{
    BackupFile file;
    std::string where = fmt::format("files[{}]", index);
    Json const* path = nullptr;
    Json const* size = nullptr;
    Json const* sha = nullptr;
    if (value.is_object()) {
        // Other keys in an entry are ignored and, unlike those of the document itself, not kept.
        for (auto const& [key, member] : value.items()) {
            if (key == "path")
                path = &member;
            else if (key == "size")
                size = &member;
            else if (key == "sha256")
                sha = &member;
        }
        // When several fields are missing, the first in this order is the one reported.
        for (auto [field, pointer] : { std::pair { "path", path }, std::pair { "size", size }, std::pair { "sha256", sha } })
            if (!pointer)
                return std::unexpected(fmt::format("missing field `{}` in {}", field, where));
    } else if (value.is_array()) {
        if (value.size() != 3)
            return std::unexpected(fmt::format("invalid length {} for {}, expected an array of 3 elements", value.size(), where));
        path = &value[0];
        size = &value[1];
        sha = &value[2];
    } else {
        return std::unexpected(fmt::format("invalid type for {}: {}, expected an object or an array of 3 elements", where, type_name(value)));
    }
    auto p = read_string(*path, where + ".path");
    if (!p)
        return std::unexpected(p.error());
    auto s = read_u64(*size, where + ".size");
    if (!s)
        return std::unexpected(s.error());
    auto h = read_string(*sha, where + ".sha256");
    if (!h)
        return std::unexpected(h.error());
    return BackupFile { std::move(*p), *s, std::move(*h) };
}

// Decides both which repeated keys are errors and which keys go into `extra`. A field added to the
// manifest must be added here too, or its value would also be kept as an unknown key and written
// out a second time over the first.
bool is_known_key(std::string_view key)
{
    for (std::string_view known : { "schema_version", "slug", "instance_id", "world_guid", "buildid", "created_utc_ms", "files" })
        if (key == known)
            return true;
    return false;
}

} // namespace

// Syntax errors are reported before duplicates, and both before any missing or mistyped field. The
// first problem found ends the reading.
std::expected<BackupManifest, std::string> parse_manifest_json(std::string_view text)
{
    // A known key given twice is an error; an unknown one keeps its later value. The reader's callback sees every
    // key with its nesting depth: 1 for the document's own keys, 3 for the keys of a `files` element object.
    std::optional<std::string> duplicate;
    std::set<std::string> top_keys;
    std::set<std::string> element_keys;
    std::string current_top_key;
    // Duplicates must be caught during parsing, since the finished document holds one value per
    // key. The callback only watches: it returns true throughout, so nothing is dropped. The first
    // duplicate seen is the one reported.
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && parsed.is_string()) {
            auto const& key = parsed.get_ref<std::string const&>();
            if (depth == 1) {
                // Remembered so that deeper events can be tied to the top-level key they lie
                // under.
                current_top_key = key;
                if (is_known_key(key) && !top_keys.insert(key).second && !duplicate)
                    duplicate = key;
            } else if (depth == 3 && current_top_key == "files") {
                if ((key == "path" || key == "size" || key == "sha256") && !element_keys.insert(key).second && !duplicate)
                    duplicate = key;
            }
        } else if (event == Json::parse_event_t::object_start && depth == 2 && current_top_key == "files") {
            // Each element starts with no keys seen. Without this, the second file's path would
            // count as a duplicate of the first's. The start of an element's object is reported at
            // depth 2, one less than its keys.
            element_keys.clear();
        }
        return true;
    };
    Json document;
    try {
        // The last two arguments make syntax errors throw and comments count as syntax errors.
        document = Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (duplicate)
        return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!document.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a manifest object", type_name(document)));

    BackupManifest manifest;
    auto find = [&](std::string_view key) -> Json const* {
        auto it = document.find(key);
        return it == document.end() ? nullptr : &*it;
    };
    // A missing version leaves the manifest's default in place, but a null is refused. The 32-bit
    // maximum makes the cast below lossless.
    if (auto const* v = find("schema_version")) {
        auto version = read_u64(*v, "schema_version", UINT32_MAX);
        if (!version)
            return std::unexpected(version.error());
        manifest.schema_version = static_cast<std::uint32_t>(*version);
    }
    for (auto [key, out] : { std::pair { "slug", &manifest.slug }, std::pair { "world_guid", &manifest.world_guid } }) {
        auto const* v = find(key);
        if (!v)
            return std::unexpected(fmt::format("missing field `{}`", key));
        auto s = read_string(*v, key);
        if (!s)
            return std::unexpected(s.error());
        *out = std::move(*s);
    }
    // Null and absent mean the same for this field and for `buildid`. Any other value must parse,
    // or the whole manifest is refused.
    if (auto const* v = find("instance_id"); v && !v->is_null()) {
        auto s = read_string(*v, "instance_id");
        if (!s)
            return std::unexpected(s.error());
        auto id = InstanceId::parse(*s);
        if (!id)
            return std::unexpected(fmt::format("invalid value for field `instance_id`: \"{}\" is not UUID text", *s));
        manifest.instance_id = *id;
    }
    if (auto const* v = find("buildid"); v && !v->is_null()) {
        auto b = read_u64(*v, "buildid");
        if (!b)
            return std::unexpected(b.error());
        manifest.buildid = *b;
    }
    auto const* created = find("created_utc_ms");
    if (!created)
        return std::unexpected(std::string("missing field `created_utc_ms`"));
    auto created_ms = read_u64(*created, "created_utc_ms");
    if (!created_ms)
        return std::unexpected(created_ms.error());
    manifest.created_utc_ms = *created_ms;
    auto const* files = find("files");
    if (!files)
        return std::unexpected(std::string("missing field `files`"));
    if (!files->is_array())
        return std::unexpected(fmt::format("invalid type for field `files`: {}, expected an array", type_name(*files)));
    manifest.files.reserve(files->size());
    for (std::size_t i = 0; i < files->size(); ++i) {
        auto file = read_file_entry((*files)[i], i);
        if (!file)
            return std::unexpected(file.error());
        manifest.files.push_back(std::move(*file));
    }
    // Unknown keys are carried along, so that write_manifest_json can write them out again.
    for (auto const& [key, value] : document.items())
        if (!is_known_key(key))
            manifest.extra[key] = value;
    return manifest;
}

// The record's total comes from the sizes the manifest states, while `archive_bytes` is the size
// of the archive file as the caller measured it.
BackupInfo backup_info_from_manifest(std::filesystem::path const& archive, BackupManifest const& manifest, std::uint64_t archive_bytes)
{
    BackupInfo info;
    info.path = archive;
    info.slug = manifest.slug;
    info.world_guid = manifest.world_guid;
    info.buildid = manifest.buildid;
    info.created_utc_ms = manifest.created_utc_ms;
    info.instance_id = manifest.instance_id;
    // A count too large for 32 bits is held at the maximum instead of wrapping to a small number.
    info.file_count = manifest.files.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(manifest.files.size());
    // The room left is compared before adding, so the sum cannot wrap. With 10 bytes of room, a
    // file of 10 reaches the maximum exactly and one of 20 is held there.
    for (auto const& file : manifest.files)
        info.total_bytes = file.size > UINT64_MAX - info.total_bytes ? UINT64_MAX : info.total_bytes + file.size;
    info.archive_bytes = archive_bytes;
    return info;
}

// Measures the file now at the path. A failure gives a size of 0 rather than an error.
BackupInfo backup_info_for_archive(std::filesystem::path const& archive, BackupManifest const& manifest)
{
    std::error_code ec;
    auto length = std::filesystem::file_size(archive, ec);
    return backup_info_from_manifest(archive, manifest, ec ? 0 : static_cast<std::uint64_t>(length));
}

// Measures the open descriptor, so the size belongs to the file whose manifest was read even if
// the path has been replaced since. Here too a failure gives 0.
BackupInfo backup_info_for_archive(std::filesystem::path const& archive, BackupManifest const& manifest, int file)
{
    struct stat info {};
    bool const sized = ::fstat(file, &info) == 0;
    return backup_info_from_manifest(archive, manifest, sized ? static_cast<std::uint64_t>(info.st_size) : 0);
}

} // namespace ward::core::backup

#include <ward/core/runtime_record/runtime_record.h>

#include <array>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>

// Reading a reattach record back. A record is trusted input only as far as its shape: a file another program
// wrote may be hostile, so depth is bounded before the parser sees it and every value's type and range is checked.

namespace ward::core {

namespace {

using Json = nlohmann::json;

constexpr std::size_t max_depth = 128;
constexpr std::size_t record_fields = 9;

/// Whether brackets nest deeper than the limit anywhere outside strings. Checked before parsing, so a hostile file
/// cannot drive the parser's recursion.
bool nests_too_deep(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char const c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

template<typename T>
std::optional<T> integer(Json const& value)
{
    auto read = rt::json::to_integer<T>(value, "value");
    if (!read)
        return std::nullopt;
    return *read;
}

std::optional<std::string> string(Json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

/// The nine values in the order of the array form.
std::optional<RuntimeRecord> from_values(std::array<Json const*, record_fields> const& values)
{
    RuntimeRecord record;
    auto schema = integer<std::uint32_t>(*values[0]);
    auto id_text = string(*values[1]);
    auto pid = integer<std::uint32_t>(*values[2]);
    auto start_time = integer<std::uint64_t>(*values[3]);
    auto exe = string(*values[4]);
    auto install_dir = string(*values[5]);
    auto rest_port = integer<std::uint16_t>(*values[6]);
    auto buildid = string(*values[7]);
    auto spawned_at = string(*values[8]);
    if (!schema || !id_text || !pid || !start_time || !exe || !install_dir || !rest_port || !buildid || !spawned_at)
        return std::nullopt;
    auto id = InstanceId::parse(*id_text);
    if (!id)
        return std::nullopt;
    record.schema = *schema;
    record.instance_id = *id;
    record.pid = *pid;
    record.process_start_time = *start_time;
    record.exe = std::move(*exe);
    record.install_dir = std::move(*install_dir);
    record.rest_port = *rest_port;
    record.buildid = std::move(*buildid);
    record.spawned_at_utc = std::move(*spawned_at);
    return record;
}

constexpr std::array<std::string_view, record_fields> field_names {
    "schema", "instance_id", "pid", "process_start_time", "exe", "install_dir", "rest_port", "buildid", "spawned_at_utc",
};

} // namespace

std::optional<RuntimeRecord> parse_runtime_record(std::string_view text)
{
    if (nests_too_deep(text))
        return std::nullopt;
    // A repeated key anywhere refuses the record.
    auto parsed = rt::json::parse(text, rt::json::Duplicates::Refuse);
    if (!parsed)
        return std::nullopt;

    std::array<Json const*, record_fields> values {};
    if (parsed->is_array()) {
        if (parsed->size() != record_fields)
            return std::nullopt;
        for (std::size_t i = 0; i < record_fields; ++i)
            values[i] = &(*parsed)[i];
        return from_values(values);
    }
    if (!parsed->is_object())
        return std::nullopt;
    for (std::size_t i = 0; i < record_fields; ++i) {
        auto found = parsed->find(field_names[i]);
        if (found == parsed->end())
            return std::nullopt;
        values[i] = &*found;
    }
    auto record = from_values(values);
    if (!record)
        return std::nullopt;
    // The boot id tells a pid of this boot from the same number after a reboot; records of older builds lack it.
    if (auto boot = parsed->find("boot_id"); boot != parsed->end() && !boot->is_null()) {
        if (!boot->is_string())
            return std::nullopt;
        record->boot_id = boot->get<std::string>();
    }
    // Both are absent from records of older builds: no keeper kept the server's status, and no stop was asked.
    if (auto kept = parsed->find("exit_status_file"); kept != parsed->end() && !kept->is_null()) {
        if (!kept->is_string())
            return std::nullopt;
        record->exit_status_file = std::filesystem::path(kept->get<std::string>());
    }
    if (auto stop = parsed->find("stop_requested"); stop != parsed->end() && !stop->is_null()) {
        if (!stop->is_boolean())
            return std::nullopt;
        record->stop_requested = stop->get<bool>();
    }
    return record;
}

std::optional<RuntimeRecord> load_runtime_record(std::filesystem::path const& data_root, InstanceId id)
{
    auto text = rt::read_file(runtime_record_path(data_root, id));
    if (!text)
        text = rt::read_file(legacy_runtime_record_path(data_root, id));
    if (!text)
        return std::nullopt;
    auto record = parse_runtime_record(*text);
    if (!record || record->schema != runtime_record_schema)
        return std::nullopt;
    return record;
}

} // namespace ward::core

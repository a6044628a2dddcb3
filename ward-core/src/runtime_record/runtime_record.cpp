/*
 * Turns the record of a spawned server into JSON, stores it under the data root and deletes it
 * again. Writing stamps the current schema, stages the JSON in a file, commits that, and only then
 * drops the legacy copy. The reader falls back to the legacy path when the current one cannot be
 * read, so writing and removal both have to deal with two names.
 */
#include <ward/core/runtime_record/runtime_record.h>

#include "../model/utf8.h"
#include <cerrno>
#include <optional>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/staged_file.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>
#include <ward/rt/log.h>
#include <ward/rt/utc_time.h>

namespace ward::core {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

CoreErrorOr<std::string> path_text(fs::path const& path, std::string_view what)
{
    // Linux paths are plain bytes while JSON text must be Unicode. A valid prefix shorter than the
    // whole path means a bad byte somewhere, and the path is refused rather than altered.
    if (utf8::valid_prefix_length(path.native()) != path.native().size())
        return fail(CoreError::json(fmt::format("the {} path is not valid Unicode, so it cannot be written to JSON", what)));
    return path.native();
}

} // namespace

std::string format_utc_seconds(std::chrono::system_clock::time_point when)
{
    return rt::format_rfc3339_utc(when, rt::SubSecondDigits::None);
}

CoreErrorOr<Json> runtime_record_to_json(RuntimeRecord const& record)
{
    Json object {
        { "buildid", record.buildid },
        { "exe", TRY(path_text(record.exe, "executable")) },
        { "install_dir", TRY(path_text(record.install_dir, "install directory")) },
        { "instance_id", record.instance_id.text() },
        { "pid", record.pid },
        { "process_start_time", record.process_start_time },
        { "rest_port", record.rest_port },
        { "schema", record.schema },
        { "spawned_at_utc", record.spawned_at_utc },
    };
    // Unset optional fields are left out instead of written as null; parse_runtime_record takes a
    // missing key and a null alike as unset.
    if (record.boot_id)
        object["boot_id"] = *record.boot_id;
    if (record.exit_status_file)
        object["exit_status_file"] = TRY(path_text(*record.exit_status_file, "exit status file"));
    if (record.stop_requested)
        object["stop_requested"] = true;
    return object;
}

CoreErrorOr<void> write_runtime_record(fs::path const& data_root, RuntimeRecord const& record)
{
    // The caller's record stays untouched; only the stored copy gets the current schema, without
    // which load_runtime_record would drop it.
    auto with_schema = record;
    with_schema.schema = runtime_record_schema;
    auto value = TRY(runtime_record_to_json(with_schema));
    auto staged = TRY(stage_json_file(runtime_record_path(data_root, record.instance_id), value));
    TRY_VOID(commit_staged_file(std::move(staged)));

    // The legacy file goes only after the commit, so a failed write leaves the older record to
    // fall back on. Failing to delete it is only logged, because the reader tries the current path
    // first.
    auto legacy = legacy_runtime_record_path(data_root, record.instance_id);
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
        auto error = CoreError::io(fmt::format("could not delete {}: {}", legacy.string(), rt::errno_text(errno)), errno);
        rt::log::debug("ward_core::profile::store", "could not remove a legacy reattach record",
            { { "path", legacy.string() }, { "error", error } });
    }
    return {};
}

fs::path exit_status_path(fs::path const& data_root, InstanceId id)
{
    return runtime_record_path(data_root, id).parent_path() / (id.text() + ".exit");
}

CoreErrorOr<void> remove_runtime_records(fs::path const& data_root, InstanceId id)
{
    // Both names are tried even when the first cannot be deleted: a stale older record left behind would be read
    // again at the next start. The first failure is the one reported.
    std::optional<CoreError> first_failure;
    // The keeper's status file goes with the record: it is read only for the server the record names.
    for (auto const& path : { runtime_record_path(data_root, id), legacy_runtime_record_path(data_root, id), exit_status_path(data_root, id) }) {
        // A missing file counts as removed, so the call can be repeated. The unlink stands first
        // in the condition and therefore runs for every path, even once a failure is held.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first_failure)
            first_failure = CoreError::io(fmt::format("could not delete {}: {}", path.string(), rt::errno_text(errno)), errno);
    }
    if (first_failure)
        return fail(std::move(*first_failure));
    return {};
}

} // namespace ward::core

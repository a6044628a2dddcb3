#include <ward/core/profile/staged_file.h>

#include <atomic>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/sweep/leftovers.h>
#include "profile/store_io.h"

namespace ward::core {

namespace fs = std::filesystem;

CoreError profile_files::io_failure(std::string_view what, fs::path const& path, int saved_errno)
{
    return CoreError::io(fmt::format("could not {} {}: {}", what, path.string(), rt::errno_text(saved_errno)), saved_errno);
}

namespace {

// One counter for every staged file of the process, so two staged writes never share a temporary name.
std::atomic<std::uint64_t> staging_sequence { 0 };

using profile_files::io_failure;

// The verb of the core's text for a failed step of rt::stage_file.
std::string_view stage_step(std::string_view call)
{
    if (call == "open")
        return "create";
    if (call == "fchmod")
        return "set the mode of";
    if (call == "fsync")
        return "flush";
    return call; // "write", "close"
}

} // namespace

CoreErrorOr<std::string> print_json_record(nlohmann::json const& value)
{
    try {
        return value.dump(2);
    } catch (nlohmann::json::exception const& error) {
        return fail(CoreError::json(fmt::format("the record cannot be written as JSON: {}", error.what())));
    }
}

CoreErrorOr<StagedFile> stage_json_file(fs::path const& target, nlohmann::json const& value)
{
    auto folder = target.parent_path();
    TRY_VOID(create_private_directories(folder));
    sweep::sweep_leftovers_of(target); // What an interrupted write of this record left.

    auto sequence = staging_sequence.fetch_add(1, std::memory_order_relaxed);
    auto temporary = target;
    temporary += fmt::format(".tmp.{}.{}", ::getpid(), sequence);

    auto text = TRY(print_json_record(value));

    // NB: the profile holds a password; stage_file sets the mode even over the umask.
    auto staged = rt::stage_file(target, temporary, text, instance_file_mode);
    if (!staged)
        return fail(io_failure(stage_step(staged.error().call), temporary, staged.error().code));
    return std::move(staged).value();
}

CoreErrorOr<void> commit_staged_file(StagedFile staged)
{
    auto target = staged.target_path();
    if (auto committed = std::move(staged).commit("ward_core::profile::store"); !committed)
        return fail(io_failure("replace", target, committed.error().code));
    return {};
}

} // namespace ward::core

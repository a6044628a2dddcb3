/*
 * Replaces the program folder with a downloaded build and starts it. The staged archive is hashed
 * again, an attempt marker is written, the archive is unpacked beside the program folder, and the
 * two folders are exchanged before the new program is spawned. From the creation of the unpack
 * folder up to the spawn, a reported failure goes through one lambda that undoes what was done so
 * far. The marker's writer and reader are here too; install_status uses the reader to tell whether
 * the update took.
 */
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/updater/installer_launch.h>
#include <hostwarden/updater/staged_installer.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/child_descriptors.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>
#include <ward/steam/download/extract.h>

extern char** environ;

namespace hostwarden::updater {

namespace {

namespace log = ward::rt::log;
namespace fs = std::filesystem;

// The new program folder holds at most this much once unpacked.
constexpr std::uint64_t unpacked_cap = 1ull << 30;

// The wording extract_archive gets for this kind of archive. The fields are filled by position, so
// the order of the strings counts.
constexpr ward::steam::ArchiveWords update_archive_words {
    "update archive",
    "update extraction",
    "update extraction root",
    "a genuine Hostwarden release is a small fraction of that",
    "a genuine Hostwarden release is a handful of files",
    "a genuine Hostwarden release holds only plain files and folders",
};

// Empty when the file can't be read, which launch_installer treats like a wrong digest.
std::optional<std::string> file_digest(fs::path const& path)
{
    auto bytes = ward::rt::read_file(path);
    if (!bytes)
        return std::nullopt;
    return release_trust::sha256_hex(*bytes);
}

// Starts the new build in a session of its own, holding only the standard streams: the bridge's port and the
// page's connections end with this process. The new build waits for this process to end before it takes over.
std::expected<pid_t, int> spawn_new_build(fs::path const& program, std::vector<std::string> const& arguments)
{
    // posix_spawn wants arrays of pointers that end in null, so args and env own the text while
    // argv and envp only point into it. The pointers are collected after the strings are all in
    // place, because a vector that grows moves its strings and would leave pointers to short ones
    // dangling.
    std::vector<std::string> args { program.string() };
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    constexpr std::string_view marker = "HOSTWARDEN_UPDATED_FROM_PID=";
    std::vector<std::string> env;
    // An inherited copy of the variable is dropped before the new one is added. After two updates
    // in a row the environment would otherwise hold it twice, with the older process id first.
    for (char** entry = environ; entry && *entry; ++entry)
        if (!std::string_view { *entry }.starts_with(marker))
            env.emplace_back(*entry);
    env.push_back(std::string(marker) + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    ward::rt::ChildDescriptors descriptors;
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, program.c_str(), descriptors.actions(), &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (failed != 0)
        return std::unexpected(failed);
    return pid;
}

} // namespace

std::string write_install_marker(InstallMarker const& marker)
{
    nlohmann::ordered_json json;
    json["from"] = marker.from;
    json["to"] = marker.to;
    // Left out when there is no path; the reader takes a missing key and a null alike.
    if (marker.staged_installer)
        json["staged_installer"] = *marker.staged_installer;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

std::optional<InstallMarker> read_install_marker(std::string_view bytes)
{
    // A repeated key must not pass: count the keys as the parser meets them.
    std::map<std::string, int> seen;
    bool repeated = false;
    int depth = 0;
    // A parsed object holds one value per key, so a repeat can't be seen afterwards. Depth is 1
    // inside the outer object, so only its own keys are counted: a second "to" there makes the
    // marker invalid, while a repeat inside a nested object does not.
    auto callback = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        (void)d;
        if (event == nlohmann::json::parse_event_t::object_start)
            ++depth;
        else if (event == nlohmann::json::parse_event_t::object_end)
            --depth;
        else if (event == nlohmann::json::parse_event_t::key && depth == 1 && ++seen[value.get<std::string>()] > 1)
            repeated = true;
        // True keeps the value; the callback only watches and filters nothing.
        return true;
    };
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is refused below.
    auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), callback, false);
    if (json.is_discarded() || !json.is_object() || repeated)
        return std::nullopt;
    auto from = json.find("from");
    auto to = json.find("to");
    if (from == json.end() || to == json.end() || !from->is_string() || !to->is_string())
        return std::nullopt;
    InstallMarker marker { from->get<std::string>(), to->get<std::string>(), std::nullopt };
    // The path is optional, but a value of another type makes the whole marker invalid, not just
    // this field.
    if (auto staged = json.find("staged_installer"); staged != json.end() && !staged->is_null()) {
        if (!staged->is_string())
            return std::nullopt;
        marker.staged_installer = staged->get<std::string>();
    }
    return marker;
}

// Version 1.2.3 gives hostwarden-1.2.3-x86_64-linux, the top folder that launch_installer expects
// in the archive.
std::string archive_folder_name(std::string_view version) { return "hostwarden-" + std::string(version) + "-x86_64-linux"; }

// Decides whether an update may swap this folder: it must be a real directory owned by the
// effective user and hold the mark as a regular file. lstat doesn't follow links, so a program
// folder that is itself a symbolic link is refused.
bool program_folder_replaceable(fs::path const& program_folder)
{
    struct stat st {};
    if (::lstat(program_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    auto mark = program_folder / program_folder_mark;
    if (::lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto parent = program_folder.parent_path();
    // The parent must be writable too, because the folder for the new build is created there and
    // the exchange changes its entries.
    return ::access(parent.c_str(), W_OK | X_OK) == 0 && ::access(program_folder.c_str(), W_OK | X_OK) == 0;
}

// Returns nothing once the new build was started, otherwise the sentence to show. It does long
// disk work, so run_install calls it on the blocking pool.
std::optional<std::string> launch_installer(InstallContext& install, UpdaterContext const& updater, release_trust::CheckedRelease const& release,
    std::optional<fs::path> const& data_root)
{
    auto const& policy = updater.policy;
    // Taken out of the context, so the staged file now belongs to this scope and goes with it
    // unless keep is called.
    auto staged = install.take();
    if (!staged)
        return std::string(launch_failure_sentence);
    auto bytes = read_locked_installer(*staged);
    if (!bytes)
        return std::string(launch_failure_sentence);
    auto const& entry = release.catalog.release;
    // Hashes the very bytes that are unpacked below, so a file that changed after the download
    // checks ends here, before anything on disk is touched.
    if (!ward::rt::equals_ignoring_ascii_case(release_trust::sha256_hex(*bytes), entry.installer_sha256)) {
        log::error(log_target, "the locked installer digest changed before launch");
        return std::string(changed_file_sentence);
    }
    std::optional<fs::path> marker_path = data_root ? std::optional(install_marker_path(*data_root)) : std::nullopt;
    // Written before any folder is changed, so that a launch after a break midway finds it. A
    // failed write is only logged: it costs the later status message, not the update.
    if (marker_path) {
        InstallMarker marker { updater.running_version, release.offer.version, staged->path().string() };
        if (auto written = ward::rt::write_file_atomically(*marker_path, write_install_marker(marker)); !written)
            log::warn(log_target, "could not record the install attempt marker", { { "error", written.error().message } });
    }

    auto const program_folder = policy.program_folder;
    // Lies in the same parent as the program folder, since a rename can't cross filesystems. The
    // random suffix keeps it apart from a folder left by an earlier attempt.
    auto const sibling = fs::path(program_folder.string() + ".update-" + random_alnum_suffix());
    // True only while the new build sits in the program folder without having been started; it
    // tells the lambda below to swap back.
    bool exchanged = false;
    // The order matters: after the exchange the sibling holds the old build, so swapping back has
    // to come before the sibling is removed. The marker is removed as well, or the next status
    // query would report an interrupted update for a failure already shown.
    auto failed = [&](std::string error) -> std::optional<std::string> {
        if (exchanged && policy.exchange(sibling / archive_folder_name(release.offer.version), program_folder) != 0)
            log::error(log_target, "the program folder could not be swapped back after a failed update", { { "path", program_folder.string() } });
        std::error_code ignored;
        fs::remove_all(sibling, ignored);
        log::error(log_target, "the update installer could not be started", { { "error", error } });
        if (marker_path && ::unlink(marker_path->c_str()) != 0 && errno != ENOENT)
            log::warn(log_target, "could not remove the install attempt marker", { { "error", ward::rt::errno_text(errno) } });
        return std::string(launch_failure_sentence); // `staged` goes with this scope: the file is deleted.
    };

    // mkdir fails on an existing name, so unpacking starts in a new, empty folder.
    if (::mkdir(sibling.c_str(), 0755) != 0)
        return failed("could not create " + sibling.string() + ": " + ward::rt::errno_text(errno));
    auto const folder_name = archive_folder_name(release.offer.version);
    auto const program_entry = folder_name + "/" + std::string(program_file_name);
    std::string_view const executables[] = { program_entry };
    std::atomic<bool> never { false };
    auto span = std::span(reinterpret_cast<std::byte const*>(bytes->data()), bytes->size());
    if (auto unpacked = ward::steam::extract_archive(span, sibling, unpacked_cap, never, {}, executables, update_archive_words); !unpacked)
        return failed("the update archive could not be unpacked: " + unpacked.error().message);
    bytes->clear();
    auto const new_folder = sibling / folder_name;
    if (!std::filesystem::is_regular_file(new_folder / program_folder_mark))
        return failed("the update archive does not hold a program folder");
    // The catalog entry has two digests: the archive's, compared above, and the program's,
    // compared here on the unpacked file before it is put in place.
    auto program_digest = file_digest(new_folder / program_file_name);
    if (!program_digest || !ward::rt::equals_ignoring_ascii_case(*program_digest, entry.pe_image_sha256))
        return failed("the unpacked program is not the one the release catalog names");
    // Afterwards new_folder holds the old build, which is why the same call with the same paths
    // can swap it back.
    if (int error = policy.exchange(new_folder, program_folder); error != 0)
        return failed("the program folder could not be exchanged: " + ward::rt::errno_text(error));
    exchanged = true;
    // The path leads through the program folder, not the sibling, because the exchange has just
    // put the new program there.
    auto spawned = spawn_new_build(program_folder / program_file_name, policy.arguments);
    if (!spawned)
        return failed("the new build could not be started: " + ward::rt::errno_text(spawned.error()));
    // The new build now runs from the program folder, so it must not be swapped out any more.
    exchanged = false;
    std::error_code ignored;
    fs::remove_all(sibling, ignored); // The old build's files.
    // Stops this scope from deleting the staged file; install_status in the new build removes it
    // by the path in the marker.
    staged->keep();
    log::info(log_target, "the new build was started; this process ends", { { "pid", std::to_string(*spawned) } });
    if (policy.exit_process)
        policy.exit_process();
    return std::nullopt;
}

} // namespace hostwarden::updater

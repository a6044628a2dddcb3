/*
 * Takes over a server folder that already exists on disk and registers it as a managed instance.
 * The coroutine checks the folder on the blocking pool, asks the process table whether a server
 * runs from it, and only then starts a second pool job for the registration. That job holds the
 * change lock from the snapshot of the entries to the insertion, so two imports cannot both claim
 * one folder, slug or port. A refusal before the profile is saved has written nothing; if the
 * settings write fails after that, the profile is deleted again.
 */
#include <ward/instance/manager/import_instance.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <ward/core/ini/write.h>
#include <ward/core/model/validation.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/create.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Stands when no settings file was found, or when its ServerPlayerMaxNum is missing or outside 0
// to 255.
constexpr std::uint8_t default_max_players = 32;

/// Whether a program of this platform's server is in the folder.
bool holds_platform_server(fs::path const& folder)
{
    // The shared list also names the Windows program, which is passed over here: a folder holding
    // just PalServer.exe is refused.
    for (auto const& program : server_program_names()) {
        std::error_code error;
        // With the error_code overload a path that cannot be looked at counts as not there instead
        // of throwing.
        if (program.platform == ServerPlatform::Linux && fs::is_regular_file(folder / program.path, error))
            return true;
    }
    return false;
}

/// Steps before the process table is asked; they change nothing. Blocking: pool only.
core::CoreErrorOr<void> check_import_folder(fs::path const& path)
{
    // Comes first so that the checks below never resolve a relative path against the working
    // directory.
    TRY_VOID(validate_install_folder(path));
    std::error_code error;
    // Also false when the look itself fails, so a folder that cannot be inspected gets this same
    // message.
    if (!fs::is_directory(path, error))
        return core::fail(core::CoreError::invalid_spec(fmt::format("import path {} does not exist or is not a directory", path.string())));
    if (!holds_platform_server(path)) {
        // The message names just the first program of the list, though either Linux program would
        // have passed.
        return core::fail(core::CoreError::invalid_spec(
            fmt::format("{} not found in {} — this does not look like a PalServer install", server_program_names().front().path, path.string())));
    }
    return {};
}

/// Only a file that is certainly not there is seeded: any other failure to look leaves the load to report it,
/// rather than writing defaults over settings that could not be read.
bool settings_file_absent(fs::path const& path)
{
    struct stat info { };
    // errno means something only after stat has failed, so the order of the two tests matters. A
    // missing parent folder gives ENOENT too and counts as absent, while a permission error does
    // not.
    return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// `found` steers two later choices: whether values are read from the document, and whether its
// folder must be created before the write.
struct SettingsSource {
    core::ini::IniDoc document;
    bool found { false };
    std::uint32_t adopted { 0 };
};

// Gives the install's own settings file if there is one, otherwise the defaults shipped in the
// install's root folder, with a warning. A file that exists but cannot be loaded fails the import.
core::CoreErrorOr<SettingsSource> read_import_settings(fs::path const& install_dir, std::vector<std::string>& warnings)
{
    auto const ini_path = core::settings_ini_path(install_dir);
    if (!settings_file_absent(ini_path)) {
        auto document = TRY(core::load_settings_ini(ini_path));
        // Clamped before the cast, so a count beyond 32 bits cannot wrap round to a small one.
        auto const adopted = static_cast<std::uint32_t>(std::min<std::size_t>(document.entries.size(), std::numeric_limits<std::uint32_t>::max()));
        return SettingsSource { std::move(document), true, adopted };
    }
    warnings.push_back(fmt::format("no PalWorldSettings.ini found at {}; imported as a fresh install with default settings", ini_path.string()));
    auto const defaults = install_dir / "DefaultPalWorldSettings.ini";
    auto text = rt::read_file(defaults);
    if (!text) {
        return core::fail(core::CoreError::invalid_spec(
            fmt::format("cannot seed settings from {} ({}); this install is missing its shipped defaults", defaults.string(), text.error().message)));
    }
    auto document = core::ini::parse_settings_ini(*text);
    if (!document)
        return core::fail(core::CoreError::invalid_spec(fmt::format("{}: {}", defaults.string(), document.error().message())));
    // Seeded defaults are not settings taken over from the user, so the adopted count stays 0.
    return SettingsSource { std::move(*document), false, 0 };
}

core::CoreErrorOr<void> write_import_settings(fs::path const& install_dir, core::ini::IniDoc const& document, bool seeded)
{
    auto const ini_path = core::settings_ini_path(install_dir);
    // A settings file that was found proves its folder exists; a seeded one may still lack it.
    if (seeded) {
        std::error_code error;
        // A folder that is already there sets no error.
        fs::create_directories(ini_path.parent_path(), error);
        if (error)
            return core::fail(core::CoreError::io(fmt::format("could not create {}: {}", ini_path.parent_path().string(), error.message()), error.value()));
    }
    return core::ini::save_settings_ini(ini_path, document);
}

// Cannot fail the import: without a service, on a read error or without a manifest it adds a
// warning and leaves the report's buildid as it was.
void read_installed_build(core::SteamOps* steam, fs::path const& install_dir, ImportReport& report)
{
    constexpr std::string_view unknown = "unknown buildid — updates will reinstall";
    if (!steam) {
        report.warnings.push_back(fmt::format("installed buildid could not be read (no SteamCMD service is set up); {}", unknown));
        return;
    }
    auto build = steam->installed_buildid(install_dir);
    // Two layers: the outer result says whether the read worked, the inner optional whether a
    // manifest was there, hence the double dereference below.
    if (!build)
        report.warnings.push_back(fmt::format("installed buildid could not be read ({}); {}", build.error().text(), unknown));
    else if (!*build)
        report.warnings.push_back(fmt::format("no Steam app manifest found for this install; {}", unknown));
    else
        report.buildid = **build;
}

std::string joined(std::vector<std::string> const& keys) { return fmt::format("{}", fmt::join(keys, ",")); }

/// Everything of an import up to the inserted entry, under one hold of the change lock; the entries lock only for
/// the snapshot and the insertion. Blocking: pool only.
core::CoreErrorOr<ImportedInstance> register_imported_instance(InstanceManager& manager, ImportRequest const& request)
{
    auto const& path = request.path;
    // Must come before the snapshot: otherwise another change could insert an entry that the
    // folder, port and slug checks below never see.
    auto changing = manager.lock_changes();
    auto const entries = manager.entries_snapshot();
    if (auto const* other = find_instance_by_install_dir(entries, path)) {
        return core::fail(core::CoreError::invalid_spec(
            fmt::format("{} is already managed as instance {} ({})", path.string(), other->spec.slug, other->spec.id.text())));
    }
    auto taken = collect_used_ports(entries);

    ImportReport report;
    auto settings = TRY(read_import_settings(path, report.warnings));
    report.adopted_settings = settings.adopted;
    auto& document = settings.document;
    // Seeded defaults are not asked for values: with `found` false each lookup gives an empty
    // result, so the name, player count, password and ports take the fallbacks below.
    auto const from_file = [&](auto read, std::string_view key) { return settings.found ? read(document, key) : decltype(read(document, key)) {}; };

    std::string name;
    // The request's name wins, then ServerName from an existing file, then the folder's name.
    if (request.name)
        name = *request.name;
    else if (auto server_name = from_file(core::ini::ini_get_str, "ServerName"))
        name = std::move(*server_name);
    else
        name = import_display_name(path);

    std::uint8_t max_players = default_max_players;
    // The range test guards the cast: 16 is taken as it is, but 300 would become 44, so it leaves
    // the default of 32.
    if (auto wanted = from_file(core::ini::ini_get_int, "ServerPlayerMaxNum"); wanted && *wanted >= 0 && *wanted <= 255)
        max_players = static_cast<std::uint8_t>(*wanted);
    std::optional<std::string> admin_password;
    // An empty stored password counts as none, so one is generated below.
    if (auto stored = from_file(core::ini::ini_get_str, "AdminPassword"); stored && !stored->empty())
        admin_password = std::move(stored);

    core::PortAssignment ports;
    ports.game = TRY(adopt_port(from_file(core::ini::ini_get_int, "PublicPort"), taken, default_game_port, "game", report.warnings));
    ports.rest = TRY(adopt_port(from_file(core::ini::ini_get_int, "RESTAPIPort"), taken, default_rest_port, "REST", report.warnings));
    // The query port is not looked up in the settings file; the search starts from the default.
    ports.query = TRY(next_free_port(default_query_port, taken));

    std::optional<std::string> generated;
    if (!admin_password)
        generated = generate_admin_password();
    // Edits the document in memory only; the disk is touched after validation. The password entry
    // is handed over just when a new one was generated, so a stored one stays untouched.
    report.forced_keys = TRY(force_import_settings(document, ports.game, ports.rest, generated));

    core::InstanceSpec spec;
    spec.id = core::InstanceId::mint();
    spec.slug = TRY(unique_slug(slugify(name), collect_taken_slugs(entries)));
    spec.name = std::move(name);
    spec.install_dir = path;
    spec.ports = ports;
    spec.max_players = max_players;
    spec.public_lobby = request.public_lobby;
    // One of the two is always set, because a password is generated exactly when none was adopted.
    spec.admin_password = generated ? std::move(*generated) : std::move(*admin_password);
    spec.update_policy = core::UpdatePolicy { .automatic = false, .announce_secs = core::UpdatePolicy::default_announce_secs };
    // The last check before anything is written, so a spec that fails it leaves no trace on disk.
    TRY_VOID(core::validate_instance_spec(spec));

    // The profile goes first because it can be deleted again by its id, while nothing here could
    // undo an overwritten settings file.
    TRY_VOID(core::save_profile(manager.data_root(), spec));
    if (auto written = write_import_settings(path, document, !settings.found); !written) {
        // The caller still gets the write error; a failed cleanup is only logged.
        if (auto removed = core::delete_profile(manager.data_root(), spec.id); !removed) {
            rt::log::error(create_target, "the import failed and its half-written profile could not be removed",
                { { "instance", spec.id }, { "cleanup", removed.error() } });
        }
        return core::fail(std::move(written).error());
    }

    // Done before the entries lock is taken, to keep its disk access out from under that lock.
    read_installed_build(manager.services().steam.get(), path, report);

    auto held = manager.lock_entries();
    auto handle = manager.register_instance(held, InstanceRegistration { .spec = spec, .initial_state = InstanceState::stopped() });
    manager.arm_scheduler(held, spec);
    // The entry gets a copy of the spec, since the original is moved into the result on the next
    // line.
    held.entries().emplace(spec.id, InstanceEntry { spec, std::move(handle) });
    return ImportedInstance { std::move(spec), std::move(report) };
}

} // namespace

asio::awaitable<core::CoreErrorOr<ImportedInstance>> import_instance(std::shared_ptr<InstanceManager> manager, ImportRequest request)
{
    auto folder_checks = [path = request.path] { return check_import_folder(path); };
    auto checked = co_await rt::on_blocking_pool(std::move(folder_checks));
    if (!checked)
        co_return core::fail(std::move(checked).error());

    auto const path = request.path;
    auto processes = manager->services().process_control;
    // Idleness has to be proven, because the import rewrites the settings file: no process table
    // and a failed lookup both refuse.
    if (!processes) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "import refused: Hostwarden could not prove {} is idle (there is no process table to ask). Nothing was changed.", path.string())));
    }
    auto running = co_await processes->find_running_server(path);
    if (!running) {
        co_return core::fail(core::CoreError::invalid_spec(
            fmt::format("import refused: Hostwarden could not prove {} is idle ({}). Nothing was changed.", path.string(), running.error().text())));
    }
    if (*running) {
        co_return core::fail(core::CoreError::invalid_spec(fmt::format(
            "import refused: PalServer process {} is already running from {}. Stop it before importing this install; nothing was changed.", **running,
            path.string())));
    }

    // The entries lock is a plain mutex: the pool job takes it, so no runtime worker ever waits on it or on the
    // disk work done under it.
    auto under_lock = [manager, request = std::move(request)] { return register_imported_instance(*manager, request); };
    // The job shares ownership of the manager and owns the request, so both live until it ends.
    auto imported = co_await rt::on_blocking_pool(std::move(under_lock));
    if (!imported)
        co_return core::fail(std::move(imported).error());

    auto const& spec = imported->spec;
    // Log single fields, not the whole spec: it carries the admin password.
    rt::log::info(create_target, "instance imported",
        { { "instance", spec.id }, { "slug", spec.slug }, { "install_dir", spec.install_dir.string() }, { "forced_keys", joined(imported->report.forced_keys) } });
    co_return std::move(*imported);
}

} // namespace ward::instance

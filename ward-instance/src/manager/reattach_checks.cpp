#include <ward/instance/manager/reattach.h>

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <ward/instance/manager/same_path.h>
#include <ward/proc/platform.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

/// The Windows server's two names, as older records and imported installs carry them, and the Linux server's.
constexpr std::array<std::string_view, 4> server_executable_names {
    "PalServer-Win64-Shipping-Cmd.exe",
    "PalServer.exe",
    proc::server_executables.launcher,
    proc::server_executables.shipping_name,
};

bool has_parent_component(fs::path const& path)
{
    for (auto const& part : path)
        if (part == "..")
            return true;
    return false;
}

/// Every component of `folder`, then at least one more.
bool strictly_inside(fs::path const& path, fs::path const& folder)
{
    auto inner = path.begin();
    for (auto const& part : folder) {
        if (part.empty())
            continue; // A trailing separator.
        if (inner == path.end() || *inner != part)
            return false;
        ++inner;
    }
    while (inner != path.end() && inner->empty())
        ++inner;
    return inner != path.end();
}

ReattachVerdict stale(std::string why, bool drop_record = true) { return { ReattachVerdict::Kind::Stale, std::move(why), drop_record }; }
ReattachVerdict refused(std::string why) { return { ReattachVerdict::Kind::LiveRefused, std::move(why), false }; }

} // namespace

bool is_server_executable_name(std::string_view file_name)
{
    for (auto const name : server_executable_names)
        if (file_name == name)
            return true;
    return false;
}

ReattachChecks reattach_checks_of(InstanceManager const& manager)
{
    auto const& services = manager.services();
    ReattachChecks checks;
    checks.same_path = [](fs::path const& a, fs::path const& b) { return is_same_path(a, b); };
    if (services.process_functions) {
        checks.creation_time = services.process_functions->creation_time;
        checks.elevation = services.process_functions->elevation;
        checks.self_elevated = services.process_functions->self_elevated;
    }
    checks.file_kind = [](fs::path const& path) -> std::expected<fs::file_type, std::error_code> {
        std::error_code error;
        auto status = fs::status(path, error);
        if (error)
            return std::unexpected(error);
        return status.type();
    };
    checks.installed_buildid = [steam = services.steam](fs::path const& install_dir) -> core::CoreErrorOr<std::optional<std::uint64_t>> {
        if (!steam)
            return core::fail(core::CoreError::steam("no SteamCMD integration is configured"));
        return steam->installed_buildid(install_dir);
    };
    return checks;
}

ReattachVerdict check_reattach_record(core::RuntimeRecord const& record, core::InstanceSpec const& spec, ReattachChecks const& checks)
{
    auto const profile_dir = spec.install_dir.string();
    if (record.instance_id != spec.id)
        return stale(fmt::format("the reattach record is for instance {}, not {}", record.instance_id.text(), spec.id.text()));
    if (!checks.same_path || !checks.same_path(record.install_dir, spec.install_dir))
        return stale(fmt::format("the reattach record names install directory {} and this instance's is {}", record.install_dir.string(), profile_dir));
    if (record.rest_port != spec.ports.rest)
        return stale(fmt::format("the reattach record names REST port {} and this instance's is {}", record.rest_port, spec.ports.rest));
    if (!is_server_executable_name(record.exe.filename().string()) || has_parent_component(spec.install_dir) || has_parent_component(record.exe)
        || !strictly_inside(record.exe, spec.install_dir))
        return stale(fmt::format("the reattach record's executable ({}) is not a Palworld server binary inside {}", record.exe.string(), profile_dir));

    auto const pid = record.pid;
    auto const started = checks.creation_time ? checks.creation_time(pid) : CreationTime::cannot_tell();
    switch (started.answer) {
    case CreationTime::Answer::NoProcess:
        return stale(fmt::format("nothing holds pid {} any more, so the server this reattach record describes has exited; the record is being dropped and "
                                 "this instance is loading the ordinary way",
            pid));
    case CreationTime::Answer::CannotTell:
        return stale(fmt::format("the host would not say when the process holding pid {} started, so Hostwarden cannot tell a server it launched from a "
                                 "stranger; the reattach record is being kept and this instance is loading the ordinary way",
                         pid),
            false);
    case CreationTime::Answer::StartTime:
        if (started.start_time != record.process_start_time)
            return stale(fmt::format("pid {} is now a different process (recorded start time {}, the host reports {})", pid, record.process_start_time,
                started.start_time));
        break;
    }

    auto const exe = record.exe.string();
    auto kind = checks.file_kind ? checks.file_kind(record.exe) : std::unexpected(std::make_error_code(std::errc::function_not_supported));
    if (!kind)
        return refused(fmt::format("its server executable ({}) could not be read ({}), so Hostwarden cannot confirm the running process is the server it launched",
            exe, kind.error().message()));
    if (*kind != fs::file_type::regular)
        return refused(fmt::format("its server executable ({}) is not a file", exe));

    auto const elevation = checks.elevation ? checks.elevation(pid) : Elevation::Unknown;
    if (elevation == Elevation::Unknown)
        return refused(fmt::format(
            "Hostwarden could not tell whether the running server process (pid {}) is elevated, and it will not reconnect to one it cannot rule out", pid));
    if (elevation == Elevation::Yes && checks.self_elevated != Elevation::Yes)
        return refused(fmt::format("the running server process (pid {}) is elevated, and Hostwarden will not take over supervision of an elevated process "
                                   "from a record any non-elevated program could have written",
            pid));

    auto installed = checks.installed_buildid ? checks.installed_buildid(spec.install_dir)
                                              : core::fail(core::CoreError::steam("no SteamCMD integration is configured"));
    if (!installed)
        return refused(fmt::format("the installed build of {} could not be read ({}), so Hostwarden cannot confirm the running server matches it", profile_dir,
            installed.error().text()));
    if (!*installed)
        return refused(fmt::format("no Steam build is recorded as installed in {} any more", profile_dir));
    if (auto const build = std::to_string(**installed); build != record.buildid)
        return refused(fmt::format("the running server is build {} and {} now has build {} installed", record.buildid, profile_dir, build));
    return { ReattachVerdict::Kind::Proven, {}, false };
}

} // namespace ward::instance

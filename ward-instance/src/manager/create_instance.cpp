#include <ward/instance/manager/create_instance.h>

#include <fmt/format.h>
#include <utility>
#include <ward/core/ini/value.h>
#include <ward/core/model/validation.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/create.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

struct CreatedInstance {
    core::InstanceSpec spec;
    ActorHandle handle;
};

core::CoreError folder_already_used(InstanceEntry const& other, std::filesystem::path const& install_dir)
{
    return core::CoreError::invalid_spec(fmt::format(
        "That folder is already your server \"{}\" — two servers cannot share one folder, because they would overwrite each other's world save "
        "and settings. Give this one a different name, or a different install folder. (folder: {}, already used by {})",
        other.spec.name, install_dir.string(), other.spec.slug));
}

/// Everything of a create up to the inserted entry, under one hold of the change lock; the entries lock only for
/// the snapshot and the insertion. Blocking: pool only.
core::CoreErrorOr<CreatedInstance> register_created_instance(InstanceManager& manager, CreateInstance const& request)
{
    auto changing = manager.lock_changes();
    auto const entries = manager.entries_snapshot();
    TRY_VOID(validate_install_folder(request.install_root));
    auto slug = TRY(unique_slug(slugify(request.name), collect_taken_slugs(entries)));

    core::PortAssignment ports;
    if (request.ports) {
        TRY_VOID(validate_instance_ports(*request.ports, entries));
        ports = *request.ports;
    } else {
        ports = TRY(allocate_ports(collect_used_ports(entries)));
    }

    auto install_dir = request.install_root / slug;
    if (auto const* other = find_instance_by_install_dir(entries, install_dir))
        return core::fail(folder_already_used(*other, install_dir));
    TRY_VOID(inspect_install_folder(install_dir));

    core::InstanceSpec spec;
    spec.id = core::InstanceId::mint();
    spec.name = request.name;
    spec.slug = std::move(slug);
    spec.install_dir = std::move(install_dir);
    spec.ports = ports;
    spec.max_players = request.max_players;
    spec.public_lobby = request.public_lobby;
    spec.admin_password = generate_admin_password();
    spec.update_policy = core::UpdatePolicy { .automatic = false, .announce_secs = core::UpdatePolicy::default_announce_secs };
    TRY_VOID(core::validate_instance_spec(spec));
    // The install writes the name into the settings file: refused now rather than by a failed install later.
    TRY_VOID(core::ini::check_quoted_value_end("ServerName", spec.name));
    TRY_VOID(core::save_profile(manager.data_root(), spec));

    auto held = manager.lock_entries();
    auto handle = manager.register_instance(held, InstanceRegistration { .spec = spec, .initial_state = InstanceState::not_installed() });
    manager.arm_scheduler(held, spec);
    held.entries().emplace(spec.id, InstanceEntry { spec, handle });
    return CreatedInstance { std::move(spec), std::move(handle) };
}

} // namespace

asio::awaitable<core::CoreErrorOr<core::InstanceSpec>> create_instance(std::shared_ptr<InstanceManager> manager, CreateInstance request)
{
    // The locks are plain mutexes: the pool job takes them, so no runtime worker ever waits on them or on the disk
    // work done under the change lock.
    auto under_lock = [manager, request = std::move(request)] { return register_created_instance(*manager, request); };
    auto created = co_await rt::on_blocking_pool(std::move(under_lock));
    if (!created)
        co_return core::fail(std::move(created).error());

    auto const& spec = created->spec;
    rt::log::info(create_target, "instance created; installing",
        { { "instance", spec.id }, { "slug", spec.slug }, { "install_dir", spec.install_dir.string() }, { "game_port", spec.ports.game } });

    ActorCommand install = command::Install {};
    bool const queued = co_await created->handle.send(std::move(install));
    if (!queued)
        co_return core::fail(core::CoreError::proc(fmt::format("instance {}: its actor task is no longer running", spec.id.text())));
    co_return std::move(created->spec);
}

} // namespace ward::instance

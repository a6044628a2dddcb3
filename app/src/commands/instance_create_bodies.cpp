// `instance_create`: the window's half of a create. It serialises creates, refuses a volume that is too small,
// a root it cannot prepare and an existing install folder holding files another account controls, asks the
// operator about a root that cannot hold permissions, and hands the rest to the manager's create. Everything it
// refuses is refused before a profile is written; the only thing it ever undoes is an empty install root that this
// very call made.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/install_seams.h>
#include <hostwarden/commands/refresh_notifier.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/install_root_acl/install_tree.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/instance_records.h>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/instance/manager/create.h>
#include <ward/instance/manager/create_instance.h>
#include <ward/instance/manager/install_folder_checks.h>
#include <ward/rt/async_mutex.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using startup::AppState;

constexpr std::string_view create_command = "instance_create";

std::string declined_text(fs::path const& root)
{
    return fmt::format("Hostwarden did not create a server in \"{}\". That drive cannot store permissions, so anything installed there would be "
                       "open to every account on this PC, and the warning was not accepted. Pick a folder on an internal drive instead.",
                       root.string());
}

// The root is removed only while it is still empty: rmdir refuses anything else, and a failure changes nothing.
void remove_created_root(fs::path const& root) { (void)::rmdir(root.c_str()); }

std::optional<std::string> check_root(fs::path const& root)
{
    auto checked = ward::instance::validate_install_folder(root);
    if (!checked)
        return error::to_cmd_err(create_command, checked.error());
    return std::nullopt;
}

// A folder the create would install into that is already there keeps its files, and the server would run or load
// them: each must be the operator's. The folder is the root joined with the slug, so it is opened from the held
// root. A folder that already holds a server is left to the manager's own refusal, which points to Import.
std::expected<void, std::string> check_existing_folder(install_root_acl::PreparedRoot const& prepared, fs::path const& folder,
                                                       InstallSeams const& seams)
{
    if (prepared.handles.empty() || !ward::instance::inspect_install_folder(folder))
        return {};
    return install_root_acl::check_existing_install_folder(prepared.handles.back().get(), folder.filename().string(), folder, seams.root_platform);
}

// Steps that must see the registry as the create will: measure the folder the create would make, prepare the
// root, then check what that folder already holds. The answers on refusal are the operator's sentences,
// unprefixed. Blocking: pool only.
std::expected<install_root_acl::PreparedRoot, std::string> measure_and_prepare(ward::instance::InstanceManager& manager, fs::path const& root,
                                                                               std::string const& name, InstallSeams const& seams)
{
    auto planned = ward::instance::plan_install_dir(manager, root, name);
    auto const folder = planned ? *planned : root;
    if (auto refusal = diskspace::check_install_free_space(folder, seams.free_bytes))
        return std::unexpected(std::move(*refusal));
    auto prepared = install_root_acl::prepare_install_root(root, seams.root_platform);
    if (!prepared || !planned)
        return prepared;
    if (auto checked = check_existing_folder(*prepared, *planned, seams); !checked) {
        bool const created = prepared->created;
        prepared = std::unexpected(std::string {}); // Closes the root's handles before it is removed.
        if (created)
            remove_created_root(root);
        return std::unexpected(std::move(checked).error());
    }
    return prepared;
}

// Steps 3 to 12 of a create; the caller has taken nothing yet. Answers the created definition or the failure text.
asio::awaitable<std::expected<ward::core::InstanceSpec, std::string>> create_serialised(std::shared_ptr<AppState> state,
                                                                                        std::shared_ptr<InstallSeams> seams,
                                                                                        types::CreateInstanceReq req)
{
    fs::path const root { req.install_root };
    auto check = [root] { return check_root(root); };
    if (auto refused = co_await ward::rt::on_blocking_pool(check))
        co_return std::unexpected(std::move(*refused));

    // Held across the operator's answer and the mailbox wait: the folder measured below and the folder the
    // manager creates are derived from the same registry.
    if (!co_await state->create_lock->lock())
        co_return std::unexpected(error::to_cmd_err(create_command, "the create was cancelled while it waited for another create to finish"));
    auto const serialised = state->create_lock->adopt();

    if (auto refused = co_await ward::rt::on_blocking_pool(check))
        co_return std::unexpected(std::move(*refused));

    auto prepare = [manager = state->manager, root, name = req.name, seams] { return measure_and_prepare(*manager, root, name, *seams); };
    auto prepared = co_await ward::rt::on_blocking_pool(std::move(prepare));
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    bool const created_root = prepared->created;
    auto remove = [root] {
        remove_created_root(root);
        return true;
    };

    if (prepared->unprotected_note) {
        auto ask = [seams, root] { return seams->confirm_unprotected_root && seams->confirm_unprotected_root(root); };
        bool const accepted = co_await ward::rt::on_blocking_pool(std::move(ask));
        if (!accepted) {
            prepared = std::unexpected(std::string {}); // Closes the root's handles before it is removed.
            if (created_root)
                co_await ward::rt::on_blocking_pool(remove);
            co_return std::unexpected(declined_text(root));
        }
        ward::rt::log::warn(log_target,
                            "operator accepted an install root on a filesystem that cannot hold permissions; every account on this PC can modify what goes in it",
                            { { "root", root.string() }, { "reason", *prepared->unprotected_note } });
    }

    ward::instance::CreateInstance request { .name = std::move(req.name),
                                             .install_root = root,
                                             .max_players = req.max_players,
                                             .public_lobby = req.public_lobby,
                                             .ports = req.ports };
    auto created = co_await ward::instance::create_instance(state->manager, std::move(request));
    prepared = std::unexpected(std::string {});
    if (!created) {
        if (created_root)
            co_await ward::rt::on_blocking_pool(remove);
        co_return std::unexpected(error::to_cmd_err(create_command, created.error()));
    }
    co_return std::move(*created);
}

asio::awaitable<Outcome> instance_create_body(Invocation invocation)
{
    auto state = invocation.state<AppState>("state");
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto seams = invocation.state<InstallSeams>("app");
    if (!seams)
        co_return std::unexpected(std::move(seams).error());
    auto req = invocation.record<types::CreateInstanceReq>("req", types::read_create_instance_req);
    if (!req)
        co_return std::unexpected(std::move(req).error());

    auto created = co_await create_serialised(*state, *seams, std::move(*req));
    if (!created)
        co_return std::unexpected(std::move(created).error());
    co_await refresh_notifier_after_change(*state);
    wire::JsonWriter out;
    types::write_spec(out, *created);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> instance_create_bodies()
{
    return {
        { "instance_create", {}, instance_create_body },
    };
}

} // namespace hostwarden::commands

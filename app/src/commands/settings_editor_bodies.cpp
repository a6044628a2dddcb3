// The settings editor of a server: the built-in catalog, the live PalWorldSettings.ini as raw strings (the admin
// password masked), and the save that types, checks and writes the operator's changes. File work runs on the
// blocking pool; the registry is never locked across an await.

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <variant>
#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/server_settings_records.h>
#include <ward/core/catalog/catalog.h>
#include <ward/core/catalog/check.h>
#include <ward/core/model/validation.h>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/manager/reconcile_spec.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace catalog = ward::core::catalog;
namespace core = ward::core;
namespace fs = std::filesystem;
using ward::instance::InstanceManager;
using ward::instance::InstanceState;
using ward::instance::StateKind;

types::SettingValueType row_type(catalog::ValueType type) { return static_cast<types::SettingValueType>(type); }

types::CatalogEntryRow catalog_row(catalog::CatalogEntry const& entry)
{
    std::optional<types::SettingRange> range;
    if (entry.range)
        range = types::SettingRange { entry.range->min, entry.range->max };
    return { entry.key, row_type(entry.value_type), entry.default_value, entry.category, entry.help, range, entry.choices, entry.verified,
             static_cast<double>(entry.since_buildid) };
}

bool state_is(std::optional<InstanceState> const& state, std::initializer_list<StateKind> kinds)
{
    return state && std::find(kinds.begin(), kinds.end(), state->kind()) != kinds.end();
}

/// Saves of one instance run one at a time from the read of the file to the commit: two overlapping saves would
/// otherwise both read the old file, and the later write would drop the earlier one's changes.
std::unique_lock<std::mutex> serialise_saves_of(core::InstanceId id)
{
    static std::mutex map_mutex;
    static std::map<core::InstanceId, std::unique_ptr<std::mutex>> per_instance;
    std::mutex* gate = nullptr;
    {
        std::lock_guard lock { map_mutex };
        auto& slot = per_instance[id];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        gate = slot.get(); // Never erased, so the pointer outlives every save.
    }
    return std::unique_lock { *gate };
}

std::expected<types::SettingsView, std::string> read_settings_view(std::shared_ptr<InstanceManager> const& manager, core::InstanceId id, fs::path const& install_dir)
{
    auto const& store = catalog::force_settings_catalog();
    auto doc = core::load_settings_ini(core::settings_ini_path(install_dir));
    if (!doc)
        return std::unexpected(error::to_cmd_err("settings_get", doc.error()));
    types::SettingsView view;
    for (auto const& entry : doc->entries) {
        std::string value;
        if (core::secret_setting_kind(entry.key) == core::SecretSettingKind::AdminPassword)
            value = catalog::redacted_value;
        else if (auto const* last = core::ini::ini_doc_lookup(*doc, entry.key))
            value = last->value;
        view.entries.push_back({ entry.key, std::move(value), catalog::find_catalog_entry(store, entry.key) != nullptr });
    }
    view.server_running = state_is(manager->instance_state(id), { StateKind::Starting, StateKind::Running, StateKind::Stopping });
    return view;
}

std::expected<types::SaveResult, Failure> save_settings(std::shared_ptr<InstanceManager> const& manager, core::InstanceId id, fs::path const& install_dir,
                                                            std::vector<types::SettingChange> const& changes)
{
    constexpr std::string_view command = "settings_save";
    auto serialised = serialise_saves_of(id);
    auto const& store = catalog::force_settings_catalog();
    auto const path = core::settings_ini_path(install_dir);
    auto doc = core::load_settings_ini(path);
    if (!doc)
        return std::unexpected(error::to_cmd_err(command, doc.error()));
    // What the check says of a key's value when the document's form of it would not be what the operator sent.
    std::map<std::string, catalog::CatalogViolation, std::less<>> as_sent;
    for (auto const& change : changes) {
        // The mask of settings_get coming back unchanged: the file keeps its password.
        if (core::secret_setting_kind(change.key) == core::SecretSettingKind::AdminPassword && change.value == catalog::redacted_value)
            continue;
        auto const* entry = catalog::find_catalog_entry(store, change.key);
        auto value = catalog::typed_value_for(change.value, entry);
        // Every refusal here is about this one change: the window marks its field with the sentence.
        if (auto set = core::ini::set_ini_value(*doc, change.key, value); !set)
            return std::unexpected(Failure { error::to_cmd_err(command, set.error()) }.about_setting(change.key));
        if (entry) {
            if (auto finding = catalog::oversized_whole_number(change.value, entry))
                as_sent.insert_or_assign(entry->key, std::move(*finding));
            else
                as_sent.erase(entry->key);
        }
    }
    types::SaveResult result;
    bool blocked = false;
    for (auto finding : catalog::check_document(*doc, store)) {
        if (auto const* mismatch = std::get_if<catalog::TypeMismatch>(&finding))
            if (auto sent = as_sent.find(mismatch->key); sent != as_sent.end())
                finding = sent->second;
        blocked = blocked || catalog::blocks_save(finding);
        result.violations.push_back(catalog::violation_text(finding));
        result.violation_keys.emplace_back(std::visit([](auto const& about) { return about.key; }, finding));
    }
    if (blocked)
        return result;
    auto warnings = ward::instance::reconcile_spec(*manager, id, path, *doc);
    if (!warnings)
        return std::unexpected(error::to_cmd_err(command, warnings.error()));
    result.violations.insert(result.violations.end(), warnings->begin(), warnings->end());
    result.violation_keys.resize(result.violations.size());
    result.applied = true;
    result.applies_on_restart = state_is(manager->instance_state(id), { StateKind::Starting, StateKind::Running });
    return result;
}

asio::awaitable<Outcome> settings_catalog_body(Invocation)
{
    // The first call parses the embedded catalog: file-sized work, so it goes to the pool like the rest.
    auto job = [] {
        std::vector<types::CatalogEntryRow> rows;
        for (auto const& entry : catalog::force_settings_catalog().entries)
            rows.push_back(catalog_row(entry));
        return rows;
    };
    auto rows = co_await run_blocking_job("settings_catalog", std::move(job));
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    wire::JsonWriter out;
    out.begin_array();
    for (auto const& row : *rows)
        types::write_catalog_entry(out, row);
    out.end_array();
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> settings_get_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto manager = target->state->manager;
    auto spec = manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("settings_get", "unknown instance"));
    auto job = [manager, id = target->id, install_dir = spec->install_dir] { return read_settings_view(manager, id, install_dir); };
    auto view = co_await run_blocking_job("settings_get", std::move(job));
    if (!view)
        co_return std::unexpected(std::move(view).error());
    if (!*view)
        co_return std::unexpected(std::move(*view).error());
    wire::JsonWriter out;
    types::write_settings_view(out, **view);
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> settings_save_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto changes = invocation.record<std::vector<types::SettingChange>>("changes", types::read_setting_changes);
    if (!changes)
        co_return std::unexpected(std::move(changes).error());
    auto manager = target->state->manager;
    auto spec = manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("settings_save", "unknown instance"));
    auto job = [manager, id = target->id, install_dir = spec->install_dir, changes = std::move(*changes)] {
        return save_settings(manager, id, install_dir, changes);
    };
    auto saved = co_await run_blocking_job("settings_save", std::move(job));
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    if (!*saved)
        co_return std::unexpected(std::move(*saved).error());
    wire::JsonWriter out;
    types::write_save_result(out, **saved);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> settings_editor_bodies()
{
    return {
        { "settings_catalog", {}, settings_catalog_body },
        { "settings_get", {}, settings_get_body },
        { "settings_save", {}, settings_save_body },
    };
}

} // namespace hostwarden::commands

#pragma once

// What the operator sees of an actor's reports besides its state: the note forwarder (one task per instance, every
// `ActorNote` becomes manager events, log lines and, for the watchdog restarts and an unconfirmed save, a
// notification), the notification worker (one task per instance, started by the state forwarder, which turns the
// notable transitions into notifications), `deliver_notification`, the one way every manager task hands a
// notification to the notifier, and the catalog drift check run after a SteamCMD install or update.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/catalog/catalog.h>
#include <ward/core/ini/doc.h>
#include <ward/core/seams/notification.h>
#include <ward/core/seams/notifier.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/note.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/state_forwarder.h>

namespace ward::instance {

/// The value type the settings catalog records for a key.
enum class CatalogValueType : std::uint8_t { Bool, Int, Float, String, Tuple };

/// One key of the settings catalog as the drift check compares it.
struct CatalogEntry {
    std::string key;
    /// The default exactly as the file writes it.
    std::string default_text;
    CatalogValueType value_type { CatalogValueType::String };
    bool operator==(CatalogEntry const&) const = default;
};

/// The settings catalog as far as the drift check reads it: its entries in catalog order.
struct SettingsCatalog {
    std::vector<CatalogEntry> entries;
    /// The entry of the key (exact bytes), or none.
    CatalogEntry const* find(std::string_view key) const;
};

/// The drift check's view of a full settings catalog (the built-in one in the program).
SettingsCatalog settings_catalog_of(core::catalog::CatalogStore const& store);

/// A key whose default differs between the catalog and the shipped file.
struct ChangedDefault {
    std::string key;
    std::string catalog_default;
    std::string shipped_default;
    bool operator==(ChangedDefault const&) const = default;
};

/// What the server's shipped defaults add to, drop from or change in the catalog. Advisory: nothing is changed.
struct ShippedDrift {
    std::vector<std::string> new_keys;     // In file order.
    std::vector<std::string> removed_keys; // In catalog order.
    std::vector<ChangedDefault> changed;   // In file order.
    bool operator==(ShippedDrift const&) const = default;
};

/// The document's keys as catalog entries, in document order: the default is the value text as written, the type
/// follows the value's kind (a bare word is a string).
std::vector<CatalogEntry> ingest_settings_document(core::ini::IniDoc const& document);
/// The drift of the shipped entries against the catalog; none when they agree in every key, text and type.
std::optional<ShippedDrift> compare_with_catalog(std::vector<CatalogEntry> const& shipped, SettingsCatalog const& catalog);
/// Reads and parses the install's DefaultPalWorldSettings.ini and compares it; a read or parse failure is logged and
/// gives none. Reads the disk: blocking pool.
std::optional<ShippedDrift> check_catalog_drift(std::filesystem::path const& install_dir, SettingsCatalog const& catalog);

/// The `Log` text of a stop whose save was not confirmed while a world is on disk, naming what the stop did: the
/// save refused and the process killed, the save accepted but not confirmed, or a stop without a save.
std::string save_not_confirmed_text(note::StopFinished const& stop);

/// Hands one notification (label: the instance's slug) to the notifier and waits for it. A failure is logged
/// ("notification delivery failed") and dropped, never returned.
boost::asio::awaitable<void> deliver_notification(core::NotifierHandle notifier, std::string label, core::NotificationKind kind);

/// The notification a transition deserves, if any; an UpdateFinished reads the installed build (a file): blocking
/// pool. Without SteamCMD operations an UpdateFinished gives none.
std::optional<core::NotificationKind> classify_transition(TransitionNote const& note, std::filesystem::path const& install_dir, core::SteamOps* steam);

/// The note forwarder's task body: runs until the note channel is closed and drained. Without a catalog the drift
/// check after a SteamCMD run is skipped.
boost::asio::awaitable<void> run_note_forwarder(NoteForwarderInput input, std::shared_ptr<SettingsCatalog const> catalog);
/// The notification worker's task body: runs until the transition queue is closed and drained.
boost::asio::awaitable<void> run_notification_worker(NotificationWorkerInput input);

/// The bodies as the manager's services take them (`ManagerServices::note_forwarder`, `::notification_worker`).
NoteForwarder make_note_forwarder(std::shared_ptr<SettingsCatalog const> catalog = nullptr);
NotificationWorker make_notification_worker();

} // namespace ward::instance

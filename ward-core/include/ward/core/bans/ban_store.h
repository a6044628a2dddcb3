#pragma once

// `bans.db`: every ban this application issued, per instance. The game's REST API can ban and unban but not list,
// so this record is the only ban list the window can show; bans made by other tools never appear in it.
//
// One connection behind one lock, held for each whole operation. Every operation blocks: the open runs in the
// setup step, everything else as a job on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <ward/core/db/connection.h>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/instance_bans.h>

namespace ward::core::bans {

/// The schema version this build writes and reads (`user_version`).
inline constexpr std::int64_t schema_version = 1;
/// Rows kept per instance, newest first.
inline constexpr std::int64_t rows_per_instance = 4096;
inline constexpr std::size_t userid_max_chars = 128;
inline constexpr std::size_t name_max_chars = 128;
inline constexpr std::size_t reason_max_chars = 512;

inline constexpr std::string_view empty_key_message
    = "ban row needs a non-empty instance and userid; refusing to write or delete a row nothing can name";

/// One recorded ban, as the list answers it.
struct BanRecord {
    std::string userid;
    std::string name;
    std::string reason;
    std::uint64_t at_ms { 0 };

    bool operator==(BanRecord const&) const = default;
};

/// The steps of a recording after the transaction began, for the fault seam of tests.
enum class RecordStep : std::uint8_t { Upsert, Prune, Commit };

/// The handle of `bans.db`, shared by the application state and the jobs that use it; the last holder closes it.
class BanStore final : public InstanceBans {
public:
    explicit BanStore(db::Connection connection)
        : m_connection(std::move(connection))
    {
    }

    db::GuardedConnection& connection() { return m_connection; }

    /// Deletes the instance's rows; the count is dropped.
    CoreErrorOr<void> clear_instance_bans(InstanceId id) override;

    /// Tests only: makes `record_ban` fail in place of the given step, as SQLite would.
    void fail_record_step_for_tests(std::optional<RecordStep> step) { m_failing_step = step; }
    std::optional<RecordStep> failing_record_step() const { return m_failing_step; }

private:
    db::GuardedConnection m_connection;
    std::optional<RecordStep> m_failing_step;
};

/// Opens (creating when missing) and checks `bans.db`: integrity, version, WAL, schema, the first-time clean-up of
/// rows without keys, and the per-instance cap.
CoreErrorOr<std::shared_ptr<BanStore>> open_ban_store(std::filesystem::path const& path);

/// Records (or refreshes) a ban with the current wall-clock time; the texts as received, sanitised here.
CoreErrorOr<void> record_ban(BanStore&, InstanceId instance, std::string_view userid, std::string_view name, std::string_view reason);
/// The same with a given time, for the clock seam of tests.
CoreErrorOr<void> record_ban_at(BanStore&, InstanceId instance, std::string_view userid, std::string_view name, std::string_view reason,
                                std::uint64_t at_ms);
/// True when a row was deleted, false when there was none.
CoreErrorOr<bool> delete_ban(BanStore&, InstanceId instance, std::string_view userid);
/// The instance's rows in recency order (`at_ms` descending, then `userid` ascending), at most 4096.
CoreErrorOr<std::vector<BanRecord>> list_bans(BanStore&, InstanceId instance);
/// Deletes every row of the instance; answers how many went.
CoreErrorOr<std::uint64_t> clear_instance_bans(BanStore&, InstanceId instance);

/// The instance's canonical text and the sanitised userid; refuses when either is empty.
CoreErrorOr<std::pair<std::string, std::string>> require_ban_keys(InstanceId instance, std::string_view userid);

/// The first character of `text` that `sanitize_ban_field` drops (a control or text-direction character), so a
/// caller can refuse the text instead of storing less than it was given.
std::optional<char32_t> first_dropped_ban_character(std::string_view text);
/// The number of Unicode scalar values `sanitize_ban_field` counts (a stray byte counts as one).
std::size_t ban_field_length(std::string_view text);

/// Drops control and direction characters and keeps at most `max_chars` Unicode scalar values; logs a warning
/// naming `field` when anything was dropped.
std::string sanitize_ban_field(std::string_view field, std::string_view text, std::size_t max_chars);

} // namespace ward::core::bans

#pragma once

// The co-op save wizard's records: a bounded discovery page, one found save, the migration's plan and report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <hostwarden/wire/json_writer.h>

namespace hostwarden::types {

enum class CoopSaveDiscoveryStopReasonDto : std::uint8_t { Cancelled, TimeBudget, CandidateBudget, ByteBudget };

/// `modified_ms` is 0.0 for a time before the Unix epoch.
struct CoopSaveDto {
    std::string path;
    std::string world_guid;
    std::optional<std::string> world_name;
    double modified_ms { 0 };
    double size_bytes { 0 };
};

/// A non-null stop reason means `saves` is an honest partial result.
struct CoopSaveDiscoveryDto {
    std::vector<CoopSaveDto> saves;
    std::optional<CoopSaveDiscoveryStopReasonDto> stop_reason;
    std::uint32_t candidates_scanned { 0 };
    double bytes_scanned { 0 };
};

struct MigrationPlanDto {
    std::string source_dir;
    std::string target_dir;
    std::string world_guid;
    bool host_guid_issue { false };
    bool target_exists { false };
    std::uint32_t file_count { 0 };
    double required_bytes { 0 };
    std::vector<std::string> actions;
};

struct MigrationReportDto {
    std::uint32_t files_copied { 0 };
    std::string world_guid;
    bool host_guid_issue { false };
    std::optional<std::string> guidance;
    bool worldoption_removed { false };
    std::optional<std::string> pre_backup;
    bool game_user_settings_created { false };
};

void write_coop_save(wire::JsonWriter&, CoopSaveDto const&);
void write_coop_save_discovery(wire::JsonWriter&, CoopSaveDiscoveryDto const&);
void write_migration_plan(wire::JsonWriter&, MigrationPlanDto const&);
void write_migration_report(wire::JsonWriter&, MigrationReportDto const&);

} // namespace hostwarden::types

#include <hostwarden/wire/migration_records.h>

namespace hostwarden::types {

using wire::JsonWriter;

namespace {

std::string_view stop_reason_name(CoopSaveDiscoveryStopReasonDto reason)
{
    switch (reason) {
    case CoopSaveDiscoveryStopReasonDto::Cancelled: return "cancelled";
    case CoopSaveDiscoveryStopReasonDto::TimeBudget: return "time_budget";
    case CoopSaveDiscoveryStopReasonDto::CandidateBudget: return "candidate_budget";
    case CoopSaveDiscoveryStopReasonDto::ByteBudget: return "byte_budget";
    }
    return "cancelled";
}

} // namespace

void write_coop_save(JsonWriter& out, CoopSaveDto const& save)
{
    out.begin_object().key("path").string(save.path).key("world_guid").string(save.world_guid).key("world_name").optional_string(save.world_name);
    out.key("modified_ms").f64(save.modified_ms).key("size_bytes").f64(save.size_bytes).end_object();
}

void write_coop_save_discovery(JsonWriter& out, CoopSaveDiscoveryDto const& discovery)
{
    out.begin_object().key("saves");
    wire::write_array(out, std::span { discovery.saves }, write_coop_save);
    out.key("stop_reason");
    if (discovery.stop_reason)
        out.string(stop_reason_name(*discovery.stop_reason));
    else
        out.null();
    out.key("candidates_scanned").integer(discovery.candidates_scanned).key("bytes_scanned").f64(discovery.bytes_scanned).end_object();
}

void write_migration_plan(JsonWriter& out, MigrationPlanDto const& plan)
{
    out.begin_object().key("source_dir").string(plan.source_dir).key("target_dir").string(plan.target_dir).key("world_guid").string(plan.world_guid);
    out.key("host_guid_issue").boolean(plan.host_guid_issue).key("target_exists").boolean(plan.target_exists);
    out.key("file_count").integer(plan.file_count).key("required_bytes").f64(plan.required_bytes).key("actions").strings(plan.actions).end_object();
}

void write_migration_report(JsonWriter& out, MigrationReportDto const& report)
{
    out.begin_object().key("files_copied").integer(report.files_copied).key("world_guid").string(report.world_guid);
    out.key("host_guid_issue").boolean(report.host_guid_issue).key("guidance").optional_string(report.guidance);
    out.key("worldoption_removed").boolean(report.worldoption_removed).key("pre_backup").optional_string(report.pre_backup);
    out.key("game_user_settings_created").boolean(report.game_user_settings_created).end_object();
}

} // namespace hostwarden::types

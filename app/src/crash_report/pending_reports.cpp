#include <hostwarden/crash_report/pending_reports.h>
#include <ward/rt/utf8.h>

namespace hostwarden::crash_report {

std::optional<PendingReport> match_pending_report(std::filesystem::directory_entry const& entry, std::string_view suffix)
{
    auto name = ward::rt::utf8::lossy(entry.path().filename().native());
    if (!name.starts_with(pending_prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::error_code ec;
    auto written = entry.last_write_time(ec);
    if (ec)
        written = std::filesystem::file_time_type {};
    return PendingReport { written, entry.path() };
}

} // namespace hostwarden::crash_report

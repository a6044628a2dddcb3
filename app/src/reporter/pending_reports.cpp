#include <algorithm>
#include <hostwarden/reporter/pending_reports.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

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

std::vector<std::filesystem::path> list_pending_reports(std::filesystem::path const& folder, std::string_view suffix)
{
    std::vector<PendingReport> found;
    std::error_code ec;
    std::filesystem::directory_iterator entries { folder, ec };
    if (ec)
        return {};
    for (auto const& entry : entries)
        if (auto match = match_pending_report(entry, suffix))
            found.push_back(std::move(*match));
    // Paths compare component by component, which is the order this needs.
    std::ranges::stable_sort(found);
    std::vector<std::filesystem::path> paths;
    paths.reserve(found.size());
    for (auto& [written, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

void prune_oldest_reports(std::vector<std::filesystem::path> const& listed, std::size_t keep)
{
    if (listed.size() <= keep)
        return;
    for (std::size_t i = 0; i < listed.size() - keep; ++i) {
        std::error_code ignored;
        std::filesystem::remove(listed[i], ignored);
    }
}

} // namespace hostwarden::reporter

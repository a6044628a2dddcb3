/*
 * Picks one wanted file out of a zip by name and refuses the archive when the match is unsuitable.
 * find_archive_entry walks the entries, compares last name segments, and puts each match through
 * stays_inside_archive, the size limit and a duplicate check. Nothing is extracted here, so a
 * refusal costs no disk writes.
 */
#include "paldefender/archive_entries.h"

#include <fmt/format.h>
#include <optional>
#include <ward/core/paldefender/plugin_layout.h>
#include "backup/zip_errors.h"

namespace ward::core::paldefender {

namespace {

// Folds just A-Z, so the result does not depend on the locale, and bytes of non-ASCII names must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// True for "C:" and also for "C:name", which Windows resolves against that drive although it has
// no leading separator.
bool is_drive_prefix(std::string_view component)
{
    return component.size() >= 2 && component[1] == ':'
        && ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

} // namespace

CoreError zip_failure(zip_error_t* error, std::string_view archive_label)
{
    return backup::from_zip_error(error, std::filesystem::path(std::string(archive_label)));
}

// Tracks folder depth one component at a time; what counts is that it never drops below zero, not
// where it ends. "a/../b" runs 1, 0, 1 and passes; "a/../../b" runs 1, 0, -1 and is refused. Empty
// and "." components leave the depth alone.
bool stays_inside_archive(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
        return false;
    if (name.starts_with('/') || name.starts_with('\\'))
        return false;
    long depth = 0;
    bool first = true;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        auto component = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (first && is_drive_prefix(component))
            return false;
        first = false;
        if (component == "..") {
            if (--depth < 0)
                return false;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

CoreErrorOr<ArchiveEntry> find_archive_entry(zip_t* archive, std::string_view wanted, std::string_view archive_label)
{
    std::optional<ArchiveEntry> found;
    auto const count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0)
            return fail(zip_failure(zip_get_error(archive), archive_label));
        std::string_view name = stat.name ? stat.name : "";
        if (name.ends_with('/') || name.ends_with('\\'))
            continue;
        auto slash = name.rfind('/');
        auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (!equals_ignoring_ascii_case(last, wanted))
            continue;
        // Applied to matching entries only, so an escaping name elsewhere in the archive does not
        // block the install.
        if (!stays_inside_archive(name))
            return fail(CoreError::invalid_spec(fmt::format("{}: {} escapes the archive root; refusing to install", archive_label, name)));
        // An entry without a recorded size counts as 0 bytes; install_one_file then refuses it if
        // even one byte comes out.
        std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        if (declared > extraction_limit) {
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: entry {} declares {} bytes uncompressed, more than the {} byte limit Hostwarden will extract; refusing to fill the volume "
                "holding this server's saves. Nothing was written.",
                archive_label, name, declared, extraction_limit)));
        }
        // The scan goes on after a match so that a second one is noticed, whichever folder it sits
        // in.
        if (found) {
            return fail(CoreError::invalid_spec(fmt::format(
                "{}: more than one entry named {} (found {} in addition to an earlier match); refusing an ambiguous archive", archive_label, wanted, name)));
        }
        found = ArchiveEntry { static_cast<std::uint64_t>(i), declared, std::string(name) };
    }
    if (!found)
        return fail(CoreError::invalid_spec(fmt::format("{}: no entry named {} found; not a PalDefender_Windows.zip", archive_label, wanted)));
    return std::move(*found);
}

} // namespace ward::core::paldefender

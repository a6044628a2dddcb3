#pragma once

// The names in one folder, read entry by entry so that one unreadable entry costs only itself. NB: a
// std::filesystem::directory_iterator ends for good at its first read error, which would hide every later entry.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ward::core::save {

/// One folder's entries, one read at a time: a name, the end (no value), or the error of this read.
class EntryStream {
public:
    virtual ~EntryStream() = default;
    virtual std::expected<std::optional<std::string>, std::error_code> next() = 0;
};

/// The folder's entries through readdir, without "." and "..".
std::expected<std::unique_ptr<EntryStream>, std::error_code> open_entry_stream(std::filesystem::path const& folder);

/// The entries of the folder held open as `folder_fd` (not taken over), through readdir.
std::expected<std::unique_ptr<EntryStream>, std::error_code> open_entry_stream_at(int folder_fd);

/// Every name the stream yields, in its order. A failed read is skipped; after this many failed reads in a row the
/// stream counts as ended, so an error that repeats on every read cannot loop for ever.
inline constexpr int max_failed_reads_in_a_row = 16;
std::vector<std::string> readable_entry_names(EntryStream& stream);

} // namespace ward::core::save

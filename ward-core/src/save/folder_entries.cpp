/*
 * Lists one folder through readdir, opened by path or from a descriptor the caller holds. Both
 * openers end in a DirectoryStream, which owns the DIR and closes it. readable_entry_names drains
 * a stream and steps over failed reads.
 */
#include "save/folder_entries.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace ward::core::save {

namespace {

class DirectoryStream final : public EntryStream {
public:
    explicit DirectoryStream(DIR* dir)
        : m_dir(dir)
    {
    }
    ~DirectoryStream() override { ::closedir(m_dir); }
    DirectoryStream(DirectoryStream const&) = delete;
    DirectoryStream& operator=(DirectoryStream const&) = delete;

    std::expected<std::optional<std::string>, std::error_code> next() override
    {
        for (;;) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Clearing errno before each call is what tells the two apart.
            errno = 0;
            dirent const* entry = ::readdir(m_dir);
            if (!entry) {
                if (errno != 0)
                    return std::unexpected(std::error_code(errno, std::generic_category()));
                return std::optional<std::string> {};
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                return std::optional<std::string> { std::string(name) };
        }
    }

private:
    DIR* m_dir;
};

} // namespace

std::expected<std::unique_ptr<EntryStream>, std::error_code> open_entry_stream(std::filesystem::path const& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::make_unique<DirectoryStream>(dir);
}

// A dup would share its read position with folder_fd; opening "." gives the listing a position of
// its own.
std::expected<std::unique_ptr<EntryStream>, std::error_code> open_entry_stream_at(int folder_fd)
{
    // "." of the held folder: what is listed is the folder that was judged.
    int const listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // On success the DIR takes over the descriptor and closedir frees it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        // close may overwrite errno, so the cause is kept first.
        int const saved = errno;
        ::close(listing);
        return std::unexpected(std::error_code(saved, std::generic_category()));
    }
    return std::make_unique<DirectoryStream>(dir);
}

std::vector<std::string> readable_entry_names(EntryStream& stream)
{
    std::vector<std::string> names;
    int failed_in_a_row = 0;
    while (failed_in_a_row < max_failed_reads_in_a_row) {
        auto entry = stream.next();
        if (!entry) {
            ++failed_in_a_row;
            continue;
        }
        if (!*entry)
            break;
        // Only an unbroken run counts: 15 failures, a name and 15 more failures go on, while 16 in
        // a row end the listing with the names read so far.
        failed_in_a_row = 0;
        names.push_back(std::move(**entry));
    }
    return names;
}

} // namespace ward::core::save

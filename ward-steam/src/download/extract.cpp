/*
 * Unpacks a gzipped tar held in memory into a folder, creating only plain folders and regular
 * files. extract_archive reads the archive twice: once over the headers, to refuse it early, and
 * again with a new reader to create the entries in archive order. In that second pass each name
 * goes through validate_entry_path before a path is built from it, and parent folders come from
 * create_dir_chain, which checks each level on disk. One byte budget is shared by all files and
 * lowered by extract_file. Nothing is rolled back on failure or cancellation, so the caller has to
 * discard the target folder.
 */
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <ward/rt/error.h>
#include <ward/rt/unique_fd.h>
#include <ward/steam/download/extract.h>
#include <ward/steam/platform.h>
#include <ward/steam/text.h>
#include <ward/rt/text.h>

namespace ward::steam {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copy_buffer_size = 8192;

SteamError extraction_cancelled(ArchiveWords const& words) { return SteamError::download(fmt::format("the {} was cancelled", words.extraction)); }

SteamError cap_exceeded(std::uint64_t cap, ArchiveWords const& words)
{
    return SteamError::download(fmt::format("the {} expands to more than the {}-byte extraction cap; {}, so this archive was refused rather than unpacked",
        words.archive, cap, words.genuine_size));
}

// libarchive may have no message for an error, and building a std::string from a null pointer is
// undefined, hence the fallback text.
std::string archive_error(archive* a)
{
    char const* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The reader works on the caller's bytes without copying them, so the span must outlive the
// returned handle. It only moves forward, which is why each pass of extract_archive opens its own.
SteamOr<ArchivePtr> open_archive(std::span<std::byte const> bytes, ArchiveWords const& words)
{
    ArchivePtr a { archive_read_new() };
    if (!a)
        return steam_fail(SteamError::download(fmt::format("invalid {}: out of memory", words.archive)));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return steam_fail(SteamError::download(fmt::format("invalid {}: {}", words.archive, archive_error(a.get()))));
    return a;
}

// The components of a name, split at "/" and "\", without empty and inner "." components.
std::vector<std::string_view> components_of(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool first = true;
    // The loop runs one step past the end so that the last component is flushed too. For example
    // "a//b\c/" gives "a", "b", "c", while "/a" gives "" and "a".
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\')
            continue;
        auto part = name.substr(start, i - start);
        start = i + 1;
        if (first) {
            first = false;
            parts.push_back(part); // Kept even when empty: a leading separator is a root.
            continue;
        }
        // A "." is dropped only after the first component. A ".." is kept everywhere, so that
        // validate_entry_path still sees it and refuses the name.
        if (part.empty() || part == ".")
            continue;
        parts.push_back(part);
    }
    return parts;
}

// The component must not be empty, because its last character is read without a check;
// validate_entry_path rules that out before it calls this.
bool is_windows_ambiguous(std::string_view component)
{
    auto text = lossy_utf8(component);
    if (text.find(':') != std::string::npos)
        return true;
    if (text.back() == '.' || text.back() == ' ')
        return true;
    std::string stem = text;
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' '))
        stem.pop_back();
    // Device names count in any case and with any extension: "Con.txt" becomes "con.txt", then
    // "con", and is refused. Without a dot, find returns npos and substr keeps the whole stem.
    stem = rt::ascii_lowercase(stem);
    stem = stem.substr(0, stem.find('.'));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    // "COM1" to "COM9" and "LPT1" to "LPT9" match. "com0" fails the digit range and "com10" the
    // length of 4, so both pass as ordinary names.
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

// The components are joined with "/" again, so "dir\tool" and "dir//tool" both match the listed
// name "dir/tool". The comparison is exact, including case, and a match only changes the mode the
// file is created with.
bool is_program_entry(std::vector<std::string_view> const& parts, std::span<std::string_view const> executables)
{
    std::string joined;
    for (auto part : parts) {
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return std::find(executables.begin(), executables.end(), joined) != executables.end();
}

// Writes the data of the entry whose header was read last. `remaining` is the budget left for this
// file and the later ones; it drops only once the file is complete. An early return closes the
// descriptor but leaves the partial file on disk.
SteamOr<void> extract_file(archive* a, fs::path const& target, bool executable, std::uint64_t& remaining,
    std::uint64_t cap, std::atomic<bool> const& cancel, std::vector<char>& buffer,
    std::function<void(std::uint64_t)> const& on_written, ArchiveWords const& words)
{
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and it
    // also refuses a link already standing at that name. The umask can still reduce the mode.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0)
        return steam_fail(SteamError::download(fmt::format(
            "failed to create {} entry {} without replacing an existing name: {}", words.archive, target.string(),
            rt::errno_text(errno))));
    rt::UniqueFd owned { fd };

    std::uint64_t written = 0;
    for (;;) {
        if (cancel.load())
            return steam_fail(extraction_cancelled(words));
        la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        // ARCHIVE_RETRY is negative like the real errors, so it has to be tested before them. The
        // retry passes the cancel check again.
        if (n == ARCHIVE_RETRY)
            continue;
        if (n < 0) {
            if (cancel.load())
                return steam_fail(extraction_cancelled(words));
            return steam_fail(SteamError { SteamError::Kind::Io, archive_error(a), EIO });
        }
        if (n == 0)
            break;
        // The reader delivers at most the remaining budget plus one byte.
        auto allowed = remaining - written + 1;
        // Taking one byte more than the budget is enough to prove an overrun without writing the
        // whole block. With 100 bytes remaining, 96 written and 20 read, 5 are taken, `written`
        // becomes 101 and the archive is refused. `written` never exceeds `remaining` at this
        // point, so the subtraction cannot wrap.
        auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), allowed);
        for (std::size_t done = 0; done < take;) {
            auto w = ::write(fd, buffer.data() + done, take - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (cancel.load())
                    return steam_fail(extraction_cancelled(words));
                return steam_fail(SteamError::io_errno(errno));
            }
            done += static_cast<std::size_t>(w);
        }
        written += take;
        if (written > remaining)
            return steam_fail(cap_exceeded(cap, words));
        // Reports the total over all files so far, not this file's share: with a cap of 1000, 700
        // remaining and 50 written here, it passes 350.
        if (on_written)
            on_written(cap - remaining + written);
    }
    remaining -= written;
    // The descriptor is released first so that UniqueFd does not close it a second time. The
    // result of close matters because some file systems report a failed write only there.
    if (::close(owned.release()) != 0)
        return steam_fail(SteamError::io_errno(errno));
    return {};
}

} // namespace

// Refuses a doubtful name instead of repairing it. "./a", "/a" and "a/../b" fail, while "a/./b"
// and "a//b" pass because components_of drops the inner parts. The shape of the whole path is
// checked first, so "C:/x" is reported as not normalized, but "C:x" as Windows-ambiguous because
// of its colon.
SteamOr<void> validate_entry_path(std::string_view name, ArchiveWords const& words)
{
    if (name.empty())
        return steam_fail(SteamError::download(fmt::format("the {} contains an empty entry path", words.archive)));
    auto not_normalized = [&] {
        return steam_fail(SteamError::download(fmt::format("the {} entry {} is not a relative, normalized path", words.archive, name)));
    };
    auto parts = components_of(name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parts[i];
        if (part.empty() || part == "." || part == "..")
            return not_normalized();
        bool const drive = i == 0 && part.size() == 2 && part[1] == ':'
            && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
        if (drive)
            return not_normalized();
    }
    for (auto part : parts)
        if (is_windows_ambiguous(part))
            return steam_fail(SteamError::download(
                fmt::format("the {} entry {} has a Windows-ambiguous path component and was refused", words.archive, name)));
    return {};
}

// Creates the missing levels one at a time and returns the deepest folder. The root itself must
// already exist. Existing levels are accepted, so a folder entry may repeat or come after the
// files inside it.
SteamOr<fs::path> create_dir_chain(fs::path const& root, std::string_view relative, ArchiveWords const& words)
{
    TRY_VOID(validate_entry_path(relative, words));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return steam_fail(SteamError::io_errno(errno));
    if (!S_ISDIR(st.st_mode))
        return steam_fail(SteamError::download(fmt::format("the {} {} is not a plain directory", words.root, root.string())));
    fs::path current = root;
    for (auto part : components_of(relative)) {
        current /= std::string { part };
        if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)
            return steam_fail(SteamError::io_errno(errno));
        // EEXIST does not tell what is there, so each level is looked at again. lstat does not
        // follow links, so even a link to a folder stops the walk here.
        if (::lstat(current.c_str(), &st) != 0)
            return steam_fail(SteamError::io_errno(errno));
        if (!S_ISDIR(st.st_mode))
            return steam_fail(SteamError::download(fmt::format(
                "the {} entry traverses a non-directory or link at {}", words.archive, current.string())));
    }
    return current;
}

SteamOr<void> extract_archive(std::span<std::byte const> bytes, fs::path const& root, std::uint64_t cap,
    std::atomic<bool> const& cancel, std::function<void(std::uint64_t)> const& on_written,
    std::span<std::string_view const> executables, ArchiveWords const& words)
{
    // First pass: count the entries and add up their declared sizes, so a hostile archive is refused before
    // anything is written.
    {
        auto a = open_archive(bytes, words);
        if (!a)
            return std::unexpected(std::move(a).error());
        std::size_t count = 0;
        std::uint64_t declared = 0;
        archive_entry* entry = nullptr;
        for (;;) {
            if (cancel.load())
                return steam_fail(extraction_cancelled(words));
            int r = archive_read_next_header(a->get(), &entry);
            if (r == ARCHIVE_EOF)
                break;
            // With ARCHIVE_WARN the header is still usable, so both passes go on with it.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
                return steam_fail(SteamError::download(fmt::format("failed to read {} entry: {}", words.archive, archive_error(a->get()))));
            if (++count > max_archive_entries)
                break;
            // A header without a size adds nothing to the sum, so this check alone cannot hold the
            // cap; extract_file counts the bytes that really arrive.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
                declared += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > cap)
                return steam_fail(cap_exceeded(cap, words));
            archive_read_data_skip(a->get());
        }
        // Counting on stops at a million entries, which bounds the work spent on a message. It
        // also stops at a header that is not plainly OK, so the reported number can be lower than
        // the true one.
        if (count > max_archive_entries) {
            // Count the rest for the message; headers only.
            while (archive_read_next_header(a->get(), &entry) == ARCHIVE_OK && count < 1'000'000) {
                ++count;
                archive_read_data_skip(a->get());
            }
            return steam_fail(SteamError::download(fmt::format(
                "the {} contains {} files, over the {}-file cap; {}, so this archive was refused rather than unpacked", words.archive, count,
                max_archive_entries, words.genuine_count)));
        }
    }

    auto a = open_archive(bytes, words);
    if (!a)
        return std::unexpected(std::move(a).error());
    std::vector<char> buffer(copy_buffer_size);
    std::uint64_t remaining = cap;
    archive_entry* entry = nullptr;
    for (;;) {
        if (cancel.load())
            return steam_fail(extraction_cancelled(words));
        int r = archive_read_next_header(a->get(), &entry);
        if (r == ARCHIVE_EOF)
            return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return steam_fail(SteamError::download(fmt::format("failed to read {} entry: {}", words.archive, archive_error(a->get()))));
        char const* raw_name = archive_entry_pathname(entry);
        // A missing name becomes an empty one, which validate_entry_path refuses.
        std::string name = raw_name ? raw_name : "";
        TRY_VOID(validate_entry_path(name, words));

        auto const type = archive_entry_filetype(entry);
        bool const directory = type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\');
        // The hard link test is separate because such an entry can also carry the regular file
        // type. A name ending in a separator counts as a folder whatever its type, and then only a
        // plain folder is made for it.
        if (archive_entry_hardlink(entry) || (!directory && type != AE_IFREG))
            return steam_fail(SteamError::download(
                fmt::format("the {} entry {} is a link or a special file and was refused; {}", words.archive, name, words.genuine_kinds)));
        if (directory) {
            TRY_VOID(create_dir_chain(root, name, words));
            continue;
        }
        auto parts = components_of(name);
        fs::path target = root;
        // For "a/b/c" the parent is "a/b" and the file name "c". A name with a single component
        // goes straight into the root.
        if (parts.size() > 1) {
            std::string parent;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                if (!parent.empty())
                    parent += '/';
                parent += parts[i];
            }
            target = TRY(create_dir_chain(root, parent, words));
        }
        target /= std::string { parts.back() };
        TRY_VOID(extract_file(a->get(), target, is_program_entry(parts, executables), remaining, cap, cancel, buffer, on_written, words));
    }
}

} // namespace ward::steam

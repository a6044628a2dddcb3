/*
 * Measures or copies a world folder through open descriptors instead of paths. Both public
 * functions hand a callback to walk_source, which vets the root, walks the pinned tree and checks
 * the folders once more at the end. For a copy, the callback mirrors each folder into Destination,
 * then creates, fills and flushes each file under its held parent. A folder must be visited before
 * its contents, because its descriptor is looked up when they are created. The first refusal or
 * error ends the walk, and what was already written to the destination stays there.
 */
#include "migration/tree_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <ward/core/paths/pinned_tree.h>
#include <ward/core/save/quote.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copy_buffer_bytes = 1 << 16;

constexpr paths::TreeFaultWords migration_tree_words {
    .link_or_mount = "{} is a junction, mount point, or symlink; refusing to migrate outside the selected world",
    .not_regular = "{} is neither a file nor a folder (a pipe, socket or device); refusing to migrate it",
    .changed = "{} changed while the migration was copying it (moved, replaced, or swapped for a link); refusing to migrate outside the selected world",
};

// `saved` is errno taken by value at the call, so formatting the message cannot disturb the code
// that is reported.
CoreError errno_error(std::string_view what, fs::path const& path, int saved)
{
    return CoreError::io(fmt::format("could not {} {}: {}", what, shown_path(path), std::generic_category().message(saved)), saved);
}

// Tests the entry's own name, not the whole relative path; each folder above it gets the same test
// when it is visited itself.
std::optional<CoreError> name_refusal(paths::PinnedTree const& tree, paths::TreeEntry const& entry)
{
    if (!paths::has_unarchivable_control_byte(entry.name))
        return std::nullopt;
    return CoreError::invalid_spec(fmt::format(
        "{}: its name holds a control character, which no backup of the world could carry; refusing to migrate it. Rename it or move it out of the world, then migrate again",
        shown_path(tree.path_of(entry.relative))));
}

// Walks `source` by the copy's rules; `on_entry` sees each folder and file taken (with the folder's or the
// parent's descriptor) and may refuse it.
CoreErrorOr<paths::PinnedTree> walk_source(fs::path const& source, std::function<std::optional<CoreError>(paths::PinnedTree const&, paths::TreeEntry const&, int)> const& on_entry)
{
    // The root gets its own check here, before it is opened, because the visitor judges what the
    // walk lists.
    if (auto refused = save::refuse_reparse_point(source); !refused)
        return fail(std::move(refused).error());
    auto tree = paths::PinnedTree::open(source);
    if (!tree)
        return fail(paths::tree_fault_error(source, tree.error(), migration_tree_words));
    // Visit can say Stop but not why, so the reason is parked here for the code after the walk to
    // pick up.
    std::optional<CoreError> refusal;
    auto const visit = [&](paths::TreeEntry const& entry, int fd) {
        // The name is judged before on_entry runs, so a refused name creates nothing in the
        // destination.
        refusal = name_refusal(*tree, entry);
        if (!refusal && on_entry && (entry.kind == paths::TreeEntryKind::Folder || entry.kind == paths::TreeEntryKind::File))
            refusal = on_entry(*tree, entry, fd);
        return refusal ? paths::Visit::Stop : paths::Visit::Take;
    };
    // This relies on walk answering a Stop as an error. A parked refusal goes first, since it
    // names the real cause; without one the error is the walk's own fault.
    if (auto walked = tree->walk(visit); !walked) {
        if (refusal)
            return fail(std::move(*refusal));
        return fail(paths::tree_fault_error(source, walked.error(), migration_tree_words));
    }
    // A folder swapped after its last file was read: nothing came through it, but the copy is not of this world.
    if (auto held = tree->verify_folders(); !held)
        return fail(paths::tree_fault_error(source, held.error(), migration_tree_words));
    return std::move(*tree);
}

// Copies until read answers 0, the end of the file. Both calls are retried when a signal
// interrupts them (EINTR), and `from` and `to` serve the error messages alone.
CoreErrorOr<void> copy_bytes(int in, fs::path const& from, int out, fs::path const& to)
{
    std::vector<char> buffer(copy_buffer_bytes);
    while (true) {
        auto got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_error("read", from, errno));
        }
        if (got == 0)
            return {};
        // write may take less than it was given. If 65536 bytes were read and the first write
        // takes 40000, the next one starts at offset 40000 with the remaining 25536.
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            auto put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_error("write", to, errno));
            }
            done += static_cast<std::size_t>(put);
        }
    }
}

// Gives the key of the containing folder in Destination: "a/b/c" gives "a/b", and "a" gives the
// empty string, under which the root is held.
std::string parent_of(std::string const& relative)
{
    auto const slash = relative.rfind('/');
    return slash == std::string::npos ? std::string {} : relative.substr(0, slash);
}

// The destination: a folder per source folder, made under its held parent without following a link.
class Destination {
public:
    explicit Destination(fs::path root)
        : m_root(std::move(root))
    {
    }

    // Must succeed before make_folder or create_file is called, because it stores the root
    // descriptor that top-level entries are created under.
    CoreErrorOr<void> open()
    {
        rt::UniqueFd fd { ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (!fd)
            return fail(errno_error("open", m_root, errno));
        m_folders.emplace(std::string {}, std::move(fd));
        return {};
    }

    CoreErrorOr<void> make_folder(std::string const& relative, std::string const& name)
    {
        int const parent = folder_fd(parent_of(relative));
        auto const path = m_root / relative;
        // An existing entry is accepted at this point; the openat below decides whether it really
        // is a folder.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(errno_error("create", path, errno));
        rt::UniqueFd fd { ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (!fd) {
            // A link can show up under either code: with O_DIRECTORY and O_NOFOLLOW together,
            // Linux answers ENOTDIR for a symlink.
            if (errno == ELOOP || errno == ENOTDIR)
                return fail(CoreError::invalid_spec(fmt::format("{} is a junction or symlink; refusing to write through it", shown_path(path))));
            return fail(errno_error("open", path, errno));
        }
        // The descriptor stays open as long as the Destination lives, for the folder's children
        // and the final flush, so a copy holds one descriptor per folder.
        m_folders.emplace(relative, std::move(fd));
        return {};
    }

    CoreErrorOr<rt::UniqueFd> create_file(std::string const& relative, std::string const& name)
    {
        auto const path = m_root / relative;
        // O_EXCL makes the call fail if anything already has this name, a dangling link included,
        // so an existing file is not truncated or written into.
        rt::UniqueFd fd { ::openat(folder_fd(parent_of(relative)), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) };
        if (!fd) {
            if (errno == EEXIST || errno == ELOOP)
                return fail(CoreError::invalid_spec(fmt::format("{} appeared in the staging folder while the migration was copying; refusing to write through it", shown_path(path))));
            return fail(errno_error("create", path, errno));
        }
        return fd;
    }

    // Makes the new directory entries durable. It belongs after the last file, since a file
    // created later would add an entry that this flush has missed.
    void flush_folders()
    {
        for (auto const& [relative, fd] : m_folders)
            (void)::fsync(fd.get()); // NB: a folder that cannot be flushed is not a reason to fail a complete copy.
    }

private:
    // at() throws if the folder was not registered, so a parent has to pass through make_folder
    // (or open, for the root) first.
    int folder_fd(std::string const& relative) const { return m_folders.at(relative).get(); }

    fs::path m_root;
    std::unordered_map<std::string, rt::UniqueFd> m_folders;
};

} // namespace

// Folders are walked and checked but add nothing to the totals. Sizes come from the entries, and
// the callback opens no file.
CoreErrorOr<save::TreeSize> measure_world_tree(fs::path const& source)
{
    save::TreeSize size;
    auto count = [&size](paths::PinnedTree const&, paths::TreeEntry const& entry, int) -> std::optional<CoreError> {
        if (entry.kind == paths::TreeEntryKind::File) {
            size.files += 1;
            size.bytes += entry.size();
        }
        return std::nullopt;
    };
    if (auto walked = walk_source(source, count); !walked)
        return fail(std::move(walked).error());
    return size;
}

CoreErrorOr<std::uint32_t> copy_world_tree(fs::path const& source, fs::path const& destination, std::function<void(fs::path const&)> const& after_file)
{
    Destination target { destination };
    if (auto opened = target.open(); !opened)
        return fail(std::move(opened).error());
    std::uint32_t files = 0;
    auto copy = [&](paths::PinnedTree const& tree, paths::TreeEntry const& entry, int fd) -> std::optional<CoreError> {
        if (entry.kind == paths::TreeEntryKind::Folder) {
            if (auto made = target.make_folder(entry.relative, entry.name); !made)
                return std::move(made).error();
            return std::nullopt;
        }
        auto const from = tree.path_of(entry.relative);
        // The file is opened from the held parent descriptor and compared with its listing; `from`
        // is just for messages and after_file.
        auto in = paths::PinnedTree::open_listed_file(fd, entry);
        if (!in)
            return paths::tree_fault_error(tree.root(), in.error(), migration_tree_words);
        auto out = target.create_file(entry.relative, entry.name);
        if (!out)
            return std::move(out).error();
        auto const to = destination / entry.relative;
        if (auto copied = copy_bytes(in->get(), from, out->get(), to); !copied)
            return std::move(copied).error();
        // Flushing comes before the count and after_file, so the callback hears of a file once its
        // data has been flushed and its descriptor closed.
        if (::fsync(out->get()) != 0)
            return errno_error("flush", to, errno);
        // release() gives up ownership first, so the UniqueFd does not close the same number
        // again, and an error reported by close still fails the copy.
        if (::close(out->release()) != 0)
            return errno_error("close", to, errno);
        ++files;
        if (after_file)
            after_file(from);
        return std::nullopt;
    };
    if (auto walked = walk_source(source, copy); !walked)
        return fail(std::move(walked).error());
    target.flush_folders();
    return files;
}

} // namespace ward::core::migration

#pragma once

// A walk over a tree that another account may change while it is read: every folder is opened from the one above
// it (openat with O_NOFOLLOW | O_DIRECTORY) and listed through that descriptor, every entry is examined without
// following a link, and a listed file is later opened again from the root down (or from the held folder of the
// file opened before it), each folder on the way checked to be the very one that was listed and the file to be a
// regular file with the listed device and inode (O_NOFOLLOW | O_NONBLOCK, then fstat). A folder swapped for a
// link, a file swapped for a pipe or another file: the walk, the open or the check of the folders after it
// (`verify_folders`, which judges a held folder too) fails naming that path, and nothing is read through the swap.
//
// Synchronous file work: run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::paths {

/// What a name in the tree is, as its folder's descriptor showed it.
enum class TreeEntryKind : std::uint8_t { Folder, File, Link, Other };

/// One entry of a pinned walk.
struct TreeEntry {
    std::string relative;   // The components below the root, joined with "/".
    std::string name;       // The last component.
    TreeEntryKind kind { TreeEntryKind::Other };
    struct stat info {};         // A folder's from its open descriptor; any other entry's from its name, unfollowed.
    std::size_t parent { npos }; // The index of its folder among the entries; `npos` for the root's own entries.
    unsigned depth { 0 };        // 0 for the root's own entries.

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::uint64_t size() const { return kind == TreeEntryKind::File ? static_cast<std::uint64_t>(info.st_size) : 0; }
};

/// Why a walk or an open stopped; `relative` names the entry ("" is the root).
enum class TreeFaultKind : std::uint8_t {
    Link,        // a symbolic link where a file or folder was taken
    MountPoint,  // another file system mounted inside the tree, where the walk stays on one
    NotRegular,  // a pipe, socket or device where a file was taken
    Changed,     // a folder or file is no longer the one that was listed (swapped, replaced or removed)
    TooDeep,     // folders nest deeper than the walk goes
    Stopped,     // the visitor stopped the walk; its own reason is the visitor's to keep
    System,      // the system refused (`error` holds errno)
};

struct TreeFault {
    TreeFaultKind kind { TreeFaultKind::System };
    std::string relative;
    int error { 0 };
};

template<typename T>
using TreeOr = std::expected<T, TreeFault>;

/// What the visitor wants done with an entry: a folder taken is walked, a file taken is listed; a link or a pipe
/// taken stops the walk with `Link` or `NotRegular`.
enum class Visit : std::uint8_t { Take, Skip, Stop };

/// Whether a folder on another file system (a mount point) may be walked.
enum class MountPoints : std::uint8_t { Refuse, Walk };

/// A tree held from its root's descriptor and the entries it listed.
class PinnedTree {
public:
    /// Deeper than any save or install; it bounds the walk's open folders.
    static constexpr unsigned max_depth = 128;

    /// Opens `root` (a folder, not a link) without following a link at its last component.
    static TreeOr<PinnedTree> open(std::filesystem::path root);
    /// Takes an already opened root folder.
    static TreeOr<PinnedTree> adopt(rt::UniqueFd root_fd, std::filesystem::path root);

    /// The visitor sees each entry once it was examined; `fd` is a folder's own open descriptor, and for any other
    /// entry the descriptor of the folder that holds it. It may use it while it is called, never keep it.
    using Visitor = std::function<Visit(TreeEntry const& entry, int fd)>;
    /// Names left out before they are examined or opened (an excluded folder of any kind); answers true to leave out.
    using LeaveOut = std::function<bool(std::string_view relative, unsigned depth)>;

    /// Walks the whole tree depth first, each folder's names in byte order, appending what is taken to `entries()`.
    TreeOr<void> walk(Visitor const& visitor, MountPoints mounts = MountPoints::Refuse, LeaveOut const& leave_out = {});

    std::vector<TreeEntry> const& entries() const { return m_entries; }
    std::filesystem::path const& root() const { return m_root; }
    int root_fd() const { return m_root_fd.get(); }
    struct stat const& root_info() const { return m_root_info; }
    /// The entry's path for a message: the root joined with its relative path.
    std::filesystem::path path_of(std::string const& relative) const { return relative.empty() ? m_root : m_root / relative; }

    /// The folder a run of opens keeps between them; a new one holds nothing.
    struct HeldFolder {
        PinnedTree const* tree { nullptr };
        std::size_t index { TreeEntry::npos };
        rt::UniqueFd fd;
    };
    /// Opens the listed file `index` again: each folder on its way from the root must be the one listed, the file a
    /// regular file with the listed device and inode (`info` is its `fstat`). The descriptor is read-only (and
    /// non-blocking, which a regular file ignores). The file's folder stays in `held`, and the next file of the
    /// same folder is opened from it without walking the folders above again: they were checked when it was
    /// opened, and `verify_folders` judges afterwards that each still stands at its name.
    TreeOr<rt::UniqueFd> open_file(std::size_t index, HeldFolder& held, struct stat& info) const;

    /// Opens `entry` (a file) under its held folder `parent_fd` by the same rules, as a visitor can while walking.
    static TreeOr<rt::UniqueFd> open_listed_file(int parent_fd, TreeEntry const& entry);
    static TreeOr<rt::UniqueFd> open_listed_file(int parent_fd, TreeEntry const& entry, struct stat& info);

    /// Checks that every listed folder still stands at its name, the very one that was listed.
    TreeOr<void> verify_folders() const;

private:
    PinnedTree(rt::UniqueFd root_fd, std::filesystem::path root, struct stat const& info);
    struct WalkRules;
    TreeOr<void> walk_folder(int dir_fd, std::size_t parent, std::string const& relative, unsigned depth, dev_t device, WalkRules const& rules);
    TreeOr<rt::UniqueFd> open_folder_chain(std::size_t index) const;

    rt::UniqueFd m_root_fd;
    std::filesystem::path m_root;
    struct stat m_root_info {};
    std::vector<TreeEntry> m_entries;
};

/// The sentences of one caller for a walk's faults; each has one `{}` for the path.
struct TreeFaultWords {
    std::string_view link_or_mount;  // a link or a mount point in the tree
    std::string_view not_regular;    // a pipe, socket or device
    std::string_view changed;        // swapped or replaced while it was read
};

/// The fault as the caller's refusal, naming the path (`root` joined with the fault's relative path).
CoreError tree_fault_error(std::filesystem::path const& root, TreeFault const& fault, TreeFaultWords const& words);

/// Whether a name holds a control byte (U+0000 to U+001F other than tab, line feed and carriage return), which a
/// ZIP member name cannot carry: libzip's read-back of an archive refuses such a name.
bool has_unarchivable_control_byte(std::string_view name);

} // namespace ward::core::paths

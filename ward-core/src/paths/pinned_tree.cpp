/*
 * Reads a folder tree through held descriptors, so that later opens reach the same objects the
 * walk saw. The root is pinned by open or adopt; walk then goes down depth first, asks the visitor
 * about entries and appends those taken to m_entries, with their device, inode and the index of
 * their parent. Opening a listed file starts again at the pinned root, follows that parent chain
 * and compares each object with the recorded one. Failures travel as a TreeFault with a path
 * relative to the root, which tree_fault_error turns into a CoreError.
 */
#include <ward/core/paths/pinned_tree.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <ward/core/save/quote.h>

namespace ward::core::paths {

namespace fs = std::filesystem;

// What stays the same on each level of one walk. It refers to the caller's visitor and leave_out
// without owning them, so it must not outlive the walk call.
struct PinnedTree::WalkRules {
    Visitor const& visitor;
    MountPoints mounts;
    LeaveOut const& leave_out;
};

namespace {

// The error stays 0 where no system call failed, as for TooDeep or Stopped.
TreeFault tree_fault(TreeFaultKind kind, std::string relative, int error = 0) { return TreeFault { kind, std::move(relative), error }; }

// The root's own relative path is empty, so its children get no leading slash: "" and "a" give
// "a", then "a" and "b" give "a/b".
std::string join_relative(std::string const& folder, std::string const& name) { return folder.empty() ? name : folder + "/" + name; }

// Link can only come out if the mode was read without following links, as walk_folder does. Pipes,
// sockets and devices end up as Other.
TreeEntryKind kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return TreeEntryKind::Folder;
    if (S_ISREG(mode))
        return TreeEntryKind::File;
    if (S_ISLNK(mode))
        return TreeEntryKind::Link;
    return TreeEntryKind::Other;
}

// Listing goes through "." of the held folder, so what is listed is the folder that was opened.
TreeOr<std::vector<std::string>> list_names(int dir_fd, std::string const& relative)
{
    // A fresh open has its own read position, so listing does not move that of dir_fd, and
    // closedir closes only this descriptor.
    int const listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::unexpected(tree_fault(TreeFaultKind::System, relative, errno));
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        // fdopendir takes over the descriptor only on success, so it is closed by hand here; errno
        // is saved first because close may change it.
        int const saved = errno;
        ::close(listing);
        return std::unexpected(tree_fault(TreeFaultKind::System, relative, saved));
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure. Only an errno cleared before the
        // call tells the two apart.
        errno = 0;
        dirent* found = ::readdir(dir);
        if (!found)
            break;
        std::string_view name { found->d_name };
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int const saved = errno;
    ::closedir(dir);
    if (saved != 0)
        return std::unexpected(tree_fault(TreeFaultKind::System, relative, saved));
    // Folders return names in no fixed order; sorting makes the order of visits and of m_entries
    // repeatable.
    std::ranges::sort(names);
    return names;
}

bool is_mount_root(int fd, dev_t parent_device, struct stat const& info)
{
    struct statx extra {};
    // The mask says whether the kernel reports this attribute at all; without that test, no answer
    // would read as "not a mount". The attribute also finds a bind mount from the same filesystem,
    // which has the same device number as its parent.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &extra) == 0 && (extra.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (extra.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Kernels before 5.8 do not report mount roots: a different device than the parent's is one.
    return info.st_dev != parent_device;
}

// An inode number is unique only within its filesystem, so the device has to match too.
bool same_object(struct stat const& info, TreeEntry const& entry) { return info.st_dev == entry.info.st_dev && info.st_ino == entry.info.st_ino; }

// A name that could not be opened the way it was listed: gone, or no longer a folder (a link planted in its place).
TreeFault open_fault(int saved_errno, std::string const& relative)
{
    if (saved_errno == ELOOP || saved_errno == ENOTDIR || saved_errno == ENOENT)
        return tree_fault(TreeFaultKind::Changed, relative, saved_errno);
    return tree_fault(TreeFaultKind::System, relative, saved_errno);
}

// Whether the visitor took the entry; its stop as the walk's fault.
TreeOr<bool> taken_by(Visit visit, std::string const& relative)
{
    if (visit == Visit::Stop)
        return std::unexpected(tree_fault(TreeFaultKind::Stopped, relative));
    // An entry that is not taken is no fault: the walk goes on without it and, for a folder,
    // without anything below it.
    return visit == Visit::Take;
}

} // namespace

// Does no checks of its own: adopt has already made sure that info was read from root_fd and
// describes a folder.
PinnedTree::PinnedTree(rt::UniqueFd root_fd, fs::path root, struct stat const& info)
    : m_root_fd(std::move(root_fd))
    , m_root(std::move(root))
    , m_root_info(info)
{
}

TreeOr<PinnedTree> PinnedTree::open(fs::path root)
{
    // O_NOFOLLOW covers only the last component of root; links earlier in the path are followed as
    // usual.
    rt::UniqueFd fd { ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd) {
        int const saved = errno;
        struct stat info {};
        // With O_DIRECTORY and O_NOFOLLOW together, a link may fail with ENOTDIR instead of ELOOP.
        // A plain file gives ENOTDIR as well, so lstat decides which it was; saved keeps the
        // open's errno from being overwritten.
        if (saved == ELOOP || (saved == ENOTDIR && ::lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode)))
            return std::unexpected(tree_fault(TreeFaultKind::Link, {}, saved));
        return std::unexpected(tree_fault(TreeFaultKind::System, {}, saved));
    }
    return adopt(std::move(fd), std::move(root));
}

TreeOr<PinnedTree> PinnedTree::adopt(rt::UniqueFd root_fd, fs::path root)
{
    struct stat info {};
    if (::fstat(root_fd.get(), &info) != 0)
        return std::unexpected(tree_fault(TreeFaultKind::System, {}, errno));
    // fstat succeeded and left no errno, so ENOTDIR is supplied by hand.
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(tree_fault(TreeFaultKind::Changed, {}, ENOTDIR));
    return PinnedTree { std::move(root_fd), std::move(root), info };
}

// Appends to m_entries without clearing it, so entries taken before a fault stay in the list.
TreeOr<void> PinnedTree::walk(Visitor const& visitor, MountPoints mounts, LeaveOut const& leave_out)
{
    WalkRules const rules { visitor, mounts, leave_out };
    // The root has no entry of its own: npos as the parent marks its direct children and later
    // ends the chain in open_folder_chain.
    return walk_folder(m_root_fd.get(), TreeEntry::npos, {}, 0, m_root_info.st_dev, rules);
}

// Borrows dir_fd and keeps one descriptor open for each level of the recursion, which max_depth
// bounds. A folder is appended before its contents, so a parent's index is always lower than its
// children's.
TreeOr<void> PinnedTree::walk_folder(int dir_fd, std::size_t parent, std::string const& relative, unsigned depth, dev_t device, WalkRules const& rules)
{
    auto names = list_names(dir_fd, relative);
    if (!names)
        return std::unexpected(std::move(names).error());
    for (auto& name : *names) {
        auto child = join_relative(relative, name);
        // Asked before the name is examined, so a left-out entry cannot cause a fault, and nothing
        // below a left-out folder is looked at.
        if (rules.leave_out && rules.leave_out(child, depth))
            continue;
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // Gone since the listing: nothing there to read.
            return std::unexpected(tree_fault(TreeFaultKind::System, child, errno));
        }
        TreeEntry entry { child, name, kind_of(info.st_mode), info, parent, depth };
        // For these the visitor gets the descriptor of the containing folder; for a folder,
        // further down, it gets the folder's own.
        if (entry.kind != TreeEntryKind::Folder) {
            auto taken = taken_by(rules.visitor(entry, dir_fd), child);
            if (!taken)
                return std::unexpected(std::move(taken).error());
            if (!*taken)
                continue;
            // Links and special files are faults only once the visitor takes them; a visitor that
            // passes them over lets the walk continue.
            if (entry.kind == TreeEntryKind::Link)
                return std::unexpected(tree_fault(TreeFaultKind::Link, child));
            if (entry.kind == TreeEntryKind::Other)
                return std::unexpected(tree_fault(TreeFaultKind::NotRegular, child));
            m_entries.push_back(std::move(entry));
            continue;
        }
        // Children of the root have depth 0. If max_depth were 3, a folder at depth 2 would be
        // entered (3 > 3 is false) and one at depth 3 refused. The test comes before the visitor,
        // so only leave_out can keep a folder from it.
        if (depth + 1 > max_depth)
            return std::unexpected(tree_fault(TreeFaultKind::TooDeep, child));
        rt::UniqueFd opened { ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (!opened) {
            if (errno == ENOENT)
                continue; // Gone since it was examined.
            return std::unexpected(open_fault(errno, child));
        }
        // What is judged and walked is the folder that was opened, whatever the name points to by now.
        struct stat held {};
        if (::fstat(opened.get(), &held) != 0)
            return std::unexpected(tree_fault(TreeFaultKind::System, child, errno));
        // The name may have been given to another folder between fstatat and openat; a different
        // device or inode shows it.
        if (held.st_dev != info.st_dev || held.st_ino != info.st_ino)
            return std::unexpected(tree_fault(TreeFaultKind::Changed, child));
        if (rules.mounts == MountPoints::Refuse && is_mount_root(opened.get(), device, held))
            return std::unexpected(tree_fault(TreeFaultKind::MountPoint, child));
        // The recorded state is that of the held folder, which may have a newer mode or newer
        // times than the first look.
        entry.info = held;
        auto taken = taken_by(rules.visitor(entry, opened.get()), child);
        if (!taken)
            return std::unexpected(std::move(taken).error());
        if (!*taken)
            continue;
        m_entries.push_back(std::move(entry));
        // An index is kept rather than a reference, because the recursion appends to m_entries and
        // may move its elements.
        std::size_t const index = m_entries.size() - 1;
        if (auto walked = walk_folder(opened.get(), index, child, depth + 1, held.st_dev, rules); !walked)
            return walked;
    }
    return {};
}

// Reopens a listed folder from the pinned root. For a/b/c at indexes 0, 1 and 2, the chain
// collects 2, 1, 0 and is opened in reverse. With npos the chain is empty and the result is the
// root itself.
TreeOr<rt::UniqueFd> PinnedTree::open_folder_chain(std::size_t index) const
{
    std::vector<std::size_t> chain;
    for (auto at = index; at != TreeEntry::npos; at = m_entries[at].parent)
        chain.push_back(at);
    // A duplicate lets the caller own and close the result while m_root_fd stays open for the next
    // call.
    rt::UniqueFd folder { ::fcntl(m_root_fd.get(), F_DUPFD_CLOEXEC, 0) };
    if (!folder)
        return std::unexpected(tree_fault(TreeFaultKind::System, {}, errno));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto const& entry = m_entries[*it];
        rt::UniqueFd next { ::openat(folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (!next)
            return std::unexpected(open_fault(errno, entry.relative));
        struct stat info {};
        if (::fstat(next.get(), &info) != 0)
            return std::unexpected(tree_fault(TreeFaultKind::System, entry.relative, errno));
        if (!same_object(info, entry))
            return std::unexpected(tree_fault(TreeFaultKind::Changed, entry.relative));
        folder = std::move(next);
    }
    return folder;
}

// The caller passes the same held for a run of files, so files next to each other in one folder
// share its descriptor and the chain is reopened only when the parent changes.
TreeOr<rt::UniqueFd> PinnedTree::open_file(std::size_t index, HeldFolder& held, struct stat& info) const
{
    auto const& entry = m_entries.at(index);
    // An index means something only within its own tree, so the tree is compared as well.
    if (held.tree != this || held.index != entry.parent) {
        // Emptied before reopening, so a failure leaves no folder held and the next call starts
        // afresh.
        held = {};
        auto parent = open_folder_chain(entry.parent);
        if (!parent)
            return std::unexpected(std::move(parent).error());
        held = { this, entry.parent, std::move(*parent) };
    }
    return open_listed_file(held.fd.get(), entry, info);
}

TreeOr<rt::UniqueFd> PinnedTree::open_listed_file(int parent_fd, TreeEntry const& entry)
{
    struct stat info {};
    return open_listed_file(parent_fd, entry, info);
}

TreeOr<rt::UniqueFd> PinnedTree::open_listed_file(int parent_fd, TreeEntry const& entry, struct stat& info)
{
    // NB: O_NONBLOCK, so that a pipe planted under the name cannot hang the open; fstat then refuses it.
    rt::UniqueFd file { ::openat(parent_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (!file)
        return std::unexpected(open_fault(errno, entry.relative));
    info = {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(tree_fault(TreeFaultKind::System, entry.relative, errno));
    // Type, device and inode must match, but size, times and contents are not compared; info hands
    // the caller the file's present state.
    if (!S_ISREG(info.st_mode) || !same_object(info, entry))
        return std::unexpected(tree_fault(TreeFaultKind::Changed, entry.relative));
    return file;
}

// Opens each listed folder once more from the root and drops it at once, stopping at the first
// that is gone or replaced. Listed files are not looked at.
TreeOr<void> PinnedTree::verify_folders() const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].kind == TreeEntryKind::Folder)
            if (auto held = open_folder_chain(i); !held)
                return std::unexpected(std::move(held).error());
    return {};
}

// The texts in words are format strings read at run time, each given the path as its one argument;
// one that does not fit makes fmt throw. Only System becomes an io error that carries an errno.
CoreError tree_fault_error(fs::path const& root, TreeFault const& fault, TreeFaultWords const& words)
{
    auto const path = fault.relative.empty() ? root : root / fault.relative;
    switch (fault.kind) {
    case TreeFaultKind::Link:
    case TreeFaultKind::MountPoint:
        return CoreError::invalid_spec(fmt::format(fmt::runtime(words.link_or_mount), shown_path(path)));
    case TreeFaultKind::NotRegular:
        return CoreError::invalid_spec(fmt::format(fmt::runtime(words.not_regular), shown_path(path)));
    case TreeFaultKind::Changed:
        return CoreError::invalid_spec(fmt::format(fmt::runtime(words.changed), shown_path(path)));
    case TreeFaultKind::TooDeep:
        return CoreError::invalid_spec(fmt::format("{}: its folders nest more than {} levels deep", shown_path(path), PinnedTree::max_depth));
    case TreeFaultKind::Stopped:
        return CoreError::invalid_spec(fmt::format("{}: the walk was stopped there", shown_path(path)));
    case TreeFaultKind::System:
        break;
    }
    return CoreError::io(fmt::format("could not read {}: {}", shown_path(path), std::generic_category().message(fault.error)), fault.error);
}

bool has_unarchivable_control_byte(std::string_view name)
{
    return std::ranges::any_of(name, [](char c) {
        // char may be signed: byte 0xC3 would then be -61, fall below 0x20 and flag ordinary UTF-8
        // names.
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
}

} // namespace ward::core::paths

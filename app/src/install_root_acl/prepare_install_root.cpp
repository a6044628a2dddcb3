#include <hostwarden/install_root_acl/prepare_install_root.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <hostwarden/install_root_acl/install_tree.h>
#include <ward/rt/log.h>
#include "install_root_acl/mutators.h"

namespace hostwarden::install_root_acl {

namespace {

using ward::rt::UniqueFd;
template<typename T>
using Result = detail::Result<T>;

// statfs magic numbers of file systems that keep no owners or modes of their own.
constexpr unsigned long msdos_magic = 0x4d44;
constexpr unsigned long exfat_magic = 0x2011BAB0;
constexpr unsigned long fuse_magic = 0x65735546;
constexpr unsigned long ntfs_classic_magic = 0x5346544e;

using detail::check_mutators;
using detail::import_wording;
using detail::install_wording;
using detail::os_error;
using detail::quoted;
using detail::refuse;
using detail::Scope;

Result<void> require_real_folder(int fd, std::filesystem::path const& path)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refuse(fmt::format("Hostwarden cannot inspect {} ({}).", quoted(path), os_error(errno)));
    if (S_ISLNK(info.st_mode))
        return refuse(fmt::format("Hostwarden will not install through the symbolic link at {}. Pick a real folder.", quoted(path)));
    if (!S_ISDIR(info.st_mode))
        return refuse(fmt::format("Hostwarden cannot use {} as an install folder because it is not a folder.", quoted(path)));
    return {};
}

// O_PATH with O_NOFOLLOW opens a symbolic link itself, so require_real_folder sees it and refuses it.
Result<UniqueFd> open_folder_nofollow(int parent_fd, std::string const& name, std::filesystem::path const& path)
{
    UniqueFd fd { ::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd)
        return refuse(os_error(errno));
    if (auto real = require_real_folder(fd.get(), path); !real)
        return std::unexpected(std::move(real).error());
    return fd;
}

Result<void> check_folder_mutators(int fd, std::filesystem::path const& path, Scope scope, std::string_view label)
{
    return check_mutators(fd, path, scope, label, install_wording, "folder");
}

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(FileId const&) const = default;
};

Result<FileId> folder_file_id(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refuse(fmt::format("install_root_acl_identity_unavailable: {}", os_error(errno)));
    if (info.st_ino == 0)
        return refuse("install_root_acl_identity_unavailable: filesystem returned file ID 0");
    return FileId { info.st_dev, info.st_ino };
}

enum class Created { New, AlreadyExists };

Result<std::pair<Created, UniqueFd>> create_child_folder(int parent_fd, std::string const& name, std::filesystem::path const& path)
{
    if (name.size() > NAME_MAX)
        return refuse("install_root_acl_name_too_long");
    if (::mkdirat(parent_fd, name.c_str(), install_folder_mode) != 0) {
        if (errno == EEXIST)
            return std::pair { Created::AlreadyExists, UniqueFd {} };
        return refuse(fmt::format("Hostwarden could not create the install folder under the selected parent ({}). Create an empty "
                                  "folder there and try again.",
                                  os_error(errno)));
    }
    auto fd = open_folder_nofollow(parent_fd, name, path);
    if (!fd)
        return std::unexpected(std::move(fd).error());
    return std::pair { Created::New, std::move(*fd) };
}

// Listing goes through "." of the held folder, so what is listed is the folder that was checked.
Result<bool> folder_has_entries(int fd, std::filesystem::path const& path)
{
    int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        int saved = errno;
        if (listing >= 0)
            ::close(listing);
        return refuse(fmt::format("Hostwarden cannot look inside {} ({}), so it cannot tell whether it is safe to install a server "
                                  "there. Pick a folder Hostwarden can open.",
                                  quoted(path), os_error(saved)));
    }
    bool found = false;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            int saved = errno;
            ::closedir(dir);
            if (saved != 0)
                return refuse(fmt::format("Hostwarden cannot read the contents of {} ({}), so it cannot tell whether it is safe to "
                                          "install a server there. Pick a folder Hostwarden can open.",
                                          quoted(path), os_error(saved)));
            return found;
        }
        std::string_view name { entry->d_name };
        if (name != "." && name != "..") {
            found = true;
            ::closedir(dir);
            return found;
        }
    }
}

Result<void> harden(int parent_fd, std::string const& name, int kept_fd, std::filesystem::path const& path, Platform const& platform)
{
    UniqueFd fd { ::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd)
        return refuse(fmt::format("install_root_acl_open_failed: {}", os_error(errno)));
    if (auto real = require_real_folder(fd.get(), path); !real)
        return real;
    if (kept_fd < 0)
        return refuse("install_root_acl_missing_identity_pin");
    auto kept = folder_file_id(kept_fd);
    if (!kept)
        return std::unexpected(std::move(kept).error());
    auto now = folder_file_id(fd.get());
    if (!now)
        return std::unexpected(std::move(now).error());
    if (*kept != *now)
        return refuse(fmt::format("Hostwarden will not secure {} because the selected folder changed while it was being prepared. "
                                  "Pick it again and retry.",
                                  quoted(path)));
    auto set = platform.set_mode(fd.get(), install_folder_mode);
    if (!set)
        return refuse(fmt::format("install_root_acl_set_failed: {}", set.error().code != 0 ? std::to_string(set.error().code) : set.error().message));
    return {};
}

struct Chain {
    std::vector<std::string> parent_names;
    std::string name;
};

Result<Chain> split_install_path(std::filesystem::path const& path)
{
    std::vector<std::string> names;
    std::string_view text { path.native() };
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = std::min(text.find('/', start), text.size());
        auto part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            names.emplace_back(part);
        start = end + 1;
    }
    if (!path.is_absolute() || names.empty())
        return refuse(fmt::format("Hostwarden cannot find the parent of install folder {}.", quoted(path)));
    // ".." would walk back up the chain that was just checked.
    for (auto const& name : names)
        if (name == "..")
            return refuse(fmt::format("Hostwarden cannot use {} as an install folder.", quoted(path)));
    Chain chain;
    chain.name = names.back();
    names.pop_back();
    chain.parent_names = std::move(names);
    return chain;
}

} // namespace

std::optional<bool> volume_supports_permissions(int fd)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return std::nullopt;
    auto type = static_cast<unsigned long>(info.f_type);
    return !(type == msdos_magic || type == exfat_magic || type == fuse_magic || type == ntfs_classic_magic);
}

Platform real_platform()
{
    return Platform {
        .supports_permissions = volume_supports_permissions,
        .set_mode = [](int fd, mode_t mode) -> ward::rt::ErrorOr<void> {
            // NB: fchmod refuses an O_PATH descriptor; its /proc link reaches the very inode that was pinned.
            auto link = fmt::format("/proc/self/fd/{}", fd);
            if (::chmod(link.c_str(), mode) != 0)
                return std::unexpected(ward::rt::Error::from_syscall("chmod", errno));
            struct stat info {};
            if (::fstat(fd, &info) != 0)
                return std::unexpected(ward::rt::Error::from_syscall("fstat", errno));
            // vfat mounted "quiet" accepts a chmod and keeps its fixed mode.
            if ((info.st_mode & 07777) != mode)
                return std::unexpected(ward::rt::Error::with_message(fmt::format("the file system kept mode {:04o}", info.st_mode & 07777)));
            return {};
        },
    };
}

std::expected<PreparedRoot, std::string> prepare_install_root(std::filesystem::path const& path, Platform const& platform)
{
    auto chain = split_install_path(path);
    if (!chain)
        return std::unexpected(std::move(chain).error());

    PreparedRoot prepared;
    prepared.path = path;
    std::filesystem::path level = "/";
    UniqueFd root { ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) };
    auto wrap_parent_failure = [](std::filesystem::path const& folder, std::string const& failure) {
        return refuse(fmt::format("Hostwarden cannot use {} as an install-folder parent ({}). Create that folder first, then try again.",
                                  quoted(folder), failure));
    };
    if (!root)
        return wrap_parent_failure(level, os_error(errno));
    for (std::size_t i = 0; i <= chain->parent_names.size(); ++i) {
        UniqueFd fd;
        if (i == 0) {
            fd = std::move(root);
        } else {
            level /= chain->parent_names[i - 1];
            auto opened = open_folder_nofollow(prepared.handles.back().get(), chain->parent_names[i - 1], level);
            if (!opened)
                return wrap_parent_failure(level, opened.error());
            fd = std::move(*opened);
        }
        // A level on a file system without permissions cannot be protected; the operator is asked about it later.
        if (platform.supports_permissions(fd.get()) != false) {
            if (auto safe = check_folder_mutators(fd.get(), level, Scope::Ancestor, "replace its child folders"); !safe)
                return std::unexpected(std::move(safe).error());
        }
        prepared.handles.push_back(std::move(fd));
    }
    if (prepared.handles.empty())
        return refuse(fmt::format("Hostwarden cannot open the parent of install folder {}.", quoted(path)));
    int parent_fd = prepared.handles.back().get();

    auto created = create_child_folder(parent_fd, chain->name, path);
    if (!created)
        return std::unexpected(std::move(created).error());
    UniqueFd kept = std::move(created->second);
    prepared.created = created->first == Created::New;
    if (!prepared.created) {
        auto opened = open_folder_nofollow(parent_fd, chain->name, path);
        if (!opened)
            return std::unexpected(std::move(opened).error());
        kept = std::move(*opened);
        if (platform.supports_permissions(kept.get()) != false) {
            if (auto safe = check_folder_mutators(kept.get(), path, Scope::InstallFolder, "modify or replace the folder"); !safe)
                return std::unexpected(std::move(safe).error());
        }
        auto has_entries = folder_has_entries(kept.get(), path);
        if (!has_entries)
            return std::unexpected(std::move(has_entries).error());
        if (*has_entries) {
            ward::rt::log::debug("hostwarden_lib::install_root_acl", "install folder already has contents; leaving its permissions as the operator set them",
                                 { { "root", path.string() } });
            prepared.handles.push_back(std::move(kept));
            return prepared;
        }
    }

    auto hardened = harden(parent_fd, chain->name, kept.get(), path, platform);
    if (!hardened) {
        if (platform.supports_permissions(kept.get()) == false) {
            prepared.unprotected_note = std::move(hardened).error();
            prepared.handles.push_back(std::move(kept));
            return prepared;
        }
        if (prepared.created)
            (void)::unlinkat(parent_fd, chain->name.c_str(), AT_REMOVEDIR);
        return refuse(fmt::format("Hostwarden could not set the permissions on {} ({}), so it will not install a server there. This "
                                  "drive can hold permissions, so something about that folder is refusing them — it may belong to "
                                  "another account, or be managed by something else on this PC. Pick a folder you own, or make a new one.",
                                  quoted(path), hardened.error()));
    }
    prepared.handles.push_back(std::move(kept));
    return prepared;
}

namespace {

enum class Opened { Found, Missing };

// Opens one level of an adopted install without following a link. A level that is not there has nothing to
// check; a link is refused, because what it points at was never checked.
Result<std::pair<Opened, UniqueFd>> open_adopted_level(int parent_fd, std::string const& name, std::filesystem::path const& path)
{
    UniqueFd fd { ::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::pair { Opened::Missing, UniqueFd {} };
        return refuse(fmt::format("Hostwarden cannot inspect {} ({}), so it will not import the server there.", quoted(path), os_error(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return refuse(fmt::format("Hostwarden cannot inspect {} ({}), so it will not import the server there.", quoted(path), os_error(errno)));
    if (S_ISLNK(info.st_mode))
        return refuse(fmt::format("Hostwarden will not import the server through the symbolic link at {}. Import the real folder it points to.",
                                  quoted(path)));
    return std::pair { Opened::Found, std::move(fd) };
}

bool checks_permissions(int fd, Platform const& platform) { return platform.supports_permissions(fd) != false; }

} // namespace

std::expected<void, std::string> check_adopted_install(std::filesystem::path const& path, Platform const& platform)
{
    // What is not an absolute path to a folder is the import's own refusal to word; this check only judges who
    // could change what is there.
    if (!path.is_absolute())
        return {};
    auto chain = split_install_path(path);
    if (!chain)
        return {};
    chain->parent_names.push_back(chain->name);

    UniqueFd held { ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) };
    if (!held)
        return refuse(fmt::format("Hostwarden cannot inspect \"/\" ({}), so it will not import the server there.", os_error(errno)));
    std::filesystem::path level = "/";
    for (std::size_t i = 0; i <= chain->parent_names.size(); ++i) {
        bool const install_folder = i == chain->parent_names.size();
        if (i > 0) {
            level /= chain->parent_names[i - 1];
            auto opened = open_adopted_level(held.get(), chain->parent_names[i - 1], level);
            if (!opened)
                return std::unexpected(std::move(opened).error());
            if (opened->first == Opened::Missing)
                return {};
            held = std::move(opened->second);
        }
        if (!checks_permissions(held.get(), platform))
            continue;
        auto safe = install_folder ? check_mutators(held.get(), level, Scope::InstallFolder, "modify or replace the folder", import_wording, "folder")
                                   : check_mutators(held.get(), level, Scope::Ancestor, "replace its child folders", import_wording, "folder");
        if (!safe)
            return safe;
    }
    struct stat install_info {};
    if (::fstat(held.get(), &install_info) != 0 || !S_ISDIR(install_info.st_mode))
        return {};

    // Everything the server runs or loads, from the folder that was just checked.
    return check_install_tree(held.get(), path, TreePurpose::Import, platform);
}

} // namespace hostwarden::install_root_acl

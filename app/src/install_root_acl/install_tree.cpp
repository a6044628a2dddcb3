#include <hostwarden/install_root_acl/install_tree.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <optional>
#include <ward/core/paths/pinned_tree.h>
#include <ward/rt/unique_fd.h>
#include "install_root_acl/mutators.h"

namespace hostwarden::install_root_acl {

namespace {

using detail::quoted;
using detail::refuse;
using detail::Result;
using ward::rt::UniqueFd;
namespace paths = ward::core::paths;

constexpr std::array transient_markers { std::string_view { ".tmp." }, std::string_view { ".bak.pending." }, std::string_view { ".paldefender-stash." } };
constexpr std::string_view paldefender_record_temporary = ".hostwarden-paldefender.json.tmp";
constexpr std::array left_out { std::string_view { "config-backups" } };
constexpr std::string_view saved_data = "Pal/Saved";

bool all_digits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

// "<target><marker><pid>.<n>" with a target of at least one character.
bool has_transient_suffix(std::string_view name, std::string_view marker)
{
    auto const at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return false;
    auto const rest = name.substr(at + marker.size());
    auto const dot = rest.find('.');
    return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

// The remedy comes straight after the folder and the why after it: the window shows at most 240 characters of a
// failure, and a long path inside the install must cost the explanation, never the remedy.
struct TreeWording {
    std::string_view action;
    std::string_view then; // After the remedy.
    std::string_view inspect_tail;
};

constexpr TreeWording import_tree_wording {
    .action = "import",
    .then = ", then import again.",
    .inspect_tail = "import the server there",
};

constexpr TreeWording create_tree_wording {
    .action = "install into",
    .then = ", or pick another folder.",
    .inspect_tail = "install a server there",
};

std::string_view what_it_holds(std::string_view kind)
{
    return kind == "folder" ? "and the server would run or load its files as your account" : "and the server would run or load it as your account";
}

// The first letter in upper case: the sentence after the remedy starts with an account's words.
std::string sentence_start(std::string text)
{
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

bool is_saved_data(std::string_view relative) { return relative == saved_data || relative.starts_with(std::string { saved_data } + "/"); }

class Walk {
public:
    Walk(std::filesystem::path const& folder, TreeWording const& words, Platform const& platform)
        : m_folder(folder)
        , m_words(words)
        , m_platform(platform)
    {
    }

    // Whether owners and modes mean anything on the device of the open `fd`; asked once per device.
    bool keeps_modes(dev_t device, int fd)
    {
        auto [at, inserted] = m_keeps_modes.try_emplace(device, true);
        if (inserted)
            at->second = m_platform.supports_permissions(fd) != false;
        return at->second;
    }

    Result<void> tree(int folder_fd)
    {
        UniqueFd held { ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0) };
        if (!held)
            return cannot_inspect(".", detail::os_error(errno));
        auto tree = paths::PinnedTree::adopt(std::move(held), m_folder);
        if (!tree)
            return fault(tree.error());
        std::optional<std::string> refusal;
        auto const visit = [&](paths::TreeEntry const& entry, int fd) {
            if (auto judged = visit_entry(entry, fd); !judged) {
                refusal = std::move(judged).error();
                return paths::Visit::Stop;
            } else {
                return *judged;
            }
        };
        auto const leave_out = [](std::string_view relative, unsigned) { return is_left_out(relative); };
        if (auto walked = tree->walk(visit, paths::MountPoints::Walk, leave_out); !walked) {
            if (refusal)
                return refuse(std::move(*refusal));
            return fault(walked.error());
        }
        return {};
    }

private:
    Result<paths::Visit> visit_entry(paths::TreeEntry const& entry, int fd)
    {
        // The game's own data: its files keep the modes the game gives them and a link there is the game's, but a
        // folder another account owns or may write to would let that account change the world the server loads.
        bool const saved = is_saved_data(entry.relative);
        switch (entry.kind) {
        case paths::TreeEntryKind::Link:
            if (saved)
                return paths::Visit::Skip;
            return link(entry.relative);
        case paths::TreeEntryKind::File:
        case paths::TreeEntryKind::Other:
            if (saved || (entry.kind == paths::TreeEntryKind::File && is_transient_file_name(entry.name)))
                return paths::Visit::Skip;
            if (keeps_modes(entry.info.st_dev, fd))
                if (auto judged = judge(entry.info, entry.relative, "file"); !judged)
                    return std::unexpected(std::move(judged).error());
            return paths::Visit::Skip;
        case paths::TreeEntryKind::Folder:
            break;
        }
        if (keeps_modes(entry.info.st_dev, fd))
            if (auto judged = judge(entry.info, entry.relative, "folder"); !judged)
                return std::unexpected(std::move(judged).error());
        return paths::Visit::Take;
    }

    Result<void> judge(struct stat const& info, std::string const& relative, std::string_view kind) const
    {
        if (detail::foreign_owner(info))
            return refuse(fmt::format("Hostwarden will not {} {}: give its {} \"{}\" to your account{} {} owns it, {}.", m_words.action, quoted(m_folder), kind,
                                      relative, m_words.then, sentence_start(detail::account_words(info.st_uid)), what_it_holds(kind)));
        if (auto writers = detail::other_writers(info); !writers.empty())
            return refuse(fmt::format("Hostwarden will not {} {}: run chmod go-w on its {} \"{}\"{} {} can change it (mode {:04o}), {}.", m_words.action,
                                      quoted(m_folder), kind, relative, m_words.then, sentence_start(writers), info.st_mode & 07777, what_it_holds(kind)));
        return {};
    }

    std::unexpected<std::string> fault(paths::TreeFault const& fault) const
    {
        auto const shown = fault.relative.empty() ? std::string { "." } : fault.relative;
        switch (fault.kind) {
        case paths::TreeFaultKind::Link:
            return link(shown);
        case paths::TreeFaultKind::TooDeep:
            return cannot_inspect(shown, fmt::format("its folders nest more than {} levels deep", paths::PinnedTree::max_depth));
        case paths::TreeFaultKind::Changed:
        case paths::TreeFaultKind::MountPoint:
        case paths::TreeFaultKind::NotRegular:
        case paths::TreeFaultKind::Stopped:
            return cannot_inspect(shown, "it changed while it was being checked");
        case paths::TreeFaultKind::System:
            break;
        }
        return cannot_inspect(shown, detail::os_error(fault.error));
    }

    std::unexpected<std::string> link(std::string const& relative) const
    {
        return refuse(fmt::format("Hostwarden will not {} {}: put the real folder or file in place of its \"{}\"{} It is a symbolic link, so what the "
                                  "server would find there was never checked.",
                                  m_words.action, quoted(m_folder), relative, m_words.then));
    }

    std::unexpected<std::string> cannot_inspect(std::string const& relative, std::string const& why) const
    {
        return refuse(fmt::format("Hostwarden cannot inspect \"{}\" in {} ({}), so it will not {}.", relative, quoted(m_folder), why, m_words.inspect_tail));
    }

    std::filesystem::path const& m_folder;
    TreeWording const& m_words;
    Platform const& m_platform;
    std::unordered_map<dev_t, bool> m_keeps_modes;
};

} // namespace

bool is_transient_file_name(std::string_view name)
{
    if (name == paldefender_record_temporary)
        return true;
    return std::ranges::any_of(transient_markers, [name](std::string_view marker) { return has_transient_suffix(name, marker); });
}

bool is_left_out(std::string_view relative) { return std::ranges::find(left_out, relative) != left_out.end(); }

std::expected<void, std::string> check_install_tree(int folder_fd, std::filesystem::path const& folder, TreePurpose purpose, Platform const& platform)
{
    Walk walk { folder, purpose == TreePurpose::Import ? import_tree_wording : create_tree_wording, platform };
    return walk.tree(folder_fd);
}

std::expected<void, std::string> check_existing_install_folder(int parent_fd, std::string const& name, std::filesystem::path const& folder,
                                                               Platform const& platform)
{
    UniqueFd fd { ::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    if (!fd) {
        if (errno == ENOENT)
            return {}; // The install makes it: there is nothing in it yet.
        return refuse(fmt::format("Hostwarden cannot inspect {} ({}), so it will not install a server there.", quoted(folder), detail::os_error(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return refuse(fmt::format("Hostwarden cannot inspect {} ({}), so it will not install a server there.", quoted(folder), detail::os_error(errno)));
    if (S_ISLNK(info.st_mode))
        return refuse(fmt::format("Hostwarden will not install through the symbolic link at {}. Pick a real folder.", quoted(folder)));
    if (!S_ISDIR(info.st_mode))
        return refuse(fmt::format("Hostwarden cannot use {} as an install folder because it is not a folder.", quoted(folder)));
    if (platform.supports_permissions(fd.get()) != false)
        if (auto safe = detail::judge_mutators(info, folder, detail::Scope::InstallFolder, "modify or replace the folder", detail::install_wording, "folder");
            !safe)
            return safe;
    return check_install_tree(fd.get(), folder, TreePurpose::Create, platform);
}

} // namespace hostwarden::install_root_acl

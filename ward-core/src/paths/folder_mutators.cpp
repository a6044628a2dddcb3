/*
 * Decides whether accounts other than the running one and root can alter a path, and words the
 * refusal shown to the user. mutators_refusal works on a stat result the caller supplies, checking
 * the owner first and the write bits second; the helpers turn numeric ids into readable names. It
 * sees owner and mode bits, not access control lists.
 */
#include <ward/core/paths/folder_mutators.h>

#include <cerrno>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>
#include <ward/core/save/quote.h>

namespace ward::core::paths {

namespace {

constexpr std::size_t name_buffer_start = 16384;
constexpr std::size_t name_buffer_limit = std::size_t { 1 } << 20;

// Runs a reentrant account-database lookup, growing its buffer while it answers ERANGE; empty when unknown.
template<typename Entry, typename Id, typename Lookup, typename NameOf>
std::string lookup_name(Id id, Lookup lookup, NameOf name_of)
{
    std::vector<char> buffer(name_buffer_start);
    while (true) {
        Entry entry {};
        Entry* found = nullptr;
        int const rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        // The size doubles from 16384 up to 1048576, six times at most. ERANGE at that size falls
        // through to the empty answer.
        if (rc == ERANGE && buffer.size() < name_buffer_limit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return {};
        char const* name = name_of(*found);
        // Copied into a string because the entry's name points into buffer, which dies with this
        // call.
        return name ? std::string { name } : std::string {};
    }
}

} // namespace

// NB: g++ 12 at -O3 reports a false -Wrestrict in this concatenation (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string quoted(std::filesystem::path const& path) { return "\"" + shown_path(path) + "\""; }
#pragma GCC diagnostic pop

// An id without an account still gets words, as the bare number.
std::string account_words(uid_t uid)
{
    auto name = lookup_name<passwd>(uid, ::getpwuid_r, [](passwd const& entry) { return entry.pw_name; });
    if (name.empty())
        return fmt::format("uid {}", uid);
    return fmt::format("the account \"{}\" (uid {})", name, uid);
}

std::string group_words(gid_t gid)
{
    auto name = lookup_name<group>(gid, ::getgrgid_r, [](group const& entry) { return entry.gr_name; });
    if (name.empty())
        return fmt::format("group {}", gid);
    return fmt::format("group \"{}\" (gid {})", name, gid);
}

// The widest access is named first: 0777 gives every local account, 0775 the group's members, 0755
// an empty string.
std::string other_writers(struct stat const& info)
{
    if (info.st_mode & S_IWOTH)
        return "every local account";
    if (info.st_mode & S_IWGRP)
        return "the members of " + group_words(info.st_gid);
    return {};
}

// Root is not foreign, since it can change the path whatever the mode says.
bool foreign_owner(struct stat const& info) { return info.st_uid != ::geteuid() && info.st_uid != 0; }

std::optional<std::string> mutators_refusal(struct stat const& info, std::filesystem::path const& path, MutatorScope scope, std::string_view label,
                                            MutatorWording const& wording, std::string_view what)
{
    // Comes before the sticky test, because an owner can change the mode and so lift that
    // protection.
    if (foreign_owner(info))
        return fmt::format("Hostwarden will not {} {} because {} owns the {} and can rewrite its permissions. {}", wording.action, quoted(path),
                           account_words(info.st_uid), what, wording.owner_remedy);
    // In a sticky folder, other accounts cannot rename or remove entries they do not own. A 1777
    // folder therefore passes as an ancestor, but is refused in another scope, where adding files
    // matters too.
    bool const sticky_protects = scope == MutatorScope::Ancestor && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
    if (sticky_protects)
        return std::nullopt;
    if (auto writers = other_writers(info); !writers.empty())
        return fmt::format("Hostwarden will not {} {} because {} can {}. {}", wording.action, quoted(path), writers, label, wording.private_remedy);
    return std::nullopt;
}

} // namespace ward::core::paths

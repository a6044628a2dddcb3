#pragma once

// Who besides the operator could change a folder or file, in the words of the operator's refusal. One judge for
// every folder chain the program trusts (an install folder and its parents, a backup folder and its parents), so
// every refusal names accounts, groups and modes the same way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace ward::core::paths {

/// The path in double quotes.
std::string quoted(std::filesystem::path const& path);

/// `the account "name" (uid N)` where the account database knows the uid, else `uid N`.
std::string account_words(uid_t uid);

/// `group "name" (gid N)` where the group database knows the gid, else `group N`.
std::string group_words(gid_t gid);

/// Who could write to it by its mode: "every local account" or "the members of group …"; empty when nobody else.
std::string other_writers(struct stat const& info);

/// Whether the owner is neither the operator nor root.
bool foreign_owner(struct stat const& info);

/// An ancestor only has to keep its child folders where they are; the folder itself must be private.
enum class MutatorScope { Ancestor, Folder };

/// The words of a refusal: what Hostwarden will not do, and what the operator can do about it.
struct MutatorWording {
    std::string_view action;
    std::string_view owner_remedy;
    std::string_view private_remedy;
};

/// Why a folder or file that another account owns or may write to is refused, or nothing. `label` says what a
/// writer could do ("replace its child folders"), `what` names the checked thing ("folder" or "file"). A sticky
/// ancestor folder lets others add entries but not rename or remove ours, so it cannot lose our child folder;
/// inside the folder itself any foreign write is too much.
std::optional<std::string> mutators_refusal(struct stat const& info, std::filesystem::path const& path, MutatorScope scope, std::string_view label,
                                            MutatorWording const& wording, std::string_view what);

} // namespace ward::core::paths

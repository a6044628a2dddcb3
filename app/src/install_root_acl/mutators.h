#pragma once

// Who besides the operator could change a folder or file of an install, in the words of the operator's refusal.
// Shared by the preparation of a new install folder, the check of an adopted install and the walk of an install's
// files, so every refusal names accounts, groups and modes the same way.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace hostwarden::install_root_acl::detail {

template<typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string os_error(int saved_errno);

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

enum class Scope { Ancestor, InstallFolder };

/// The words of a refusal: what Hostwarden will not do, and what the operator can do about it.
struct Wording {
    std::string_view action;
    std::string_view owner_remedy;
    std::string_view private_remedy;
};

inline constexpr Wording install_wording { "install at or under", "Choose a folder owned by your account.", "Choose a folder private to your account." };
inline constexpr Wording import_wording { "import the server at or under", "Move the install into a folder your account owns, then import it again.",
                                          "Make it private to your account, then import it again." };

/// Refuses a folder or file that another account owns or may write to. `label` says what a writer could do ("replace
/// its child folders"), `what` names the checked thing ("folder" or "file"). A sticky ancestor folder lets others
/// add entries but not rename or remove ours, so it cannot lose our child folder; inside the install folder any
/// foreign write is too much.
Result<void> judge_mutators(struct stat const& info, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording,
                            std::string_view what);

/// As above, for an open descriptor.
Result<void> check_mutators(int fd, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording, std::string_view what);

} // namespace hostwarden::install_root_acl::detail

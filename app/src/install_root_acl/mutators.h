#pragma once

// Who besides the operator could change a folder or file of an install, in the words of the operator's refusal.
// Shared by the preparation of a new install folder, the check of an adopted install and the walk of an install's
// files; the judge itself is the one the backup folders use (ward/core/paths/folder_mutators.h).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <ward/core/paths/folder_mutators.h>

namespace hostwarden::install_root_acl::detail {

template<typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string os_error(int saved_errno);

using ward::core::paths::account_words;
using ward::core::paths::foreign_owner;
using ward::core::paths::group_words;
using ward::core::paths::other_writers;
using ward::core::paths::quoted;
using Wording = ward::core::paths::MutatorWording;

enum class Scope { Ancestor, InstallFolder };

inline constexpr Wording install_wording { "install at or under", "Choose a folder owned by your account.", "Choose a folder private to your account." };
inline constexpr Wording import_wording { "import the server at or under", "Move the install into a folder your account owns, then import it again.",
                                          "Make it private to your account, then import it again." };

/// Refuses a folder or file that another account owns or may write to (`ward::core::paths::mutators_refusal`).
Result<void> judge_mutators(struct stat const& info, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording,
                            std::string_view what);

/// As above, for an open descriptor.
Result<void> check_mutators(int fd, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording, std::string_view what);

} // namespace hostwarden::install_root_acl::detail

#include "install_root_acl/mutators.h"

#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/rt/error.h>

namespace hostwarden::install_root_acl::detail {

std::string os_error(int saved_errno) { return fmt::format("{} (os error {})", ward::rt::errno_text(saved_errno), saved_errno); }

Result<void> judge_mutators(struct stat const& info, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording,
                            std::string_view what)
{
    auto const core_scope = scope == Scope::Ancestor ? ward::core::paths::MutatorScope::Ancestor : ward::core::paths::MutatorScope::Folder;
    if (auto refusal = ward::core::paths::mutators_refusal(info, path, core_scope, label, wording, what))
        return refuse(std::move(*refusal));
    return {};
}

Result<void> check_mutators(int fd, std::filesystem::path const& path, Scope scope, std::string_view label, Wording const& wording, std::string_view what)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return refuse(fmt::format("Hostwarden cannot inspect the mutation permissions on {} (error {}).", quoted(path), errno));
    return judge_mutators(info, path, scope, label, wording, what);
}

} // namespace hostwarden::install_root_acl::detail

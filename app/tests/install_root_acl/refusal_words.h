#pragma once
// What the install checks' tests share: setting a mode, and the words a refusal names a path and a group with.

#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace hostwarden::install_root_acl::refusal_words {

inline void set_mode(std::filesystem::path const& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// NB: g++ 12 at -O3 reports a false -Wrestrict in this concatenation (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
inline std::string q(std::filesystem::path const& path) { return "\"" + path.string() + "\""; }
#pragma GCC diagnostic pop

// How a refusal names a group: by name where the group database knows it.
inline std::string group_words(gid_t gid)
{
    group const* entry = ::getgrgid(gid);
    return entry ? "group \"" + std::string { entry->gr_name } + "\" (gid " + std::to_string(gid) + ")" : "group " + std::to_string(gid);
}

} // namespace hostwarden::install_root_acl::refusal_words

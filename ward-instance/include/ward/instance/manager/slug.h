#pragma once

// The slug of an instance: lowercase ASCII letters, digits and single `-` separators, at most 32 bytes, never
// empty, never a Windows device name, unique among the registered instances. It names a created instance's install
// folder and the instance's backup namespace.

#include <set>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::instance {

/// The slugs of the registered instances.
using TakenSlugs = std::set<std::string, std::less<>>;

/// The slug of a display name: letters lowered, digits kept, every other character (non-ASCII ones included) a
/// separator, runs of separators one `-`, cut to 32 bytes with trailing dashes trimmed; empty gives "instance", a
/// device name gets "-server" appended. Never fails.
std::string slugify(std::string_view name);

/// The slug itself when free, else the first free of `<base>-2` … `<base>-9999`, the base cut so the candidate
/// stays within 32 bytes. InvalidSpec when every variant is taken.
core::CoreErrorOr<std::string> unique_slug(std::string_view slug, TakenSlugs const& taken);

} // namespace ward::instance
